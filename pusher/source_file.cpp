#include "pusher/source_file.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "media/codec_map.h"
#include "media/file_demux.h"
#include "pusher/media_queue.h"
#include "pusher/silence.h"
#include "pusher/agent_summary.h"
#include "pusher/media_params.h"
#include "pusher/transfer.h"

#include <cstdio>

namespace {

constexpr double kDefaultFileFrameRate = 25.0;
// Once a queue is this full the reader naps instead of parking on the queue,
// so it wakes a few times a second rather than once per frame sent.
constexpr uint32_t kReaderHighMark = kFileQueueUnits * 2 / 3;
constexpr uint32_t kReaderNapMs = 200;

bool queues_full(RSPUA* rua)
{
    return hqBufCount(rua->video_queue) >= kReaderHighMark || hqBufCount(rua->audio_queue) >= kReaderHighMark;
}

} // namespace

bool rtsp_media_file_init(RSPUA* rua)
{
    CFileDemux* demux = rua->demux;
    if (!demux) {
        return false;
    }
    if (rua->has(RUA_HAS_VIDEO)) {
        PusherVideo& v = rua->video;
        if (v.codec == VIDEO_CODEC_NONE) {
            v.codec = to_video_codec(demux->getVideoCodec());
            if (v.codec == VIDEO_CODEC_NONE) {
                v.codec = VIDEO_CODEC_H264;
            }
        }
        // Every picture of the file goes out, re-encoded or not, so the file's
        // own rate sets the pace; the configured rate only tells an encoder
        // what to expect (key frame cadence, bit budget).
        rua->pace_framerate = demux->getFramerate();
        if (!(rua->pace_framerate > 0.0)) {
            rua->pace_framerate = kDefaultFileFrameRate;
        }
        if (!(v.framerate > 0.0)) {
            v.framerate = rua->pace_framerate;
        }
        if (v.width == 0 || v.height == 0) {
            v.width = demux->getWidth();
            v.height = demux->getHeight();
        }
        if (!demux->setVideoFormat(v.codec, v.width, v.height, v.bitrate, v.framerate)) {
            rua->clear_flag(RUA_HAS_VIDEO);
            log_print(LL_ERROR, "%s, setVideoFormat failed\r\n", "rtsp_media_file_init");
        }
    }
    if (rua->has(RUA_HAS_AUDIO)) {
        rtsp_media_audio_default(rua, to_audio_codec(demux->getAudioCodec()), demux->getSamplerate(),
            demux->getChannels());
        const PusherAudio& a = rua->audio;
        if (!demux->setAudioFormat(a.codec, a.samplerate, a.channels, a.bitrate)) {
            rua->clear_flag(RUA_HAS_AUDIO);
            log_print(LL_ERROR, "%s, setAudioFormat failed\r\n", "rtsp_media_file_init");
        }
    } else if (rua->has(RUA_GEN_AUDIO)) {
        rtsp_media_audio_default(rua, AUDIO_CODEC_G711U, 8000, 1);
    }
    if (!rua->has(RUA_HAS_VIDEO) && !rua->has(RUA_HAS_AUDIO)) {
        delete demux;
        rua->demux = nullptr;
        return false;
    }
    return true;
}

void rtsp_media_file_send(RSPUA* rua)
{
    CFileDemux* demux = rua->demux;
    if (!demux) {
        log_print(LL_ERROR, "%s, pDemux object is null\r\n", "rtsp_media_file_send");
        return;
    }
    demux->setCallback(rtsp_media_file_cb, rua);
    // A full queue makes the reader wait: the file is read no faster than it
    // is sent.
    rtsp_media_create_queues(rua, kFileQueueUnits, HQ_PUT_WAIT | HQ_GET_WAIT);
    // Audio that is configured but missing from the file is sent as silence.
    if (rua->has(RUA_GEN_AUDIO)) {
        rtsp_silence_start(rua);
    }
    while (rua->running && demux->readFrame()) {
        while (rua->running && queues_full(rua)) {
            sys_os_sleep_ms(kReaderNapMs);
        }
    }
    // The queues still hold up to a second of the file: let video play out
    // before the generated audio stops beside it.
    rtsp_media_stop_medium(rua, MEDIA_KIND_VIDEO);
    rtsp_silence_stop(rua);
    rtsp_media_clear_queue(rua);
}

void* rtsp_media_file_thread(void* arg)
{
    auto* rua = static_cast<RSPUA*>(arg);
    log_print(LL_DEBUG, "%s, enter ... \r\n", "rtsp_media_file_thread");
    if (!rua->demux) {
        char safe[256];
        log_print(LL_ERROR, "%s, open file %s failed\r\n", "rtsp_media_file_thread",
            url_strip_userinfo(rua->src, safe, sizeof(safe)));
    } else if (rtsp_media_open_transfer(rua, "rtsp_media_file_thread")) {
        rtsp_media_file_send(rua);
    }
    delete rua->demux;
    rua->demux = nullptr;
    rtsp_source_thread_end(rua, "rtsp_media_file_thread");
    return nullptr;
}

bool rtsp_media_open_transfer(RSPUA* rua, const char* who)
{
    // A receiver that is not there yet fails the same way at every attempt:
    // say so once, not at every reconnect.
    LogHold hold;
    if (!rtsp_transfer_open(rua)) {
        log_print(LL_ERROR, "%s, rtsp_transfer_open failed\r\n", who);
        if (rua->running && rua->owner.open_failed) {
            rua->owner.open_failed(rua, hold);
        } else {
            hold.release();
        }
        rua->report_failure();
        return false;
    }
    hold.release();
    if (rua->owner.opened) {
        rua->owner.opened(rua);
    }
    return true;
}

void rtsp_source_thread_end(RSPUA* rua, const char* who)
{
    rtsp_transfer_close(rua);
    console_print("end pusher : \r\n");
    rtsp_print_rua_summary(rua);
    char src[256];
    char url[256];
    log_print(LL_INFO, "%s, end pusher. src(%s), mode(%d), rtspurl(%s), ip(%s), vport(%d), aport(%d)\r\n", who,
        url_strip_userinfo(rua->src, src, sizeof(src)), rua->transfer.mode,
        url_strip_userinfo(rua->transfer.rtspurl, url, sizeof(url)), rua->transfer.ip, rua->transfer.vport,
        rua->transfer.aport);
    log_print(LL_DEBUG, "%s, exit ...\r\n", who);
    rua->source_thread = 0;
}
