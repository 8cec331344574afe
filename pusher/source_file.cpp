#include "pusher/source_file.h"

#include "base/hqueue.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/url.h"
#include "media/codec_map.h"
#include "media/file_demux.h"
#include "pusher/media_params.h"
#include "pusher/media_queue.h"
#include "pusher/rspua.h"

#include <cstdlib>
#include <memory>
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
    bool open(RSPUA& rua) override
    {
        demux_ = std::make_unique<CFileDemux>(rua.src, static_cast<unsigned>(pusher_settings().loop_nums));
        const bool video = demux_->hasVideo();
        const bool audio = demux_->hasAudio();
        if (!video && !audio) {
            demux_.reset();
            char safe[256];
            url_strip_userinfo(rua.src, safe, sizeof(safe));
            console_print("%s open failed!!!\r\n", safe);
            log_print(LL_ERROR, "%s, %s open failed\r\n", "rtsp_parse_file_url", safe);
            return false;
        }
        rua.set_flag(RUA_SRC_FILE);
        if (video) {
            rua.set_flag(RUA_HAS_VIDEO);
        }
        if (audio) {
            rua.set_flag(RUA_HAS_AUDIO);
        }
        return true;
    }

    bool prepare(RSPUA& rua) override
    {
        CFileDemux& demux = *demux_;
        if (rua.has(RUA_HAS_VIDEO)) {
            PusherVideo& v = rua.video;
            if (v.codec == VIDEO_CODEC_NONE) {
                v.codec = to_video_codec(demux.getVideoCodec());
                if (v.codec == VIDEO_CODEC_NONE) {
                    v.codec = VIDEO_CODEC_H264;
                }
            }
            // Every picture of the file goes out, re-encoded or not, so the
            // file's own rate sets the pace; the configured rate only tells an
            // encoder what to expect (key frame cadence, bit budget).
            rua.pace_framerate = demux.getFramerate();
            if (!(rua.pace_framerate > 0.0)) {
                rua.pace_framerate = kDefaultFileFrameRate;
            }
            if (!(v.framerate > 0.0)) {
                v.framerate = rua.pace_framerate;
            }
            if (v.width == 0 || v.height == 0) {
                v.width = demux.getWidth();
                v.height = demux.getHeight();
            }
            if (!demux.setVideoFormat(v.codec, v.width, v.height, v.bitrate, v.framerate)) {
                rua.clear_flag(RUA_HAS_VIDEO);
                log_print(LL_ERROR, "%s, setVideoFormat failed\r\n", "rtsp_media_file_init");
            }
        }
        if (rua.has(RUA_HAS_AUDIO)) {
            rtsp_media_audio_default(&rua, to_audio_codec(demux.getAudioCodec()), demux.getSamplerate(),
                demux.getChannels());
            const PusherAudio& a = rua.audio;
            if (!demux.setAudioFormat(a.codec, a.samplerate, a.channels, a.bitrate)) {
                rua.clear_flag(RUA_HAS_AUDIO);
                log_print(LL_ERROR, "%s, setAudioFormat failed\r\n", "rtsp_media_file_init");
            }
        } else if (rua.has(RUA_GEN_AUDIO)) {
            rtsp_media_audio_default(&rua, AUDIO_CODEC_G711U, 8000, 1);
        }
        if (!rua.has(RUA_HAS_VIDEO) && !rua.has(RUA_HAS_AUDIO)) {
            demux_.reset();
            return false;
        }
        return true;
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
