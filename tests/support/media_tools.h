#pragma once
// Media fixtures and real receivers for end-to-end tests: clips made with
// the ffmpeg tool, ffmpeg receiving RTP described by an SDP, and raw
// capture of what arrives on UDP or on an interleaved TCP stream.

#include "support/test_util.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

// Runs `ffmpeg -v error -y <args>`; true on success.
bool ffmpeg(const std::string& args, std::chrono::seconds timeout = std::chrono::seconds(120));
// A small H.264 clip at `path`: 160x120, 25 fps, 50 pictures, a key picture
// every 25.
bool make_small_h264_clip(const std::string& path);
// Frames in the first video stream (ffprobe -count_frames), -1 on error.
int probe_video_frames(const std::string& path);
// Runs a shell command and returns what it printed (standard output).
std::string shell(const std::string& cmd, std::chrono::seconds timeout = std::chrono::seconds(120));

// True while some socket is bound to the UDP port on 127.0.0.1.
bool udp_port_in_use(int port);

// ffmpeg reading RTP described by an SDP and decoding the video (or audio)
// into a per-frame checksum list.
class RtpDecoder {
public:
    RtpDecoder(const std::string& dir, const std::string& sdp, const std::string& media = "v");
    ~RtpDecoder();
    // True once ffmpeg listens on `port`.
    bool wait_listening(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Stops ffmpeg (it finishes its output) and returns "size, crc" of every
    // decoded frame in output order.
    std::vector<std::string> finish();
    std::string log() const;

private:
    std::string dir_;
    std::string out_;
    std::unique_ptr<Child> child_;
};

// "size, crc" per frame of an ffmpeg framecrc listing.
std::vector<std::string> frame_crcs(const std::string& framecrc);
// Decodes a file directly: "size, crc" per frame of the first stream of
// the given kind ("v" or "a").
std::vector<std::string> decode_file_crcs(const std::string& path, const std::string& media = "v");

// An SDP for one RTP stream on 127.0.0.1:port.
std::string rtp_sdp(const std::string& media, int port, int pt, const std::string& rtpmap,
    const std::string& fmtp = "");

struct RtpPacket {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
    int channel = -1; // interleave channel for TCP, -1 for UDP

    uint8_t pt() const { return bytes.size() > 1 ? bytes[1] & 0x7F : 0; }
    bool marker() const { return bytes.size() > 1 && (bytes[1] & 0x80); }
    uint16_t seq() const { return bytes.size() > 3 ? static_cast<uint16_t>(bytes[2] << 8 | bytes[3]) : 0; }
    uint32_t ts() const;
    uint32_t ssrc() const;
    const uint8_t* payload() const { return bytes.data() + 12; }
    size_t payload_size() const { return bytes.size() > 12 ? bytes.size() - 12 : 0; }
};

// Collects every datagram arriving on 127.0.0.1:port, and forwards each to
// 127.0.0.1:forward_port when that is set.
class UdpCapture {
public:
    explicit UdpCapture(int port, int forward_port = 0);
    ~UdpCapture();
    std::vector<RtpPacket> packets();
    size_t count();

private:
    void run();
    int fd_ = -1;
    int forward_fd_ = -1;
    int forward_port_ = 0;
    std::atomic<bool> stop_ { false };
    std::mutex mu_;
    std::vector<RtpPacket> packets_;
    std::thread thread_;
};

// A receiver's parser holds a stream's last frame until the next one
// begins. This sends, after `last`, one more packet of the same stream (the
// next sequence number, a later timestamp) carrying an access unit delimiter
// of the codec ("h264", "h265", "mpeg4"), so the last frame is complete.
void send_rtp_trailer(int port, const RtpPacket& last, const std::string& codec);

// Accepts TCP connections on 127.0.0.1:port one after another and splits
// each stream into interleaved packets ('$', channel, 16-bit length). Every
// packet may also be forwarded as a datagram to 127.0.0.1:forward_base+channel.
class InterleaveServer {
public:
    explicit InterleaveServer(int port, int forward_base = 0);
    ~InterleaveServer();
    std::vector<RtpPacket> packets();
    int connections() const { return connections_; }
    // Closes the current connection (the peer sees the stream end).
    void drop_connection();
    // Stops accepting; later connection attempts are refused.
    void close_listener();
    bool framing_error() const { return framing_error_; }

private:
    void run();
    int listen_fd_ = -1;
    std::atomic<int> conn_fd_ { -1 };
    int forward_fd_ = -1;
    int forward_base_ = 0;
    std::atomic<bool> stop_ { false };
    std::atomic<int> connections_ { 0 };
    std::atomic<bool> framing_error_ { false };
    std::mutex mu_;
    std::vector<RtpPacket> packets_;
    std::thread thread_;
};

// Reassembles H.264 (RFC 6184) or H.265 (RFC 7798) RTP payloads into an
// Annex B stream.
std::vector<uint8_t> depacketize_h26x(const std::vector<RtpPacket>& packets, bool h265);

} // namespace vxtest
