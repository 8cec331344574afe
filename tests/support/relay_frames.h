#pragma once
// Comparing what a relay sent with what its source gives: video frames
// rebuilt from captured RTP, identified by content, checked for the
// parameter sets ahead of each key picture, and a client of the source in
// the test process that records the frames it gets.

#include "rtp/rtp_depack.h"
#include "rtsp/rtsp_client.h"
#include "support/media_tools.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {

// The frames one depacketizer rebuilt from captured packets.
struct Rebuilt {
    std::vector<std::vector<uint8_t>> frames;
    static void take(uint8_t* data, int size, uint32_t, uint16_t, void* user);
};

// The frames of payload type `pt` as the depacketizer of `init`, `rx` and
// `release` rebuilds them.
template <class Depack>
Rebuilt rebuild_with(const std::vector<RtpPacket>& packets, int pt, int (*init)(Depack*, RtpFrameCallback, void*),
    int (*rx)(Depack*, const uint8_t*, int), void (*release)(Depack*))
{
    Rebuilt out;
    Depack d;
    init(&d, Rebuilt::take, &out);
    for (const RtpPacket& p : packets) {
        if (p.pt() == pt) {
            rx(&d, p.bytes.data(), static_cast<int>(p.bytes.size()));
        }
    }
    release(&d);
    return out;
}

// The H.264 frames of payload type `pt`.
Rebuilt rebuild_h264(const std::vector<RtpPacket>& packets, int pt = 96);

// The JPEG pictures of payload type `pt`.
Rebuilt rebuild_jpeg(const std::vector<RtpPacket>& packets, int pt = 26);

// The frames of `format` ("h264", "hevc", "mjpeg" or "m4v") of payload type `pt`.
Rebuilt rebuild_video(const std::string& format, const std::vector<RtpPacket>& packets, int pt);

// All frames one after another, as an elementary stream.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& frames);
void write_frames(const std::string& path, const std::vector<std::vector<uint8_t>>& frames);

// Writes `frames` to `path` and expects more than `more_than` pictures of
// `format` there that decode, all of `width` x `height`.
void expect_pictures(const std::string& path, const std::vector<std::vector<uint8_t>>& frames,
    const std::string& format, int width, int height, int more_than);

// The key pictures of an H.264 stream's frames, and which of them (counted
// from 0) lack the parameter sets ahead of them, as units of their own
// frame or of the frames since the last other picture.
struct KeyPictures {
    int count = 0;
    std::vector<int> bare;
};
KeyPictures key_pictures(const std::vector<std::vector<uint8_t>>& frames);

// A frame by its content: FNV-1a over its bytes, and its length.
using FrameId = std::pair<uint64_t, size_t>;
FrameId frame_id(const uint8_t* data, size_t size);

// True for a frame of nothing but parameter sets, delimiters and SEI.
bool only_parameter_sets(const std::vector<uint8_t>& frame);

// The identities of the frames that are not only parameter sets.
std::vector<FrameId> picture_ids(const Rebuilt& rebuilt);

// Where the frames a later client of the source saw lie in what the target
// got: the test picture repeats, so one frame may match in several places;
// the place where the most frames in a row match is the one.
struct FrameMatch {
    size_t run = 0;     // frames in a row that match there
    size_t overlap = 0; // frames both sides have from there on
};
FrameMatch match_frames(const std::vector<FrameId>& source, const std::vector<FrameId>& target);

// Plays a source in the test process, as the daemon's relay does, and keeps
// the identity of every video frame it rebuilds.
class SourceTap {
public:
    explicit SourceTap(const std::string& url);
    ~SourceTap();
    SourceTap(const SourceTap&) = delete;
    SourceTap& operator=(const SourceTap&) = delete;
    void stop();
    bool started() const { return started_; }
    std::vector<FrameId> ids();

private:
    CRtspClient client_;
    bool started_ = false;
    std::mutex mu_;
    std::vector<FrameId> ids_;
};

} // namespace vxtest
