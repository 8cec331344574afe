// H.264 (RFC 6184) and H.265 (RFC 7798) packetizers.

#include "bitstream/nal.h"
#include "rtp/rtp_frame_sender.h"
#include "rtp/rtp_packetizers.h"

namespace {

// NAL units up to this size go whole; longer ones are cut into fragments
// carrying this many NAL bytes each (header bytes included in the first).
// Keeps every payload at or below 1419 bytes, well inside an Ethernet MTU.
constexpr int kMaxWholeNal = 1416;
constexpr int kFragmentNalBytes = 1416;

constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH265Fu = 49;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

bool send_h264_nal(RtpFrameSender& out, uint8_t* nal, int length, bool marker)
{
    if (length <= kMaxWholeNal) {
        return out.send(nullptr, 0, nal, length, marker);
    }
    const uint8_t h = nal[0];
    const uint8_t type = h & 0x1F;
    uint8_t fu[2] = { static_cast<uint8_t>((h & 0x60) | kH264FuA), static_cast<uint8_t>(type | kFuStart) };
    // The NAL header byte is carried in the FU indicator and header.
    int pos = 1;
    int take = kFragmentNalBytes - 1;
    while (true) {
        const bool last = length - pos <= take;
        if (last) {
            take = length - pos;
            fu[1] = static_cast<uint8_t>(fu[1] | kFuEnd);
        }
        if (!out.send(fu, 2, nal + pos, take, last && marker)) {
            return false;
        }
        if (last) {
            return true;
        }
        pos += take;
        take = kFragmentNalBytes;
        fu[1] = type;
    }
}

bool send_h265_nal(RtpFrameSender& out, uint8_t* nal, int length, bool marker)
{
    if (length <= kMaxWholeNal) {
        return out.send(nullptr, 0, nal, length, marker);
    }
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    // Payload header of type 49 with the unit's own layer id and temporal
    // id (0x62 0x01 for the usual layer 0, temporal id 0).
    uint8_t fu[3] = {
        static_cast<uint8_t>((kH265Fu << 1) | (nal[0] & 0x01)),
        nal[1],
        static_cast<uint8_t>(type | kFuStart),
    };
    // The two NAL header bytes are carried in the payload and FU headers.
    int pos = 2;
    int take = kFragmentNalBytes - 2;
    while (true) {
        const bool last = length - pos <= take;
        if (last) {
            take = length - pos;
            fu[2] = static_cast<uint8_t>(fu[2] | kFuEnd);
        }
        if (!out.send(fu, 3, nal + pos, take, last && marker)) {
            return false;
        }
        if (last) {
            return true;
        }
        pos += take;
        take = kFragmentNalBytes;
        fu[2] = type;
    }
}

using NalSender = bool (*)(RtpFrameSender&, uint8_t*, int, bool);

// Sends every non-empty NAL unit of an Annex B frame; the marker goes on
// the last one when the frame ends its access unit. Returns the last
// packet's byte count, -1 on a failure, or `none` when the frame holds no
// NAL unit.
int send_annexb_frame(
    RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp, NalSender send_nal, int none, bool ends_unit)
{
    if (frame == nullptr || length <= 0) {
        return none;
    }
    const uint8_t* const end = frame + length;
    const uint8_t* sc = avc_find_startcode(frame, end);
    RtpFrameSender out(agent, MEDIA_KIND_VIDEO, timestamp);
    // A unit is sent once the next non-empty one is known, so that the
    // marker lands on the last unit even when the frame ends with a bare
    // start code.
    uint8_t* pending = nullptr;
    int pending_len = 0;
    while (sc < end) {
        const uint8_t* p = sc;
        while (p < end && *p == 0) {
            ++p;
        }
        if (p < end) {
            ++p; // the 0x01 of the start code
        }
        const uint8_t* next = avc_find_startcode(p, end);
        if (next > p) {
            if (pending != nullptr && !send_nal(out, pending, pending_len, false)) {
                return -1;
            }
            pending = frame + (p - frame);
            pending_len = static_cast<int>(next - p);
        }
        sc = next;
    }
    if (pending == nullptr) {
        return none;
    }
    if (!send_nal(out, pending, pending_len, ends_unit)) {
        return -1;
    }
    return out.finish();
}

int send_one_nal(RtpAgent* agent, uint8_t* nal, int length, uint32_t timestamp, int marker, NalSender send_nal)
{
    if (nal == nullptr || length <= 0) {
        return -1;
    }
    RtpFrameSender out(agent, MEDIA_KIND_VIDEO, timestamp);
    if (!send_nal(out, nal, length, marker != 0)) {
        return -1;
    }
    return out.finish();
}

} // namespace

int rtp_h264_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    return send_annexb_frame(agent, frame, length, timestamp, send_h264_nal, 1, true);
}

int rtp_h264_head_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    return send_annexb_frame(agent, frame, length, timestamp, send_h264_nal, 1, false);
}

int rtp_h264_nal_tx(RtpAgent* agent, uint8_t* nal, int length, uint32_t timestamp, int marker)
{
    return send_one_nal(agent, nal, length, timestamp, marker, send_h264_nal);
}

int rtp_h265_video_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    return send_annexb_frame(agent, frame, length, timestamp, send_h265_nal, -1, true);
}

int rtp_h265_head_tx(RtpAgent* agent, uint8_t* frame, int length, uint32_t timestamp)
{
    return send_annexb_frame(agent, frame, length, timestamp, send_h265_nal, -1, false);
}

int rtp_h265_nal_tx(RtpAgent* agent, uint8_t* nal, int length, uint32_t timestamp, int marker)
{
    return send_one_nal(agent, nal, length, timestamp, marker, send_h265_nal);
}
