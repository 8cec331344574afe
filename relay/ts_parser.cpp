#include "relay/ts_parser.h"

#include "base/codec_ids.h"
#include "base/log.h"

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <cstring>
#include <iterator>

namespace {

constexpr uint8_t kSync = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr size_t kMaxSectionLength = TsParser::kMaxSectionLength;
// Bytes of a section in front of what its length field counts.
constexpr size_t kSectionHead = 3;
// A section starting with this table id is stuffing: the packet holds no
// further section.
constexpr uint8_t kStuffing = 0xFF;
constexpr size_t kCrcSize = 4;
// Most PES packets are far smaller than the bound; start small and let the
// buffer grow once to what the stream needs.
constexpr size_t kInitialPesCapacity = 64 * 1024;

uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A PID is the low 13 bits of two bytes; the top three hold other fields and are masked off. 0x41
// 0x00 gives 0x0100.
uint16_t read_pid(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] & 0x1F) << 8 | p[1]);
}

uint16_t read_length12(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] & 0x0F) << 8 | p[1]);
}

// Joins the 33 bits of a timestamp, spread over five bytes with a marker bit ending the first,
// third and fifth. 0x21 0x00 0x05 0xBF 0x21 gives 65536 + 24448 + 16 = 90000, one second of the 90
// kHz clock.
uint64_t read_timestamp(const uint8_t* p)
{
    return (static_cast<uint64_t>(p[0] & 0x0E) << 29) | (static_cast<uint64_t>(p[1]) << 22)
        | (static_cast<uint64_t>(p[2] & 0xFE) << 14) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

constexpr TsStreamCodec kStreamCodecs[] = {
    { TS_STREAM_H264, MEDIA_KIND_VIDEO, VIDEO_CODEC_H264 },
    { TS_STREAM_H265, MEDIA_KIND_VIDEO, VIDEO_CODEC_H265 },
    { TS_STREAM_MPEG4_VIDEO, MEDIA_KIND_VIDEO, VIDEO_CODEC_MP4 },
    { TS_STREAM_AAC_ADTS, MEDIA_KIND_AUDIO, AUDIO_CODEC_AAC },
};

bool is_kind(uint8_t type, MediaKind kind)
{
    const TsStreamCodec* s = ts_stream_codec(type);
    return s != nullptr && s->kind == kind;
}

bool is_video_type(uint8_t type) { return is_kind(type, MEDIA_KIND_VIDEO); }

bool is_audio_type(uint8_t type) { return is_kind(type, MEDIA_KIND_AUDIO); }

// Stream ids whose PES packets have no optional header and carry nothing
// we deliver (program stream map, padding, private 2, ECM, EMM, directory,
// DSM-CC, H.222.1 type E).
bool has_no_pes_header(uint8_t stream_id)
{
    switch (stream_id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return true;
    default:
        return false;
    }
}

// Checks a PSI section header against the bytes present; returns the
// section length field, or 0 when the section is not usable.
size_t section_length(
    LogRateLimit& log, const uint8_t* data, size_t size, uint8_t table_id, size_t min_length, const char* who)
{
    if (size < 3) {
        return 0;
    }
    if (data[0] != table_id) {
        log.print(LL_ERROR, "%s, table_id=%d\r\n", who, data[0]);
        return 0;
    }
    const size_t length = read_length12(data + 1);
    // Both callers ask for at least 9 bytes, so passing this test also means that data[5], read
    // next, is present.
    if (length < min_length || length > kMaxSectionLength || 3 + length > size) {
        log.print(LL_WARN, "%s, bad section length %zu (%zu bytes present)\r\n", who, length, size);
        return 0;
    }
    // A section that is not yet current announces a later change.
    if ((data[5] & 0x01) == 0) {
        return 0;
    }
    return length;
}

} // namespace

const TsStreamCodec* ts_stream_codec(int stream_type)
{
    const auto* it = std::find_if(std::begin(kStreamCodecs), std::end(kStreamCodecs),
        [&](const TsStreamCodec& s) { return s.stream_type == stream_type; });
    return it != std::end(kStreamCodecs) ? it : nullptr;
}

TsParser::TsParser(TsPesCallback callback, void* user)
    : callback_(callback)
    , user_(user)
{
}

// Takes the lock that deliver() holds during a call, so the old callback is no longer running when
// this returns. For the same reason a callback must not call this itself. A null callback discards
// the payloads.
void TsParser::set_callback(TsPesCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(callback_lock_);
    callback_ = callback;
    user_ = user;
}

void TsParser::feed(const uint8_t* data, size_t size)
{
    // Complete what the last run left behind first, then parse straight
    // from the caller's bytes.
    while (partial_size_ > 0 && size > 0) {
        // Without sync, one byte beyond the packet is needed, since scan() checks that the next
        // packet starts there.
        const size_t want = synced_ ? kPacketSize : kPacketSize + 1;
        const size_t take = want > partial_size_ ? std::min(size, want - partial_size_) : 0;
        std::memcpy(partial_.data() + partial_size_, data, take);
        partial_size_ += take;
        data += take;
        size -= take;
        if (partial_size_ < want) {
            return;
        }
        const size_t used = scan(partial_.data(), partial_size_);
        // scan() may have used a single byte while hunting for sync; the rest moves to the front
        // and the loop tops it up from the new data.
        std::memmove(partial_.data(), partial_.data() + used, partial_size_ - used);
        partial_size_ -= used;
    }
    if (partial_size_ > 0) {
        return;
    }
    const size_t used = scan(data, size);
    // What is left is less than a packet, or exactly one when scan() still waits for the byte that
    // would confirm it.
    partial_size_ = size - used;
    std::memcpy(partial_.data(), data + used, partial_size_);
}

// Parses the whole packets in the data and returns how many bytes it used up; the caller must
// present the rest again, followed by more.
size_t TsParser::scan(const uint8_t* data, size_t size)
{
    size_t pos = 0;
    while (size - pos >= kPacketSize) {
        if (data[pos] != kSync) {
            synced_ = false;
            ++pos;
            continue;
        }
        // After lost sync a 0x47 inside a payload must not pass for the
        // start of a packet: the next packet has to start where it says.
        if (!synced_) {
            // The confirming byte has not arrived yet: stop without using the candidate packet, so
            // that it is judged again later.
            if (size - pos < kPacketSize + 1) {
                break;
            }
            if (data[pos + kPacketSize] != kSync) {
                ++pos;
                continue;
            }
            synced_ = true;
        }
        parse_packet(data + pos);
        pos += kPacketSize;
    }
    return pos;
}

// Writes at most per_second_ lines in one second of the monotonic clock and counts the others.
// With a limit of 5 and 8 lines in a second, 3 are held back, and the next line let through is
// preceded by a note saying so. Lines of a disabled level count for neither.
void LogRateLimit::print(int level, const char* fmt, ...)
{
    if (!log_enabled(level)) {
        return;
    }
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec != second_) {
        second_ = now.tv_sec;
        written_ = 0;
    }
    if (written_ >= per_second_) {
        ++held_;
        return;
    }
    ++written_;
    if (held_ > 0) {
        log_print(level, "%d more lines about the received stream were not logged\r\n", held_);
        held_ = 0;
    }
    va_list ap;
    va_start(ap, fmt);
    log_vprint(level, fmt, ap);
    va_end(ap);
}

void TsParser::parse_packet(const uint8_t* packet)
{
    if (packet[1] & 0x80) {
        // Its PID and counter cannot be trusted either; the gap it leaves
        // is caught by the continuity check of the stream it belonged to.
        log_.print(LL_WARN, "%s, transport error indicator: %u\n", "ts_parser_parse_packet", 1u);
        return;
    }
    const bool start = (packet[1] & 0x40) != 0;
    const uint16_t pid = read_pid(packet + 1);
    const uint8_t control = (packet[3] >> 4) & 0x03;
    const uint8_t cc = packet[3] & 0x0F;
    if (control == 0) {
        return; // reserved
    }

    size_t offset = 4;
    bool discontinuity = false;
    if (control & 0x02) {
        const size_t af_length = packet[4];
        if (af_length > kPacketSize - 5) {
            log_.print(LL_WARN, "%s, adaptation field length %zu too big, pid %u\r\n", "ts_parser_parse_packet",
                af_length, pid);
            return;
        }
        discontinuity = af_length > 0 && (packet[5] & 0x80) != 0;
        offset = 5 + af_length;
    }
    if ((control & 0x01) == 0) {
        return; // no payload; the continuity counter does not advance
    }

    const uint8_t* payload = packet + offset;
    const size_t size = kPacketSize - offset;
    if (pid == kPatPid || is_pmt_pid(pid)) {
        take_psi(section_for(pid), start, cc, discontinuity, payload, size);
        return;
    }
    Stream* s = stream_for(pid);
    if (s == nullptr) {
        return;
    }
    switch (check_continuity(s->last_cc, cc, discontinuity)) {
    case Continuity::Duplicate:
        return;
    case Continuity::Gap:
        if (s->in_progress) {
            log_.print(LL_WARN, "%s, continuity gap on pid %u, PES dropped\r\n", "ts_parser_parse_stream", pid);
            s->in_progress = false;
            s->pes.clear();
        }
        break;
    case Continuity::Ok:
        break;
    }
    take_payload(*s, start, payload, size);
}

TsParser::Continuity TsParser::check_continuity(int8_t& last_cc, uint8_t cc, bool discontinuity)
{
    const int8_t last = last_cc;
    last_cc = static_cast<int8_t>(cc);
    if (last < 0 || discontinuity || cc == ((last + 1) & 0x0F)) {
        return Continuity::Ok;
    }
    // A packet may be sent twice in a row; the copy carries nothing new.
    return cc == last ? Continuity::Duplicate : Continuity::Gap;
}

TsParser::Section& TsParser::section_for(uint16_t pid)
{
    size_t index = 0;
    if (pid != kPatPid) {
        index = 1 + static_cast<size_t>(std::find(pmt_pids_.begin(), pmt_pids_.begin() + program_count_, pid)
            - pmt_pids_.begin());
    }
    Section& sec = sections_[index];
    if (sec.pid != pid) {
        // The PAT gave this program another PMT PID: what was held is not
        // part of it.
        sec.pid = pid;
        sec.last_cc = -1;
        sec.active = false;
    }
    return sec;
}

// A section may start in one packet and end in later ones of its PID; the
// pointer field of a packet that starts one says where the earlier one's
// tail ends. A lost packet leaves no way to know what is missing, so the
// section in progress is dropped.
void TsParser::take_psi(Section& sec, bool start, uint8_t cc, bool discontinuity, const uint8_t* data, size_t size)
{
    const Continuity continuity = check_continuity(sec.last_cc, cc, discontinuity);
    if (continuity == Continuity::Duplicate && sec.active) {
        return;
    }
    if (continuity == Continuity::Gap && sec.active) {
        log_.print(LL_WARN, "%s, continuity gap on pid %u, section dropped\r\n", "ts_parser_parse_psi", sec.pid);
        sec.active = false;
    }
    if (!start) {
        if (sec.active) {
            append_section(sec, data, size);
        }
        return;
    }
    if (size == 0 || static_cast<size_t>(data[0]) + 1 > size) {
        sec.active = false;
        return;
    }
    const size_t pointer = data[0];
    if (sec.active) {
        append_section(sec, data + 1, pointer);
        // Its tail did not complete it: the section was damaged.
        sec.active = false;
    }
    // Sections that start in this packet, until stuffing or its end.
    size_t pos = 1 + pointer;
    while (pos < size && data[pos] != kStuffing) {
        sec.active = true;
        sec.size = 0;
        const size_t used = append_section(sec, data + pos, size - pos);
        if (sec.active) {
            break; // continues in the next packet
        }
        pos += used;
    }
}

// Takes what belongs to the section in progress from `data` and parses it
// once whole; returns the bytes taken.
size_t TsParser::append_section(Section& sec, const uint8_t* data, size_t size)
{
    size_t taken = 0;
    if (sec.size < kSectionHead) {
        taken = std::min(size, kSectionHead - sec.size);
        std::memcpy(sec.bytes.data() + sec.size, data, taken);
        sec.size = static_cast<uint16_t>(sec.size + taken);
        if (sec.size < kSectionHead) {
            return taken;
        }
    }
    const size_t length = read_length12(sec.bytes.data() + 1);
    if (length > kMaxSectionLength) {
        log_.print(LL_WARN, "%s, section length %zu beyond %zu, section dropped\r\n", "ts_parser_parse_psi", length,
            kMaxSectionLength);
        sec.active = false;
        return size;
    }
    const size_t need = kSectionHead + length;
    const size_t more = std::min(size - taken, need - sec.size);
    std::memcpy(sec.bytes.data() + sec.size, data + taken, more);
    sec.size = static_cast<uint16_t>(sec.size + more);
    taken += more;
    if (sec.size == need) {
        sec.active = false;
        parse_section(sec);
    }
    return taken;
}

void TsParser::parse_section(const Section& sec)
{
    if (sec.pid == kPatPid) {
        parse_pat(sec.bytes.data(), sec.size);
    } else if (is_pmt_pid(sec.pid)) {
        parse_pmt(sec.pid, sec.bytes.data(), sec.size);
    }
}

void TsParser::parse_pat(const uint8_t* data, size_t size)
{
    const size_t length = section_length(log_, data, size, kPatTableId, 9, "ts_parser_parse_pmt");
    if (length == 0) {
        return;
    }
    std::array<uint16_t, kMaxPrograms> pids {};
    size_t count = 0;
    // The 9 bytes are the 5 of the header behind the length field and the 4 of the CRC. A length
    // of 13 thus means one entry.
    const size_t entries = (length - 9) / 4;
    for (size_t i = 0; i < entries && count < kMaxPrograms; ++i) {
        const uint8_t* e = data + 8 + 4 * i;
        const uint16_t program = read16(e);
        const uint16_t pid = read_pid(e + 2);
        if (program == 0 || pid == kPatPid || pid == kNullPid) {
            continue; // network PID, or no PMT at all
        }
        if (std::find(pids.begin(), pids.begin() + count, pid) == pids.begin() + count) {
            pids[count++] = pid;
        }
    }
    // The new list replaces the old one before the streams are checked, because is_pmt_pid() reads
    // these members.
    pmt_pids_ = pids;
    program_count_ = count;
    // Streams of programs that left the PAT go with them.
    for (Stream& s : streams_) {
        if (s.pid != kNoPid && !is_pmt_pid(s.pmt_pid)) {
            release(s);
        }
    }
}

void TsParser::parse_pmt(uint16_t pmt_pid, const uint8_t* data, size_t size)
{
    const size_t length = section_length(log_, data, size, kPmtTableId, 13, "ts_parser_parse_program_map");
    if (length == 0) {
        return;
    }
    // The entries end where the CRC starts. With a section length of 23 and no program info, pos
    // is 12 and end is 22: room for two entries of 5 bytes without descriptors.
    const size_t end = 3 + length - kCrcSize;
    size_t pos = 12 + read_length12(data + 10);
    if (pos > end) {
        log_.print(LL_WARN, "%s, program info length beyond the section\r\n", "ts_parser_parse_program_map");
        return;
    }

    struct Entry {
        uint16_t pid = kNoPid;
        uint8_t type = 0;
    };
    // The section is read to its end before any stream is touched, so a malformed one returns
    // early and leaves the current streams as they were.
    std::array<Entry, kSlots> first {};
    std::array<bool, kSlots> still_listed {};
    for (; pos < end; ) {
        if (pos + 5 > end) {
            log_.print(LL_WARN, "%s, truncated stream entry\r\n", "ts_parser_parse_program_map");
            return;
        }
        const uint8_t type = data[pos];
        const uint16_t pid = read_pid(data + pos + 1);
        pos += 5 + read_length12(data + pos + 3);
        if (pos > end) {
            log_.print(LL_WARN, "%s, stream descriptors beyond the section\r\n", "ts_parser_parse_program_map");
            return;
        }
        if (pid == kPatPid || pid == kNullPid || is_pmt_pid(pid)) {
            continue;
        }
        for (size_t slot = 0; slot < kSlots; ++slot) {
            const Stream& s = streams_[slot];
            // The type must match as well: a PID that changes its type counts as gone and is added
            // anew below.
            if (s.pmt_pid == pmt_pid && s.pid == pid && s.type == type) {
                still_listed[slot] = true;
            }
        }
        // kSlots means a type that is not delivered. Of several video or audio entries only the
        // first is a candidate, but a later one already in use keeps its slot.
        const size_t slot = is_video_type(type) ? kVideo : is_audio_type(type) ? kAudio : kSlots;
        if (slot != kSlots && first[slot].pid == kNoPid) {
            first[slot] = { pid, type };
        }
    }

    for (size_t slot = 0; slot < kSlots; ++slot) {
        Stream& s = streams_[slot];
        if (s.pid != kNoPid && s.pmt_pid == pmt_pid && !still_listed[slot]) {
            log_.print(LL_INFO, "%s, stream pid %d left the program\r\n", "ts_parser_parse_program_map", s.pid);
            release(s);
        }
        const Entry& e = first[slot];
        // Fills only a free slot, so a stream taken from another program's PMT is not displaced.
        // The last test keeps one PID out of both slots when it is listed twice.
        if (s.pid == kNoPid && e.pid != kNoPid && stream_for(e.pid) == nullptr) {
            s.pid = e.pid;
            s.type = e.type;
            s.pmt_pid = pmt_pid;
            log_.print(LL_INFO, "%s, add stream, pid: %d, stream type: %d (%X)\r\n", "ts_parser_add_stream", e.pid,
                e.type, e.type);
        }
    }
}

void TsParser::take_payload(Stream& s, bool start, const uint8_t* data, size_t size)
{
    if (start) {
        // A PES with a stated length of 0 has no other end than the start of the next one.
        if (s.in_progress) {
            finish_pes(s);
        }
        s.pes.clear();
        s.in_progress = true;
    } else if (!s.in_progress) {
        // The start of this PES was missed or it was given up; its remaining packets are skipped.
        return;
    }
    if (s.pes.size() + size > kMaxPesSize) {
        log_.print(LL_WARN, "%s, packet size(%d) is too big!!!\r\n", "ts_parser_parse_stream",
            static_cast<int>(s.pes.size() + size));
        // With in_progress cleared, the rest of the oversized PES is ignored until a new one
        // starts.
        s.in_progress = false;
        s.pes.clear();
        return;
    }
    // Reserved only once per stream: clear() keeps the capacity, so later PES packets reuse the
    // buffer.
    if (s.pes.capacity() == 0) {
        s.pes.reserve(kInitialPesCapacity);
    }
    s.pes.insert(s.pes.end(), data, data + size);
    // A PES that states its length is complete once that much is here.
    if (s.pes.size() >= 6) {
        // The length field counts the bytes behind the first six. A value of 256 makes the PES
        // complete at 262 bytes.
        const size_t length = read16(s.pes.data() + 4);
        if (length != 0 && s.pes.size() >= 6 + length) {
            finish_pes(s);
        }
    }
}

// Checks the gathered PES, strips its header and delivers what remains. On every path the buffer
// ends up empty and the stream waits for a new start.
void TsParser::finish_pes(Stream& s)
{
    s.in_progress = false;
    const uint8_t* p = s.pes.data();
    size_t n = s.pes.size();
    const auto drop = [this, &s](const char* why) {
        log_.print(LL_WARN, "%s, pid %d: %s, PES dropped\r\n", "ts_parser_parse_pes", s.pid, why);
        s.pes.clear();
    };
    if (n < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1) {
        return drop("no start code");
    }
    const uint8_t stream_id = p[3];
    const size_t length = read16(p + 4);
    if (length != 0) {
        // Happens when the next PES started, or flush() was called, before all the stated bytes
        // had come.
        if (n < 6 + length) {
            return drop("incomplete");
        }
        // Bytes beyond the stated length are not part of the PES and are cut off.
        n = 6 + length;
    }
    if (has_no_pes_header(stream_id)) {
        s.pes.clear();
        return;
    }
    if (n < 9 || (p[6] & 0xC0) != 0x80) {
        return drop("bad header");
    }
    const uint8_t pts_dts = p[7] >> 6;
    const size_t header_length = p[8];
    if (9 + header_length > n) {
        return drop("header beyond the packet");
    }
    uint64_t pts = 0;
    if (pts_dts & 0x02) {
        // A value of 3 announces a PTS and a DTS of 5 bytes each, 2 a PTS alone. Only the PTS is
        // read, and it stays 0 when none is present.
        if (header_length < (pts_dts == 3 ? 10u : 5u)) {
            return drop("timestamps beyond the header");
        }
        pts = read_timestamp(p + 9);
    }
    const size_t offset = 9 + header_length;
    // A PES with a header but no payload makes no call.
    if (n > offset) {
        deliver(s, p + offset, n - offset, pts);
    }
    s.pes.clear();
}

// The payload points into the stream's PES buffer, which is cleared after the call, so the
// callback must copy what it wants to keep.
void TsParser::deliver(const Stream& s, const uint8_t* payload, size_t size, uint64_t pts)
{
    std::lock_guard<std::mutex> guard(callback_lock_);
    if (callback_ != nullptr) {
        callback_(payload, size, s.type, pts, user_);
    }
}

// To be called at the end of the input: the last PES of a stream that states no length has no
// successor to complete it. One that falls short of its stated length is dropped.
void TsParser::flush()
{
    for (Stream& s : streams_) {
        if (s.in_progress) {
            finish_pes(s);
        }
    }
}

void TsParser::reset()
{
    for (Stream& s : streams_) {
        release(s);
    }
    program_count_ = 0;
    for (Section& sec : sections_) {
        sec = Section {};
    }
    partial_size_ = 0;
    synced_ = true;
}

void TsParser::release(Stream& s)
{
    // The default values mark the slot as free and forget the continuity counter along with any
    // PES data gathered.
    s = Stream {};
}

bool TsParser::is_pmt_pid(uint16_t pid) const
{
    // Only the first program_count_ entries are valid; reset() sets the count to 0 and leaves old
    // PIDs in the array.
    return std::find(pmt_pids_.begin(), pmt_pids_.begin() + program_count_, pid) != pmt_pids_.begin() + program_count_;
}

TsParser::Stream* TsParser::stream_for(uint16_t pid)
{
    for (Stream& s : streams_) {
        if (s.pid == pid) {
            return &s;
        }
    }
    return nullptr;
}
