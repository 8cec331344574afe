/*
 * Gives tests both ends of a media path: ffmpeg run as a child or through the shell to make, probe
 * and decode streams, and sockets that record RTP over UDP or interleaved in TCP. Each receiving
 * class runs a thread that appends packets to a mutex-guarded list, optionally passing them on to
 * a UDP port where an RtpDecoder can listen. Decoded pictures are compared as size and checksum
 * lines. Destructors stop and join the thread before closing its sockets.
 */
#include "support/media_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace vxtest {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

} // namespace

bool ffmpeg(const std::string& args, std::chrono::seconds timeout)
{
    // The arguments pass through a shell, so callers must quote paths themselves.
    const auto r = run({ "/bin/sh", "-c", "ffmpeg -nostdin -v error -y " + args }, timeout);
    return r.status == 0;
}

std::string shell(const std::string& cmd, std::chrono::seconds timeout)
{
    return run({ "/bin/sh", "-c", cmd }, timeout).out;
}

int probe_video_frames(const std::string& path)
{
    // With -count_frames ffprobe decodes the whole stream, so the result does not depend on a
    // frame count stored in the container.
    const std::string out = shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 '"
        + path + "'");
    // Empty or non-numeric output makes stoi throw; -1 keeps that apart from a real count of 0.
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

bool udp_port_in_use(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    // Binding is the probe, as UDP has no handshake to test with. Only EADDRINUSE counts as in
    // use, and a successful bind is undone by the close.
    const bool in_use = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return in_use;
}

std::string rtp_sdp(const std::string& media, int port, int pt, const std::string& rtpmap, const std::string& fmtp)
{
    std::ostringstream s;
    s << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      << "m=" << media << " " << port << " RTP/AVP " << pt << "\r\n"
      << "a=rtpmap:" << pt << " " << rtpmap << "\r\n";
    if (!fmtp.empty()) {
        s << "a=fmtp:" << pt << " " << fmtp << "\r\n";
    }
    return s.str();
}

RtpDecoder::RtpDecoder(const std::string& dir, const std::string& sdp, const std::string& media)
    : dir_(dir), out_(dir + "/frames.txt")
{
    const std::string sdp_path = dir + "/in.sdp";
    write_file(sdp_path, sdp);
    // Decode every frame and list it; passthrough keeps frames as they come,
    // neither duplicated nor dropped for timing.
    std::vector<std::string> argv { "ffmpeg", "-nostdin", "-v", "error", "-y", "-protocol_whitelist",
        "file,udp,rtp",
        // Decide the stream parameters from the first frames instead of
        // probing for seconds: the streams under test are short.
        // One decoder thread: frame threads would hold the last frames back.
        "-analyzeduration", "100000", "-threads", "1", "-i", sdp_path, "-map", "0:" + media };
    if (media == "v") {
        argv.insert(argv.end(), { "-fps_mode", "passthrough" });
    }
    // Each frame's line is written at once, so what ffmpeg decoded is on disk
    // even when it has to be killed.
    argv.insert(argv.end(), { "-flush_packets", "1", "-f", "framecrc", out_ });
    Child::Options opts;
    opts.stderr_path = dir + "/ffmpeg.log";
    child_ = std::make_unique<Child>(argv, opts);
}

RtpDecoder::~RtpDecoder() = default;

bool RtpDecoder::wait_listening(int port, std::chrono::milliseconds timeout)
{
    // The port becomes busy when ffmpeg opens its RTP socket; packets sent before that would be
    // lost, since UDP does not resend.
    return wait_until([&] { return udp_port_in_use(port); }, timeout);
}

std::vector<std::string> RtpDecoder::finish()
{
    // ffmpeg ends on SIGINT and then flushes its decoder, though reading RTP
    // it may take several seconds to get there.
    child_->signal(SIGINT);
    // SIGKILL is only the fallback after 20 seconds; the second wait collects the killed child
    // before its output file is read.
    if (!child_->wait_for(std::chrono::seconds(20))) {
        child_->signal(SIGKILL);
        child_->wait_for(std::chrono::seconds(5));
    }
    return frame_crcs(read_file(out_));
}

std::vector<std::string> frame_crcs(const std::string& framecrc)
{
    std::vector<std::string> crcs;
    std::istringstream in(framecrc);
    std::string line;
    while (std::getline(in, line)) {
        // Lines starting with # are framecrc's header, not frames.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // stream, dts, pts, duration, size, crc: the picture's size and crc
        const auto last = line.rfind(',');
        const auto prev = line.rfind(',', last - 1);
        if (last == std::string::npos || prev == std::string::npos) {
            continue;
        }
        // For "0, 5, 5, 1, 28800, 0x1234abcd" this leaves "28800, 0x1234abcd". Timestamps are left
        // out, so the same pictures compare equal even when their timing differs.
        std::string size_crc = line.substr(prev + 1);
        size_crc.erase(0, size_crc.find_first_not_of(' '));
        crcs.push_back(size_crc);
    }
    return crcs;
}

std::vector<std::string> decode_file_crcs(const std::string& path, const std::string& media)
{
    std::string args = "-v error -i '" + path + "' -map 0:" + media;
    if (media == "v") {
        args += " -fps_mode passthrough";
    }
    return frame_crcs(shell("ffmpeg -nostdin " + args + " -f framecrc -"));
}

std::string RtpDecoder::log() const { return read_file(dir_ + "/ffmpeg.log"); }

void send_rtp_trailer(int port, const RtpPacket& last, const std::string& codec)
{
    // Reuses the fixed 12-byte RTP header of the last packet, which must be at least that long, so
    // version and SSRC still match the stream.
    std::vector<uint8_t> pkt(last.bytes.begin(), last.bytes.begin() + 12);
    pkt[1] = static_cast<uint8_t>(0x80 | last.pt());
    // The cast wraps the sequence number from 65535 to 0, as RTP does.
    const uint16_t seq = static_cast<uint16_t>(last.seq() + 1);
    pkt[2] = static_cast<uint8_t>(seq >> 8);
    pkt[3] = static_cast<uint8_t>(seq);
    // A new timestamp marks a new access unit; 3600 ticks are 40 ms at the 90 kHz video clock.
    const uint32_t ts = last.ts() + 3600;
    for (int i = 0; i < 4; ++i) {
        pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    }
    // The payload is an access unit delimiter for H.264 (type 9) and H.265 (0x46 >> 1 = 35). It
    // tells the parser that the previous picture is complete without adding one.
    if (codec == "h264") {
        pkt.insert(pkt.end(), { 0x09, 0xF0 });
    } else if (codec == "h265") {
        pkt.insert(pkt.end(), { 0x46, 0x01, 0x50 });
    } else {
        // MPEG-4 Visual: end of the visual object sequence.
        pkt.insert(pkt.end(), { 0x00, 0x00, 0x01, 0xB1 });
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::close(fd);
}

uint32_t RtpPacket::ts() const
{
    // The timestamp occupies bytes 4 to 7, so a shorter packet reads as 0.
    if (bytes.size() < 8) {
        return 0;
    }
    return static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16
        | static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
}

uint32_t RtpPacket::ssrc() const
{
    if (bytes.size() < 12) {
        return 0;
    }
    return static_cast<uint32_t>(bytes[8]) << 24 | static_cast<uint32_t>(bytes[9]) << 16
        | static_cast<uint32_t>(bytes[10]) << 8 | bytes[11];
}

UdpCapture::UdpCapture(int port, int forward_port)
    : forward_port_(forward_port)
{
    if (forward_port_ > 0) {
        forward_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 4 * 1024 * 1024;
    // A large receive buffer lets the kernel hold bursts while the thread is busy; the kernel may
    // cap the size.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a = loopback(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The thread starts last because run() uses both sockets at once.
    thread_ = std::thread([this] { run(); });
}

UdpCapture::~UdpCapture()
{
    // The thread sees the flag within about one 50 ms poll. Joining before the closes keeps it
    // from using a descriptor that is already closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (forward_fd_ >= 0) {
        ::close(forward_fd_);
    }
}

void UdpCapture::run()
{
    // Large enough for the biggest UDP datagram, so none is cut short.
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
        pollfd p { fd_, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
            continue;
        }
        // Forwarding comes before recording, so a packet seen in packets() has already been handed
        // to the forward socket.
        if (forward_fd_ >= 0) {
            sockaddr_in a = loopback(forward_port_);
            ::sendto(forward_fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        RtpPacket pkt;
        pkt.bytes.assign(buf.begin(), buf.begin() + n);
        pkt.at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(mu_);
        packets_.push_back(std::move(pkt));
    }
}

std::vector<RtpPacket> UdpCapture::packets()
{
    // Returns a copy made under the lock, so callers can walk it while the thread goes on
    // appending.
    std::lock_guard<std::mutex> g(mu_);
    return packets_;
}

size_t UdpCapture::count()
{
    std::lock_guard<std::mutex> g(mu_);
    return packets_.size();
}

InterleaveServer::InterleaveServer(int port, int forward_base)
    : forward_base_(forward_base)
{
    // Close-on-exec: a daemon started later must not keep the port
    // listening after this server is gone.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Allows binding the port again while connections of an earlier server are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = loopback(port);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 4);
    if (forward_base_ > 0) {
        forward_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    thread_ = std::thread([this] { run(); });
}

InterleaveServer::~InterleaveServer()
{
    stop_ = true;
    thread_.join();
    if (conn_fd_ >= 0) {
        ::close(conn_fd_);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
    if (forward_fd_ >= 0) {
        ::close(forward_fd_);
    }
}

void InterleaveServer::drop_connection()
{
    // Whoever swaps the descriptor out of conn_fd_ closes it; run() follows the same rule, so it
    // is not closed twice.
    const int fd = conn_fd_.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

void InterleaveServer::close_listener()
{
    std::lock_guard<std::mutex> g(mu_);
    // Only shut down here: the thread may still be polling the descriptor, which the destructor
    // closes after the join. An accepted connection carries on.
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
    }
}

void InterleaveServer::run()
{
    std::vector<uint8_t> stream;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
        const int conn = conn_fd_.load();
        // One connection is served at a time; further clients wait in the listen backlog until it
        // ends.
        if (conn < 0) {
            pollfd p { listen_fd_, POLLIN, 0 };
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // A partial frame left by the previous connection must not be joined to the
                    // new one's bytes.
                    stream.clear();
                    conn_fd_ = fd;
                    ++connections_;
                }
            }
            continue;
        }
        pollfd p { conn, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
        if (n <= 0) {
            int expected = conn;
            // The exchange fails if drop_connection() took the descriptor first, and then it must
            // not be closed again here.
            if (conn_fd_.compare_exchange_strong(expected, -1)) {
                ::close(conn);
            }
            continue;
        }
        stream.insert(stream.end(), buf.begin(), buf.begin() + n);
        size_t pos = 0;
        while (stream.size() - pos >= 4) {
            // Without the marker there is no telling where the next frame begins, so the buffered
            // bytes are discarded. Resetting pos keeps the erase below valid on the emptied
            // buffer.
            if (stream[pos] != '$') {
                framing_error_ = true;
                stream.clear();
                pos = 0;
                break;
            }
            // The length is big-endian and excludes the 4-byte prefix: 24 00 05 DC means channel 0
            // and 1500 bytes, so the frame takes 1504.
            const size_t len = static_cast<size_t>(stream[pos + 2]) << 8 | stream[pos + 3];
            // An incomplete frame stays in the buffer until later reads supply the rest.
            if (stream.size() - pos < 4 + len) {
                break;
            }
            RtpPacket pkt;
            pkt.channel = stream[pos + 1];
            pkt.bytes.assign(stream.begin() + static_cast<long>(pos) + 4,
                stream.begin() + static_cast<long>(pos + 4 + len));
            pkt.at = std::chrono::steady_clock::now();
            if (forward_fd_ >= 0) {
                // Each channel gets its own port: with base 5000, channel 1 goes to 5001.
                sockaddr_in a = loopback(forward_base_ + pkt.channel);
                ::sendto(forward_fd_, pkt.bytes.data(), pkt.bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
                    sizeof(a));
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                packets_.push_back(std::move(pkt));
            }
            pos += 4 + len;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<long>(pos));
    }
}

std::vector<RtpPacket> InterleaveServer::packets()
{
    std::lock_guard<std::mutex> g(mu_);
    return packets_;
}

// Rebuilds an Annex B byte stream by putting a start code before each NAL unit and joining
// fragments. Packets are taken in the order given, without checking sequence numbers, so the
// caller must pass one stream, in order and complete.
std::vector<uint8_t> depacketize_h26x(const std::vector<RtpPacket>& packets, bool h265)
{
    static const uint8_t kStart[] = { 0, 0, 0, 1 };
    std::vector<uint8_t> out;
    const size_t hdr = h265 ? 2 : 1;
    for (const auto& p : packets) {
        const uint8_t* d = p.payload();
        const size_t n = p.payload_size();
        if (n < hdr + 1) {
            continue;
        }
        const int type = h265 ? (d[0] >> 1) & 0x3F : d[0] & 0x1F;
        const int fu_type = h265 ? 49 : 28;
        // Whatever is not a fragment is copied whole as a single NAL unit; aggregation packets are
        // not split.
        if (type != fu_type) {
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), d, d + n);
            continue;
        }
        const uint8_t fu = d[hdr];
        const bool start = fu & 0x80;
        if (start) {
            out.insert(out.end(), kStart, kStart + 4);
            if (h265) {
                const uint8_t t = fu & 0x3F;
                // The real type from the fragment header replaces 49: bytes 0x62 and 0x93 give
                // type 19 and a rebuilt first byte of 0x26.
                out.push_back(static_cast<uint8_t>((d[0] & 0x81) | (t << 1)));
                out.push_back(d[1]);
            } else {
                // The top three bits come from the indicator and the type from the fragment
                // header: 0x7C and 0x85 give 0x65, an IDR slice.
                out.push_back(static_cast<uint8_t>((d[0] & 0xE0) | (fu & 0x1F)));
            }
        }
        // Later fragments add only their data, continuing the unit that the start fragment opened.
        out.insert(out.end(), d + hdr + 1, d + n);
    }
    return out;
}

bool make_small_h264_clip(const std::string& path)
{
    // Fifty frames at 25 per second make 2 seconds, with key frames at most 25 frames apart.
    return ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 50 -g 25 -c:v libx264 -pix_fmt yuv420p '" + path
        + "'");
}

} // namespace vxtest
