// Feeds arbitrary frames (Annex B video, ADTS audio, anything) to the RTP
// packetizers over an interleaved stream and checks what comes out: whole
// packets, bounded payloads, the marker only at the end, the payload bytes
// accounted for, and fragmented NAL units that reassemble to complete units.
//
// First input byte: bits 0-2 pick the packetizer, bit 3 single-packet
// sends instead of batches, bit 4 an RTSP transfer (sender reports), bit 5
// the access-unit head form of the H.264/H.265 frame packetizers (no marker
// at all).

#include "rtp_fuzz_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream/nal.h"
#include "rtp/rtp_packetizers.h"
#include "rtp/rtp_send.h"

namespace {

constexpr size_t kMaxFrame = 60000;
constexpr size_t kMaxPayload = 1422;

using rtpfuzz::check;
using rtpfuzz::Stream;

struct Packet {
    uint8_t channel;
    bool marker;
    const uint8_t* payload;
    size_t size;
};

std::vector<Packet> split(const std::vector<uint8_t>& s)
{
    std::vector<Packet> out;
    size_t pos = 0;
    while (pos < s.size()) {
        check(s.size() - pos >= 4 && s[pos] == 0x24);
        const size_t len = (size_t(s[pos + 2]) << 8) | s[pos + 3];
        check(s.size() - pos - 4 >= len && len >= 12);
        const uint8_t* p = &s[pos + 4];
        if (s[pos + 1] % 2 == 0) {
            check(p[0] == 0x80);
            out.push_back({ s[pos + 1], (p[1] & 0x80) != 0, p + 12, len - 12 });
        } else {
            check(len == 60);
        }
        pos += 4 + len;
    }
    return out;
}

// The NAL units of an Annex B frame, empty ones left out.
std::vector<std::vector<uint8_t>> nal_units(const uint8_t* frame, size_t len)
{
    std::vector<std::vector<uint8_t>> out;
    const uint8_t* end = frame + len;
    const uint8_t* sc = avc_find_startcode(frame, end);
    while (sc < end) {
        const uint8_t* p = sc;
        while (p < end && *p == 0) {
            ++p;
        }
        if (p < end) {
            ++p;
        }
        const uint8_t* next = avc_find_startcode(p, end);
        if (next > p) {
            out.emplace_back(p, next);
        }
        sc = next;
    }
    return out;
}

// Every unit went out whole or as fragments that rebuild it (the F bit is
// not carried in fragments), in order, and nothing else was sent.
void check_units(const std::vector<Packet>& pkts, const std::vector<std::vector<uint8_t>>& nals, bool h265)
{
    const size_t fu_len = h265 ? 3 : 2;
    size_t k = 0;
    for (const auto& nal : nals) {
        if (nal.size() <= 1416) {
            check(k < pkts.size() && pkts[k].size == nal.size());
            check(std::memcmp(pkts[k].payload, nal.data(), nal.size()) == 0);
            ++k;
            continue;
        }
        std::vector<uint8_t> rebuilt;
        bool first = true;
        while (true) {
            check(k < pkts.size() && pkts[k].size > fu_len);
            const Packet& p = pkts[k++];
            const uint8_t fu = p.payload[fu_len - 1];
            check(((fu & 0x80) != 0) == first);
            if (first) {
                if (h265) {
                    check(p.payload[0] == ((49 << 1) | (nal[0] & 0x01)) && p.payload[1] == nal[1]);
                    rebuilt = { static_cast<uint8_t>(((fu & 0x3F) << 1) | (p.payload[0] & 0x81)), p.payload[1] };
                } else {
                    check((p.payload[0] & 0x1F) == 28);
                    rebuilt = { static_cast<uint8_t>((p.payload[0] & 0x60) | (fu & 0x1F)) };
                }
            }
            first = false;
            rebuilt.insert(rebuilt.end(), p.payload + fu_len, p.payload + p.size);
            if (fu & 0x40) {
                break;
            }
        }
        std::vector<uint8_t> want = nal;
        want[0] &= 0x7F;
        check(rebuilt == want);
    }
    check(k == pkts.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t ctl = data[0];
    const size_t len = std::min(size - 1, kMaxFrame);
    static Stream stream;

    RtpAgent agent;
    agent.running = true;
    agent.rtp_tcp = true;
    agent.rtp_per_packet = (ctl & 0x08) != 0;
    agent.rtp_mode = (ctl & 0x10) ? kRtpModeRtsp : 0;
    for (int i = 0; i < 3; ++i) {
        agent.media[i].fd = stream.fds[0];
        agent.media[i].channel = static_cast<uint16_t>(2 * i);
        agent.media[i].pt = 96;
    }

    std::vector<uint8_t> buf(kRtpFrameHeadroom + len);
    std::memcpy(buf.data() + kRtpFrameHeadroom, data + 1, len);
    uint8_t* frame = buf.data() + kRtpFrameHeadroom;
    const int n = static_cast<int>(len);

    int r = 0;
    const int which = ctl & 0x07;
    const bool head = (ctl & 0x20) != 0 && which <= 1;
    switch (which) {
    case 0: r = head ? rtp_h264_head_tx(&agent, frame, n, 1) : rtp_h264_video_tx(&agent, frame, n, 1); break;
    case 1: r = head ? rtp_h265_head_tx(&agent, frame, n, 1) : rtp_h265_video_tx(&agent, frame, n, 1); break;
    case 2: r = rtp_aac_audio_tx(&agent, frame, n, 1); break;
    case 3: r = rtp_audio_tx(&agent, frame, n, 1); break;
    case 4: r = rtp_metadata_tx(&agent, frame, n, 1); break;
    case 5: r = rtp_mp4_video_tx(&agent, frame, n, 1); break;
    case 6: r = n > 0 ? rtp_h264_nal_tx(&agent, frame, n, 1, 1) : 0; break;
    default: r = n > 0 ? rtp_h265_nal_tx(&agent, frame, n, 1, 1) : 0; break;
    }
    const std::vector<uint8_t> wire = stream.drain();
    const std::vector<Packet> pkts = split(wire);
    check(r >= -1);
    size_t sent = 0;
    for (size_t i = 0; i < pkts.size(); ++i) {
        check(pkts[i].size <= kMaxPayload);
        sent += pkts[i].size;
    }
    switch (which) {
    case 0:
    case 1:
    case 6:
    case 7: {
        if (head) {
            for (const auto& p : pkts) {
                check(!p.marker);
            }
        } else if (!pkts.empty()) {
            check(pkts.back().marker);
        }
        const bool h265 = which == 1 || which == 7;
        if (which >= 6) {
            check(len > 0 || pkts.empty());
            if (len > 0) {
                check_units(pkts, { std::vector<uint8_t>(data + 1, data + 1 + len) }, h265);
            }
        } else {
            check_units(pkts, nal_units(data + 1, len), h265);
        }
        break;
    }
    case 3:
    case 4:
    case 5:
        // Plain cuts send the frame exactly, the marker only at the end.
        check(sent == len);
        for (size_t i = 0; i < pkts.size(); ++i) {
            check(pkts[i].marker == (i + 1 == pkts.size()));
        }
        break;
    default:
        for (const auto& p : pkts) {
            check(p.size >= 4 && p.payload[0] == 0 && p.payload[1] == 0x10);
        }
        check(sent <= len + 4 * pkts.size());
        break;
    }
    return 0;
}
