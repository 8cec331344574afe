#include "pusher/source_file.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "media/codec_map.h"
#include "media/file_demux.h"
#include "pusher/media_lane.h"
#include "pusher/media_params.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr double kDefaultFileFrameRate = 25.0;
// While the queues are well filled the reader naps instead of parking on a
// queue, so it wakes a few times a second rather than once per frame sent.
constexpr uint32_t kReaderNapMs = 200;

// An fmtp line the demuxer made (newly allocated), taken over.
std::string take_line(char* line)
{
    std::string text = line ? line : "";
    std::free(line);
    return text;
}

class FileSource final : public MediaSource {
public:
    std::optional<MediaDescription> open(const char* src) override
    {
        demux_ = std::make_unique<CFileDemux>(src, static_cast<unsigned>(pusher_settings().loop_nums));
        const bool video = demux_->hasVideo();
        const bool audio = demux_->hasAudio();
        if (!video && !audio) {
            demux_.reset();
            char safe[256];
            url_strip_userinfo(src, safe, sizeof(safe));
            console_print("%s open failed!!!\r\n", safe);
            log_print(LL_ERROR, "%s, %s open failed\r\n", "rtsp_parse_file_url", safe);
            return std::nullopt;
        }
        MediaDescription media;
        media.kind = PusherSourceKind::File;
        media.video = video;
        media.audio = audio;
        return media;
    }

    std::optional<MediaDescription> prepare(const MediaRequest& request) override
    {
        CFileDemux& demux = *demux_;
        MediaDescription media = request.media;
        if (media.video) {
            PusherVideo& v = media.video_format;
            if (v.codec == VIDEO_CODEC_NONE) {
                v.codec = to_video_codec(demux.getVideoCodec());
                if (v.codec == VIDEO_CODEC_NONE) {
                    v.codec = VIDEO_CODEC_H264;
                }
            }
            // Every picture of the file goes out, re-encoded or not, so the
            // file's own rate sets the pace; the configured rate only tells an
            // encoder what to expect (key frame cadence, bit budget).
            media.pace_framerate = demux.getFramerate();
            if (!(media.pace_framerate > 0.0)) {
                media.pace_framerate = kDefaultFileFrameRate;
            }
            if (!(v.framerate > 0.0)) {
                v.framerate = media.pace_framerate;
            }
            if (v.width == 0 || v.height == 0) {
                v.width = demux.getWidth();
                v.height = demux.getHeight();
            }
            if (!demux.setVideoFormat(v.codec, v.width, v.height, v.bitrate, v.framerate)) {
                media.video = false;
                log_print(LL_ERROR, "%s, setVideoFormat failed\r\n", "rtsp_media_file_init");
            }
        }
        if (media.audio) {
            PusherAudio& a = media.audio_format;
            rtsp_media_audio_default(
                a, to_audio_codec(demux.getAudioCodec()), demux.getSamplerate(), demux.getChannels());
            if (!demux.setAudioFormat(a.codec, a.samplerate, a.channels, a.bitrate)) {
                media.audio = false;
                log_print(LL_ERROR, "%s, setAudioFormat failed\r\n", "rtsp_media_file_init");
            }
        } else if (media.silence) {
            rtsp_media_audio_default(media.audio_format, AUDIO_CODEC_G711U, 8000, 1);
        }
        if (!media.video && !media.audio) {
            demux_.reset();
            return std::nullopt;
        }
        return media;
    }

    std::string video_fmtp(int pt) override { return demux_ ? take_line(demux_->getVideoAuxSDPLine(pt)) : ""; }
    std::string audio_fmtp(int pt) override { return demux_ ? take_line(demux_->getAudioAuxSDPLine(pt)) : ""; }

    // A full queue makes the reader wait: the file is read no faster than it
    // is sent.
    QueuePlan queue_plan() const override { return { kFileQueueUnits, HQ_PUT_WAIT | HQ_GET_WAIT }; }

    const char* log_tag() const override { return "rtsp_media_file_thread"; }

    void run(FrameSink& sink, const std::atomic<bool>& running) override
    {
        if (!demux_) {
            log_print(LL_ERROR, "%s, pDemux object is null\r\n", "rtsp_media_file_send");
            return;
        }
        demux_->setCallback(
            [](uint8_t* data, uint32_t size, int kind, int samples, int timed, void* user) {
                static_cast<FrameSink*>(user)->put(kind, data, size, samples, timed != 0);
            },
            &sink);
        while (running && demux_->readFrame()) {
            while (running && sink.crowded()) {
                sys_os_sleep_ms(kReaderNapMs);
            }
        }
        demux_.reset();
    }

private:
    std::unique_ptr<CFileDemux> demux_;
};

} // namespace

std::unique_ptr<MediaSource> make_file_source() { return std::make_unique<FileSource>(); }
