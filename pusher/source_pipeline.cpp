/*
 * Carries one agent's media from its source to its send threads. Opening and preparing settle the
 * agent's media flags and formats, and the thread body then waits for the source, opens the
 * transfer and runs the source. Frames enter through a sink that passes them to one lane per
 * medium, whose thread sends them. The agent's flags, formats and lanes are the state shared by
 * these steps, so the flags must be final before the transfer and the lanes are opened.
 */
#include "pusher/source_pipeline.h"

#include "base/hqueue.h"
#include "pusher/media_lane.h"
#include "base/log.h"
#include "base/url.h"
#include "pusher/agent_summary.h"
#include "pusher/media_source.h"
#include "pusher/source_factory.h"
#include "pusher/silence.h"
#include "pusher/media_output.h"

#include <algorithm>
#include <optional>
#include <string>

namespace {

// The agent's queues as a source sees them.
class AgentSink final : public FrameSink {
public:
    AgentSink(RSPUA& rua, uint32_t units)
        : rua_(rua)
        , high_mark_(units * 2 / 3)
    {
    }

    bool put(int kind, const uint8_t* data, size_t size, int samples, bool timed) override
    {
        // A source may deliver media the configuration does not ask for.
        const bool wanted = (kind == MEDIA_KIND_VIDEO && rua_.has(RUA_HAS_VIDEO))
            || (kind == MEDIA_KIND_AUDIO && rua_.has(RUA_HAS_AUDIO))
            || (kind == MEDIA_KIND_META && rua_.has(RUA_HAS_METADATA));
        // While the agent has only RUA_GEN_AUDIO, audio from the source is refused here, so it
        // cannot mix with the generated silence in the same lane.
        MediaLane* lane = rua_.lane(kind);
        return wanted && lane && rua_.running && lane->put(data, size, samples, timed);
    }

    bool crowded() const override
    {
        // One full lane is enough to hold the source back. Metadata is not counted, and a medium
        // without a lane counts as empty.
        return queued(MEDIA_KIND_VIDEO) >= high_mark_ || queued(MEDIA_KIND_AUDIO) >= high_mark_;
    }

    void report_failure(const char* why) override { rua_.report_failure(why); }

private:
    uint32_t queued(int kind) const
    {
        const MediaLane* lane = rua_.lane(kind);
        return lane ? lane->queued() : 0;
    }

    RSPUA& rua_;
    const uint32_t high_mark_;
};

void open_lane(RSPUA& rua, int kind, uint32_t units, uint32_t flags)
{
    // A lane that is already open keeps its depth and flags. The send thread's callback holds the
    // agent by reference, so the agent must outlive the lane.
    if (!rua.lanes[kind]) {
        rua.lanes[kind] = MediaLane::open([&rua, kind](MediaLane& lane) { run_send_loop(rua, kind, lane); }, units, flags);
    }
}

// A lane for each medium the agent sends.
void open_lanes(RSPUA& rua, const QueuePlan& plan)
{
    if (rua.has(RUA_HAS_VIDEO)) {
        open_lane(rua, MEDIA_KIND_VIDEO, plan.units, plan.flags);
    }
    if (rua.has(RUA_HAS_AUDIO)) {
        open_lane(rua, MEDIA_KIND_AUDIO, plan.units, plan.flags);
    } else if (rua.has(RUA_GEN_AUDIO)) {
        // The generator blocks on a full queue, so the queue depth is how far
        // silence runs ahead of real time: keep it short.
        open_lane(rua, MEDIA_KIND_AUDIO, std::min(plan.units, kGenAudioQueueUnits), plan.flags | HQ_PUT_WAIT);
    }
    if (rua.has(RUA_HAS_METADATA)) {
        open_lane(rua, MEDIA_KIND_META, plan.units, plan.flags);
    }
}

void run_source(RSPUA& rua, MediaSource& source)
{
    // The plan is asked for only now, after the source is ready and the transfer is open.
    const QueuePlan plan = source.queue_plan();
    open_lanes(rua, plan);
    // Audio that is configured but missing from the source is sent as
    // silence.
    MediaLane* audio = rua.lane(MEDIA_KIND_AUDIO);
    if (rua.has(RUA_GEN_AUDIO) && audio) {
        rua.silence = SilenceGenerator::start(rua.audio, rua.running, *audio);
    }
    // The sink lives on this stack frame, so a source must drop every pointer to it before run
    // returns, as the relay does with delCallback.
    AgentSink sink(rua, plan.units);
    source.run(sink, rua.running);
    // The queues may still hold up to a second of media: let video play out
    // before the generated audio stops beside it.
    rua.lanes[MEDIA_KIND_VIDEO].reset();
    // The generator was started with a reference to the audio lane, so it has to go before the
    // loop below lets go of that lane.
    rua.silence.reset();
    for (auto& lane : rua.lanes) {
        lane.reset();
    }
}

void set_media_flag(RSPUA& rua, uint16_t flag, bool on)
{
    if (on) {
        rua.set_flag(flag);
    } else {
        rua.clear_flag(flag);
    }
}

} // namespace

// Must copy the same fields as apply_media. A source may hand this description back changed in a
// few places, and a field left out here would then overwrite the agent's value with a default.
MediaDescription agent_media(const RSPUA& rua)
{
    MediaDescription media;
    media.kind = rua.source_kind;
    media.video = rua.has(RUA_HAS_VIDEO);
    media.audio = rua.has(RUA_HAS_AUDIO);
    media.silence = rua.has(RUA_GEN_AUDIO);
    media.video_format = rua.video;
    media.audio_format = rua.audio;
    media.pace_framerate = rua.pace_framerate;
    media.smooth_video_stamps = rua.smooth_video_stamps;
    media.video_fmtp = rua.video_fmtp;
    media.audio_fmtp = rua.audio_fmtp;
    return media;
}

// Clears flags as well as setting them, so a medium the source turned out to lack is no longer
// sent. RUA_HAS_METADATA is not part of the description and stays as it was.
void apply_media(RSPUA& rua, const MediaDescription& media)
{
    rua.source_kind = media.kind;
    set_media_flag(rua, RUA_HAS_VIDEO, media.video);
    set_media_flag(rua, RUA_HAS_AUDIO, media.audio);
    set_media_flag(rua, RUA_GEN_AUDIO, media.silence);
    rua.video = media.video_format;
    rua.audio = media.audio_format;
    rua.pace_framerate = media.pace_framerate;
    rua.smooth_video_stamps = media.smooth_video_stamps;
    rua.video_fmtp = media.video_fmtp;
    rua.audio_fmtp = media.audio_fmtp;
}

bool open_agent_source(RSPUA& rua)
{
    if (!rua.source) {
        rua.set_source(make_media_source(rua.src));
    }
    const std::optional<MediaDescription> opened = rua.source ? rua.source->open(rua.src) : std::nullopt;
    if (!opened) {
        rua.set_source(nullptr);
        return false;
    }
    // An opened source says its kind and media; their formats come with
    // its preparation.
    MediaDescription media = agent_media(rua);
    // Only these three are taken from the opened source; the silence flag, pacing and fmtp keep
    // the agent's values.
    media.kind = opened->kind;
    media.video = opened->video;
    media.audio = opened->audio;
    apply_media(rua, media);
    return true;
}

bool prepare_agent_source(RSPUA& rua, const PusherConfig* config)
{
    const MediaRequest request {
        .src = rua.src,
        .config = config,
        .stats = rua.stats,
        .media = agent_media(rua),
    };
    const std::optional<MediaDescription> media = rua.source ? rua.source->prepare(request) : std::nullopt;
    if (!media) {
        rua.set_source(nullptr);
        return false;
    }
    // Unlike after opening, the whole description replaces the agent's media, so prepare must
    // return every field filled in, usually by starting from request.media.
    apply_media(rua, *media);
    return true;
}

void run_source_pipeline(RSPUA* rua)
{
    // The tag is still used after the source is let go of below, so log_tag must return text that
    // outlives the source, such as a literal.
    const char* tag = rua->source->log_tag();
    log_print(LL_DEBUG, "%s, enter ... \r\n", tag);
    const std::optional<MediaDescription> media = rua->source->ready(agent_media(*rua), rua->running);
    if (media) {
        // Has to precede the transfer: rtsp_transfer_open picks payload types from the codecs and
        // opens outputs according to the media flags.
        apply_media(*rua, *media);
    }
    if (media && open_agent_transfer(rua, tag)) {
        run_source(*rua, *rua->source);
    }
    rua->set_source(nullptr);
    // Runs even when the source never got ready or the transfer failed. A UDP open that got its
    // video socket but not its audio one returns false, and the socket it did get is closed here.
    end_source_pipeline(rua, tag);
    if (rua->stats) {
        rua->stats->note_ended();
    }
}

bool open_agent_transfer(RSPUA* rua, const char* who)
{
    // A receiver that is not there yet fails the same way at every attempt:
    // say so once, not at every reconnect.
    LogHold hold;
    if (rua->stats) {
        rua->stats->note_connecting();
    }
    if (!rtsp_transfer_open(rua)) {
        // What went wrong, before the line that only says where.
        const std::string why = log_thread_last_error();
        if (rua->name[0]) {
            log_print(LL_ERROR, "%s, pusher \"%s\": rtsp_transfer_open failed\r\n", who, rua->name);
        } else {
            log_print(LL_ERROR, "%s, rtsp_transfer_open failed\r\n", who);
        }
        // The owner hears of the failure only while the agent is running, so a stopped agent is
        // not reconnected. It is given the hold to settle; without that call the hold is released
        // here.
        if (rua->running && rua->owner.open_failed) {
            rua->owner.open_failed(rua, hold);
        } else {
            hold.release();
        }
        rua->report_failure(why.empty() ? nullptr : why.c_str());
        return false;
    }
    hold.release();
    if (rua->owner.opened) {
        rua->owner.opened(rua);
    }
    return true;
}

void end_source_pipeline(RSPUA* rua, const char* who)
{
    // By now run_source has let go of the lanes, so no send thread is using the sockets being
    // closed. Does nothing when no output was made.
    rtsp_transfer_close(rua);
    print_pusher_heading("end", rua->name);
    print_agent_summary(rua->src, rua->transfer);
    // Two buffers, because both stripped URLs are read by the same log_print call.
    char src[256];
    char url[256];
    log_print(LL_INFO, "%s, end pusher%s. src(%s), mode(%d), rtspurl(%s), ip(%s), vport(%d), aport(%d)\r\n", who,
        quoted_name(rua->name).text,
        url_strip_userinfo(rua->src, src, sizeof(src)), rua->transfer.mode,
        url_strip_userinfo(rua->transfer.rtspurl, url, sizeof(url)), rua->transfer.ip, rua->transfer.vport,
        rua->transfer.aport);
    log_print(LL_DEBUG, "%s, exit ...\r\n", who);
}
