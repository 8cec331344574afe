/*
 * Turns captured RTP packets back into frames with the project's own depacketizers and reduces
 * frames to hash-and-length identities, so that what two receivers got can be compared without
 * keeping the bytes. Rebuilt collects frames through a C callback, picture_ids turns them into a
 * list of identities, and match_frames lines up two such lists. SourceTap builds the same kind of
 * list live from an RTSP client and skips frames by the same test, so its ids compare directly
 * with those of picture_ids.
 */
#include "support/relay_frames.h"

#include "base/net_buf.h"
#include "rtp/rtp_depack.h"
#include "rtsp/rtsp_msg.h"
#include "support/video_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vxtest {

// `user` is the Rebuilt that rebuild_with handed to init. The bytes are copied, so the frames
// remain after the depacketizer is released.
void Rebuilt::take(uint8_t* data, int size, uint32_t, uint16_t, void* user)
{
    static_cast<Rebuilt*>(user)->frames.emplace_back(data, data + size);
}

Rebuilt rebuild_h264(const std::vector<RtpPacket>& packets, int pt)
{
    return rebuild_with<H264Depacketizer>(packets, pt, h264_depacketizer_init, h264_data_rx, h264_depacketizer_release);
}

Rebuilt rebuild_jpeg(const std::vector<RtpPacket>& packets, int pt)
{
    return rebuild_with<MjpegDepacketizer>(
        packets, pt, mjpeg_depacketizer_init, mjpeg_data_rx, mjpeg_depacketizer_release);
}

Rebuilt rebuild_video(const std::string& format, const std::vector<RtpPacket>& packets, int pt)
{
    if (format == "hevc") {
        return rebuild_with<H265Depacketizer>(
            packets, pt, h265_depacketizer_init, h265_data_rx, h265_depacketizer_release);
    }
    if (format == "mjpeg") {
        return rebuild_jpeg(packets, pt);
    }
    if (format == "m4v") {
        return rebuild_with<Mpeg4Depacketizer>(
            packets, pt, mpeg4_depacketizer_init, mpeg4_data_rx, mpeg4_depacketizer_release);
    }
    // Any format not matched above is treated as H.264, an unknown name included.
    return rebuild_h264(packets, pt);
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> all;
    for (const auto& f : frames) {
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

void write_frames(const std::string& path, const std::vector<std::vector<uint8_t>>& frames)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames) {
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
}

void expect_pictures(const std::string& path, const std::vector<std::vector<uint8_t>>& frames,
    const std::string& format, int width, int height, int more_than)
{
    write_frames(path, frames);
    const video_wire::ProbeResult probe = video_wire::probe_pictures(path, format, width, height);
    EXPECT_GT(probe.frames, more_than) << path << "\n" << probe.other_output;
    EXPECT_EQ(probe.wrong_size, 0) << path << "\n" << probe.other_output;
}

KeyPictures key_pictures(const std::vector<std::vector<uint8_t>>& frames)
{
    KeyPictures keys;
    bool sps = false;
    bool pps = false;
    for (const auto& frame : frames) {
        // Unit types are those of H.264: 7 and 8 are the parameter sets, 5 a slice of a key
        // picture, 1 a slice of another picture. Only type 1 clears the flags, so sets may arrive
        // in earlier frames than the key picture. Units 7 8 5 1 5 give count 2 and bare {1}: the
        // second 5 follows a 1 with no new sets.
        for (const auto& unit : video_wire::annexb_units(frame)) {
            const int t = video_wire::nal_type(unit, false);
            if (t == 7) {
                sps = true;
            } else if (t == 8) {
                pps = true;
            } else if (t == 5) {
                if (!(sps && pps)) {
                    keys.bare.push_back(keys.count);
                }
                ++keys.count;
            } else if (t == 1) {
                sps = pps = false;
            }
        }
    }
    return keys;
}

FrameId frame_id(const uint8_t* data, size_t size)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return { h, size };
}

bool only_parameter_sets(const std::vector<uint8_t>& frame)
{
    for (const auto& unit : video_wire::annexb_units(frame)) {
        const int t = video_wire::nal_type(unit, false);
        // SEI is 6 and the access unit delimiter 9, in H.264 numbering. A frame in which no units
        // are found also yields true and is thus left out of the identity lists.
        if (t != 6 && t != 7 && t != 8 && t != 9) {
            return false;
        }
    }
    return true;
}

std::vector<FrameId> picture_ids(const Rebuilt& rebuilt)
{
    std::vector<FrameId> ids;
    for (const auto& frame : rebuilt.frames) {
        if (!only_parameter_sets(frame)) {
            ids.push_back(frame_id(frame.data(), frame.size()));
        }
    }
    return ids;
}

FrameMatch match_frames(const std::vector<FrameId>& source, const std::vector<FrameId>& target)
{
    size_t best_offset = 0;
    size_t best_run = 0;
    // Tries each position in target as the place where source begins; the run is counted from
    // source[0]. For source B C D and target A B C D E, offset 1 gives run 3 and overlap min(3, 5
    // - 1) = 3, a full match.
    for (size_t off = 0; off < target.size(); ++off) {
        size_t run = 0;
        while (run < source.size() && off + run < target.size() && target[off + run] == source[run]) {
            ++run;
        }
        // Strictly greater, so the earliest of equally long runs wins. Without a match the offset
        // stays 0 and run is 0.
        if (run > best_run) {
            best_run = run;
            best_offset = off;
        }
    }
    return { best_run, std::min(source.size(), target.size() - std::min(best_offset, target.size())) };
}

SourceTap::SourceTap(const std::string& url)
{
    // The buffer pools are set up before the client starts; the destructor stops the client first
    // and releases them in reverse order.
    sys_buf_init(64);
    rtsp_msg_buf_init(8);
    client_.set_notify_cb([](int, void*) {}, this);
    client_.set_video_cb([](uint8_t* data, int len, uint32_t, uint16_t, void* user) {
        auto* self = static_cast<SourceTap*>(user);
        std::vector<uint8_t> frame(data, data + len);
        if (only_parameter_sets(frame)) {
            return;
        }
        // Taken only to append, so ids() can copy the list while frames are still arriving.
        std::lock_guard<std::mutex> g(self->mu_);
        self->ids_.push_back(frame_id(data, static_cast<size_t>(len)));
    });
    started_ = client_.rtsp_start(url.c_str(), "", "", false, false);
}

SourceTap::~SourceTap()
{
    stop();
    rtsp_msg_buf_deinit();
    sys_buf_deinit();
}

void SourceTap::stop()
{
    // Makes a second call harmless: the destructor calls stop() again after a test has done so,
    // and a client that did not start is not torn down.
    if (started_) {
        client_.rtsp_teardown();
        client_.rtsp_close();
        started_ = false;
    }
}

std::vector<FrameId> SourceTap::ids()
{
    std::lock_guard<std::mutex> g(mu_);
    return ids_;
}

} // namespace vxtest
