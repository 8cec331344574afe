#include <cstring>

#include "base/sys_os.h"
#include "rtp/rtp_send.h"
#include "rtp/rtp_tx_internal.h"

using namespace rtp_detail;

// Exactly 21 characters: the SDES item below has a fixed length.
const char kRtcpCname[] = "voxtrel-rtp.localhost";
static_assert(sizeof(kRtcpCname) - 1 == 21, "the CNAME item is 21 bytes long");

namespace {

// Reports are spaced by both sent volume and time, so a silent medium does
// not report needlessly and a busy one not more than every 5 s.
constexpr uint32_t kSrMinOctets = 5600;
constexpr uint64_t kSrMinIntervalUs = 5'000'000;

constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kSdesCname = 1;

} // namespace

bool rtp_sr_due(const RtpStream& m, uint64_t now_us)
{
    if (!m.sr_sent) {
        return true;
    }
    if (m.octet_count - m.sr_octets < kSrMinOctets) {
        return false;
    }
    // A wall clock that stepped back must not hold the reports off until it
    // has caught up again.
    return now_us < m.sr_time || now_us - m.sr_time > kSrMinIntervalUs;
}

void rtp_sr_fill(const RtpStream& m, uint64_t now_us, uint32_t timestamp, uint8_t* out)
{
    const uint64_t seconds = now_us / 1'000'000;
    const uint64_t micros = now_us % 1'000'000;
    const auto fraction = static_cast<uint32_t>((micros << 32) / 1'000'000);

    out[0] = 0x80; // version 2, no reception report blocks
    out[1] = kRtcpSr;
    out[2] = 0;
    out[3] = 6;
    put_u32(out + 4, m.ssrc);
    put_u32(out + 8, static_cast<uint32_t>(seconds));
    put_u32(out + 12, fraction);
    put_u32(out + 16, timestamp);
    put_u32(out + 20, m.packet_count);
    put_u32(out + 24, m.octet_count);

    out[28] = 0x81; // version 2, one chunk
    out[29] = kRtcpSdes;
    out[30] = 0;
    out[31] = 7;
    put_u32(out + 32, m.ssrc);
    out[36] = kSdesCname;
    out[37] = 21;
    std::memcpy(out + 38, kRtcpCname, 21);
    out[59] = 0; // end of items
}

namespace rtp_detail {

void send_sender_report(RtpAgent* agent, int index, uint32_t timestamp, uint64_t now_us)
{
    RtpStream& m = agent->media[index];
    alignas(8) uint8_t buf[kInterleaveLen + kRtcpSrLength];
    uint8_t* report = buf + kInterleaveLen;
    rtp_sr_fill(m, now_us, timestamp, report);
    rtcp_build(agent, index, report, kRtcpSrLength);
    m.sr_sent = 1;
    m.sr_octets = m.octet_count;
    m.sr_time = now_us;
}

} // namespace rtp_detail

bool rtp_sr_check(RtpAgent* agent, int index, uint32_t timestamp)
{
    if (!valid_medium(agent, index) || agent->rtp_mode != kRtpModeRtsp) {
        return false;
    }
    const uint64_t now = sys_os_get_ntp_us();
    if (!rtp_sr_due(agent->media[index], now)) {
        return false;
    }
    send_sender_report(agent, index, timestamp, now);
    return true;
}
