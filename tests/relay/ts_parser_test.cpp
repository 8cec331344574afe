// The transport stream parser against hand-built packets (corrupt lengths,
// hostile programs, lost packets) and against a stream made by ffmpeg,
// whose access units must come out exactly as ffmpeg's own demuxer gives them.

#include "relay/ts_parser.h"

#include "support/log_capture.h"
#include "support/media_tools.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Live heap bytes of the whole program, and their peak, so a test can see
// what the parser allocates.
namespace {
std::atomic<size_t> g_live { 0 };
std::atomic<size_t> g_peak { 0 };
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(size_t size)
{
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<size_t*>(raw) = size;
    const size_t now = g_live.fetch_add(size) + size;
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return raw + kHeader;
}

void counted_free(void* p) noexcept
{
    if (p == nullptr) {
        return;
    }
    auto* raw = static_cast<unsigned char*>(p) - kHeader;
    g_live.fetch_sub(*reinterpret_cast<size_t*>(raw));
    std::free(raw);
}
} // namespace

void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;

// One TS packet; a payload shorter than 184 bytes is padded with adaptation
// field stuffing, as muxers do.
Bytes packet(uint16_t pid, bool start, uint8_t cc, const Bytes& payload, bool discontinuity = false)
{
    Bytes p(TsParser::kPacketSize, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    const size_t n = std::min<size_t>(payload.size(), 184);
    size_t pos = 4;
    if (n < 184 || discontinuity) {
        const size_t af = 183 - n;
        p[3] = static_cast<uint8_t>(0x30 | (cc & 0x0F));
        p[4] = static_cast<uint8_t>(af);
        if (af > 0) {
            p[5] = discontinuity ? 0x80 : 0x00;
        }
        pos = 5 + af;
    } else {
        p[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
    }
    std::copy(payload.begin(), payload.begin() + static_cast<long>(std::min(n, 188 - pos)), p.begin() + static_cast<long>(pos));
    return p;
}

// A PSI section behind a zero pointer field; the CRC is not checked, so it
// is left zero.
Bytes section(uint8_t table_id, uint16_t id, const Bytes& body)
{
    const size_t length = 5 + body.size() + 4;
    Bytes s { 0x00, table_id, static_cast<uint8_t>(0xB0 | (length >> 8)), static_cast<uint8_t>(length),
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xC1, 0x00, 0x00 };
    s.insert(s.end(), body.begin(), body.end());
    s.insert(s.end(), 4, 0);
    return s;
}

Bytes pat_section(uint16_t pmt_pid = kPmtPid)
{
    return section(0x00, 1, { 0x00, 0x01, static_cast<uint8_t>(0xE0 | (pmt_pid >> 8)), static_cast<uint8_t>(pmt_pid) });
}

Bytes pat(uint16_t pmt_pid = kPmtPid)
{
    return packet(0, true, 0, pat_section(pmt_pid));
}

struct Es {
    uint8_t type;
    uint16_t pid;
};

Bytes pmt_section(const std::vector<Es>& streams)
{
    Bytes body { 0xE1, 0x00, 0xF0, 0x00 }; // PCR PID 0x100, no program descriptors
    for (const Es& e : streams) {
        body.insert(body.end(),
            { e.type, static_cast<uint8_t>(0xE0 | (e.pid >> 8)), static_cast<uint8_t>(e.pid), 0xF0, 0x00 });
    }
    return section(0x02, 1, body);
}

Bytes pmt(const std::vector<Es>& streams, uint8_t cc = 0)
{
    return packet(kPmtPid, true, cc, pmt_section(streams));
}

// A PES packet with a PTS; `with_length` false leaves PES_packet_length 0,
// as video usually has it.
Bytes pes(uint8_t stream_id, uint64_t pts, const Bytes& es, bool with_length)
{
    const size_t length = with_length ? 3 + 5 + es.size() : 0;
    Bytes p { 0x00, 0x00, 0x01, stream_id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x80,
        0x80, 0x05, static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)), static_cast<uint8_t>(pts >> 22),
        static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)), static_cast<uint8_t>(pts >> 7),
        static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE)) };
    p.insert(p.end(), es.begin(), es.end());
    return p;
}

// Cuts a PES into packets of one PID with running continuity counters.
std::vector<Bytes> packets(uint16_t pid, const Bytes& pes_bytes, uint8_t& cc)
{
    std::vector<Bytes> out;
    for (size_t pos = 0; pos < pes_bytes.size(); pos += 184) {
        const Bytes part(pes_bytes.begin() + static_cast<long>(pos),
            pes_bytes.begin() + static_cast<long>(std::min(pos + 184, pes_bytes.size())));
        out.push_back(packet(pid, pos == 0, cc++, part));
    }
    return out;
}

Bytes es_bytes(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

struct Delivered {
    Bytes payload;
    int type;
    uint64_t pts;
    bool operator==(const Delivered&) const = default;
};

struct Collector {
    std::vector<Delivered> got;
    TsParser parser { &Collector::on_pes, this };

    static void on_pes(const uint8_t* payload, size_t size, int type, uint64_t pts, void* user)
    {
        static_cast<Collector*>(user)->got.push_back({ Bytes(payload, payload + size), type, pts });
    }
    void feed(const Bytes& b) { parser.feed(b.data(), b.size()); }
    void feed(const std::vector<Bytes>& list)
    {
        for (const Bytes& b : list) {
            feed(b);
        }
    }
};

Bytes with(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

// The start of every case: a program with one H.264 and one AAC stream.
std::vector<Bytes> program()
{
    return { pat(), pmt({ { 0x1B, kVideoPid }, { 0x0F, kAudioPid } }) };
}


TEST(TsParser, CorruptLengthsDropThePacketAndParsingGoesOn)
{
    const Bytes good_es = es_bytes(100, 1);
    const Bytes good = packet(kAudioPid, true, 5, pes(0xC0, 9000, good_es, true));
    // Hand-built PES of 20 ES bytes in one packet; offsets below are into
    // the packet: 4 header, 5 adaptation (length at 4), PES from 188-34.
    const Bytes small = packet(kAudioPid, true, 4, pes(0xC0, 1, es_bytes(20, 2), true));
    const size_t pes_at = 188 - 34;
    struct Case {
        const char* name;
        std::vector<Bytes> before; // replaces program() when not empty
        Bytes bad;
    };
    const Bytes audio_only = pmt_section({ { 0x0F, kAudioPid } });
    // Offsets into the sections: 0 pointer field, 3 low byte of the section
    // length, 12 low byte of the program info length, 17 low byte of the
    // first stream's descriptor length.
    const std::vector<Case> cases {
        { "adaptation field longer than the packet", {}, with(small, 4, 200) },
        { "adaptation field of 184 with a payload", {}, with(small, 4, 184) },
        { "PES header length beyond the PES", {}, with(small, pes_at + 8, 60) },
        { "PES length shorter than its header", {}, with(with(small, pes_at + 4, 0), pes_at + 5, 2) },
        { "PTS flagged in a header too short for it", {}, with(small, pes_at + 8, 2) },
        { "no PES start code", {}, with(small, pes_at + 2, 2) },
        { "PAT section longer than the packet",
            { packet(0, true, 0, with(pat_section(), 3, 0xFF)), pmt({ { 0x0F, kAudioPid } }) }, {} },
        { "PAT section too short for its header",
            { packet(0, true, 0, with(pat_section(), 3, 5)), pmt({ { 0x0F, kAudioPid } }) }, {} },
        { "PAT pointer field beyond the packet",
            { packet(0, true, 0, with(pat_section(), 0, 190)), pmt({ { 0x0F, kAudioPid } }) }, {} },
        { "PMT section longer than the packet", { pat(), packet(kPmtPid, true, 0, with(audio_only, 3, 0xFF)) }, {} },
        { "PMT program info beyond the section", { pat(), packet(kPmtPid, true, 0, with(audio_only, 12, 0x40)) }, {} },
        { "PMT stream descriptors beyond the section",
            { pat(), packet(kPmtPid, true, 0, with(audio_only, 17, 0x40)) }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector col;
        col.feed(c.before.empty() ? program() : c.before);
        if (!c.bad.empty()) {
            col.feed(c.bad);
        }
        col.feed(good);
        col.parser.flush();
        const bool program_usable = c.before.empty();
        if (program_usable) {
            ASSERT_EQ(col.got.size(), 1u);
            EXPECT_EQ(col.got[0], (Delivered { good_es, 0x0F, 9000 }));
        } else {
            EXPECT_TRUE(col.got.empty());
        }
    }
}

// Cuts a PSI section (behind its pointer field) into packets of `pid`.
std::vector<Bytes> psi_packets(uint16_t pid, const Bytes& sec, uint8_t cc = 0)
{
    std::vector<Bytes> out;
    for (size_t pos = 0; pos < sec.size(); pos += 184) {
        const Bytes part(sec.begin() + static_cast<long>(pos),
            sec.begin() + static_cast<long>(std::min(pos + 184, sec.size())));
        out.push_back(packet(pid, pos == 0, cc++, part));
    }
    return out;
}

// A PMT whose video and audio come behind `filler` other streams (private
// data, as extra audio tracks or subtitles are to this parser), so that the
// whole section must be read to find them.
Bytes long_pmt_section(size_t filler)
{
    std::vector<Es> list;
    for (size_t i = 0; i < filler; ++i) {
        list.push_back({ 0x06, static_cast<uint16_t>(0x400 + i) });
    }
    list.push_back({ 0x1B, kVideoPid });
    list.push_back({ 0x0F, kAudioPid });
    return pmt_section(list);
}

// A program with many tracks has a PMT longer than one packet: its section
// is joined from the packets it spans, the streams it lists at its end are
// followed; a lost packet drops the section, and one beyond the 1021-byte
// limit is refused.
TEST(TsParser, PsiSectionsSpanningPacketsAreReassembled)
{
    const Bytes two = long_pmt_section(40);   // 217 + 4 bytes: two packets
    const Bytes three = long_pmt_section(80); // 3 packets
    ASSERT_GT(two.size(), 184u);
    ASSERT_GT(three.size(), 2u * 184);
    const Bytes video_es = es_bytes(300, 5);
    struct Case {
        const char* name;
        std::vector<Bytes> pmt;
        bool followed;
        const char* line; // a line the case logs, or ""
    };
    std::vector<Bytes> gap = psi_packets(kPmtPid, three);
    gap[1][3] = static_cast<uint8_t>((gap[1][3] & 0xF0) | 5); // a packet lost before it
    std::vector<Bytes> short_tail = psi_packets(kPmtPid, two);
    short_tail.pop_back();
    std::vector<Bytes> retold = short_tail;
    for (const Bytes& p : psi_packets(kPmtPid, two, 1)) {
        retold.push_back(p);
    }
    // The tail of a section in front of the next one, told by the pointer
    // field of the packet that starts the next.
    std::vector<Bytes> pointer;
    {
        Bytes first(two.begin(), two.begin() + 184);
        Bytes second { static_cast<uint8_t>(two.size() - 184) };
        second.insert(second.end(), two.begin() + 184, two.end());
        second.insert(second.end(), two.begin() + 1, two.end()); // the same section again, whole
        pointer = { packet(kPmtPid, true, 0, first), packet(kPmtPid, true, 1, second) };
    }
    const Bytes too_long = long_pmt_section(210);
    ASSERT_GT(too_long.size(), 1 + 3 + TsParser::kMaxSectionLength);
    const std::vector<Case> cases {
        { "two packets", psi_packets(kPmtPid, two), true, "" },
        { "three packets", psi_packets(kPmtPid, three), true, "" },
        { "a repeated packet in the middle",
            [&] {
                auto l = psi_packets(kPmtPid, three);
                l.insert(l.begin() + 1, l[1]);
                return l;
            }(),
            true, "" },
        { "a continuity gap drops the section", gap, false, "continuity gap on pid 4096, section dropped" },
        { "a section cut short by the next start, then told again", retold, true, "" },
        { "a tail behind the pointer field, then a whole section", pointer, true, "" },
        { "longer than 1021 bytes", psi_packets(kPmtPid, too_long), false, "beyond 1021, section dropped" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::LogCapture log;
        Collector col;
        col.feed(pat());
        col.feed(c.pmt);
        uint8_t cc = 0;
        col.feed(packets(kVideoPid, pes(0xE0, 3000, video_es, false), cc));
        col.parser.flush();
        if (c.followed) {
            ASSERT_EQ(col.got.size(), 1u);
            EXPECT_EQ(col.got[0], (Delivered { video_es, 0x1B, 3000 }));
        } else {
            EXPECT_TRUE(col.got.empty());
        }
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << log.text();
        }
    }
}

TEST(TsParser, PesAssemblyAndContinuity)
{
    const Bytes a = es_bytes(500, 3);
    const Bytes b = es_bytes(300, 4);
    struct Case {
        const char* name;
        std::vector<int> drop;      // packet indexes of the first PES left out
        std::vector<int> duplicate; // packet indexes sent twice
        std::vector<Delivered> want;
    };
    const std::vector<Case> cases {
        { "length 0 completes at the next start, the last at the end", {}, {},
            { { a, 0x1B, 1000 }, { b, 0x1B, 4600 } } },
        { "a lost packet drops the PES in progress", { 1 }, {}, { { b, 0x1B, 4600 } } },
        { "a repeated packet is taken once", {}, { 1 }, { { a, 0x1B, 1000 }, { b, 0x1B, 4600 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector col;
        col.feed(program());
        uint8_t cc = 0;
        const auto first = packets(kVideoPid, pes(0xE0, 1000, a, false), cc);
        for (int i = 0; i < static_cast<int>(first.size()); ++i) {
            if (std::ranges::find(c.drop, i) == c.drop.end()) {
                col.feed(first[static_cast<size_t>(i)]);
            }
            if (std::ranges::find(c.duplicate, i) != c.duplicate.end()) {
                col.feed(first[static_cast<size_t>(i)]);
            }
        }
        col.feed(packets(kVideoPid, pes(0xE0, 4600, b, false), cc));
        col.parser.flush();
        EXPECT_EQ(col.got, c.want);
    }
}

TEST(TsParser, ADiscontinuityIndicatorIsNoGap)
{
    Collector col;
    col.feed(program());
    const Bytes a = es_bytes(150, 5);
    const Bytes p = pes(0xE0, 7, a, false);
    col.feed(packet(kVideoPid, true, 3, Bytes(p.begin(), p.begin() + 100)));
    col.feed(packet(kVideoPid, false, 9, Bytes(p.begin() + 100, p.end()), true));
    col.parser.flush();
    ASSERT_EQ(col.got.size(), 1u);
    EXPECT_EQ(col.got[0].payload, a);
}

TEST(TsParser, ResynchronisesAndJoinsPacketsSplitAcrossRuns)
{
    Bytes stream { 0x12, 0x47, 0x00 }; // stray bytes, one of them a false sync byte
    for (const Bytes& b : program()) {
        stream.insert(stream.end(), b.begin(), b.end());
    }
    uint8_t cc = 0;
    const Bytes a = es_bytes(1000, 6);
    for (const Bytes& b : packets(kAudioPid, pes(0xC0, 42, a, true), cc)) {
        stream.insert(stream.end(), b.begin(), b.end());
    }
    for (const size_t run : { size_t(1), size_t(100), size_t(188), stream.size() }) {
        SCOPED_TRACE(run);
        Collector col;
        for (size_t pos = 0; pos < stream.size(); pos += run) {
            col.parser.feed(stream.data() + pos, std::min(run, stream.size() - pos));
        }
        ASSERT_EQ(col.got.size(), 1u);
        EXPECT_EQ(col.got[0], (Delivered { a, 0x0F, 42 }));
    }
}

// Heap bytes the parser holds at its peak while `feed` runs.
size_t peak_while(Collector& col, const std::function<void()>& feed)
{
    const size_t base = g_live.load();
    g_peak.store(base);
    feed();
    col.parser.flush();
    return g_peak.load() - base;
}

TEST(TsParser, HostileProgramsCannotMakeItAllocate)
{
    constexpr size_t kLimit = 6 * 1024 * 1024;
    const Bytes frame = pes(0xE0, 1, es_bytes(150, 7), false);
    {
        SCOPED_TRACE("one PMT listing 400 streams, each sending");
        Collector col;
        const size_t peak = peak_while(col, [&] {
            col.feed(pat());
            // Several PMT sections' worth: each packet lists 30 more streams.
            for (uint16_t base = 0; base < 400; base += 30) {
                std::vector<Es> list;
                for (uint16_t i = 0; i < 30; ++i) {
                    list.push_back({ static_cast<uint8_t>(i % 2 ? 0x0F : 0x1B), static_cast<uint16_t>(0x200 + base + i) });
                }
                col.feed(pmt(list));
                for (const Es& e : list) {
                    col.feed(packet(e.pid, true, 0, frame));
                }
            }
        });
        EXPECT_LT(peak, kLimit);
    }
    {
        SCOPED_TRACE("a PMT that moves the video on every packet");
        Collector col;
        const size_t peak = peak_while(col, [&] {
            col.feed(pat());
            for (uint16_t i = 0; i < 500; ++i) {
                const uint16_t pid = static_cast<uint16_t>(0x200 + i);
                col.feed(pmt({ { 0x1B, pid } }, static_cast<uint8_t>(i)));
                col.feed(packet(pid, true, 0, frame));
                col.feed(packet(pid, false, 1, Bytes(184, 0xAB)));
            }
        });
        EXPECT_LT(peak, kLimit);
        // Each stream left before its next PES began: nothing is complete.
        EXPECT_LE(col.got.size(), 1u);
    }
}

TEST(TsParser, AStreamThatLeavesTheProgramIsFreedAndReplaced)
{
    Collector col;
    col.feed(program());
    uint8_t cc = 0;
    // A large frame in progress on the video PID.
    const auto big = packets(kVideoPid, pes(0xE0, 1, es_bytes(1024 * 1024, 8), false), cc);
    col.feed(big);
    const size_t held = g_live.load();
    col.feed(pmt({ { 0x1B, 0x300 }, { 0x0F, kAudioPid } }, 1));
    EXPECT_GT(held - g_live.load(), 1000u * 1000u);

    uint8_t cc2 = 0;
    const Bytes a = es_bytes(200, 9);
    col.feed(packets(0x300, pes(0xE0, 77, a, false), cc2));
    col.feed(packets(kVideoPid, pes(0xE0, 78, es_bytes(10, 1), false), cc));
    col.parser.flush();
    ASSERT_EQ(col.got.size(), 1u);
    EXPECT_EQ(col.got[0], (Delivered { a, 0x1B, 77 }));
}

TEST(TsParser, APesBeyondTheBoundIsDroppedWithALogLine)
{
    vxtest::LogCapture log;
    Collector col;
    col.feed(program());
    uint8_t cc = 0;
    col.feed(packets(kVideoPid, pes(0xE0, 1, es_bytes(TsParser::kMaxPesSize, 1), false), cc));
    const Bytes a = es_bytes(400, 2);
    col.feed(packets(kVideoPid, pes(0xE0, 2, a, false), cc));
    col.parser.flush();
    ASSERT_EQ(col.got.size(), 1u);
    EXPECT_EQ(col.got[0].payload, a);
    EXPECT_TRUE(log.has("ts_parser_parse_stream, packet size("));
    EXPECT_TRUE(log.has(") is too big!!!"));
}

// A hostile or lossy source must not flood the log: a burst of corrupt
// packets, each logged with a different text (so the log's own folding of
// repeated lines does not apply), writes a bounded number of lines, and the
// lines held back are counted once the next second's line is written.
TEST(TsParser, ABurstOfCorruptPacketsWritesABoundedNumberOfLines)
{
    vxtest::LogCapture log;
    Collector col;
    col.feed(program());
    constexpr int kBurst = 1000;
    const auto corrupt = [](int i) {
        Bytes p = packet(static_cast<uint16_t>(0x200 + i), false, 0, es_bytes(20, 1));
        p[4] = 200; // adaptation field longer than the packet
        return p;
    };
    const auto lines = [&log] {
        const std::string text = log.text();
        size_t n = 0;
        for (size_t at = text.find("adaptation field length"); at != std::string::npos;
             at = text.find("adaptation field length", at + 1)) {
            ++n;
        }
        return n;
    };
    for (int i = 0; i < kBurst; ++i) {
        col.feed(corrupt(i));
    }
    // The burst may straddle the turn of a second.
    const size_t written = lines();
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 2u * LogRateLimit::kDefaultPerSecond);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    col.feed(corrupt(kBurst));
    EXPECT_EQ(lines(), written + 1);
    // Every line held back is counted, in one count per second that held some.
    const std::string text = log.text();
    const std::string counted = " more lines about the received stream were not logged";
    size_t held = 0;
    for (size_t at = text.find(counted); at != std::string::npos; at = text.find(counted, at + 1)) {
        const size_t digits = text.find_last_not_of("0123456789", at - 1) + 1;
        held += std::stoul(text.substr(digits, at - digits));
    }
    EXPECT_EQ(held, kBurst - written) << text;
}

// Splits an Annex B stream into access units at its delimiters.
std::vector<Bytes> access_units(const Bytes& stream)
{
    static const Bytes aud { 0x00, 0x00, 0x00, 0x01, 0x09 };
    std::vector<Bytes> units;
    auto pos = std::search(stream.begin(), stream.end(), aud.begin(), aud.end());
    while (pos != stream.end()) {
        const auto next = std::search(pos + 1, stream.end(), aud.begin(), aud.end());
        units.emplace_back(pos, next);
        pos = next;
    }
    return units;
}

Bytes read_bytes(const std::string& path)
{
    const std::string s = vxtest::read_file(path);
    return Bytes(s.begin(), s.end());
}

TEST(TsParser, AccessUnitsOfARealStreamEqualFfmpegDemuxing)
{
    vxtest::TempDir dir;
    const std::string ts = dir.file("x.ts");
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=440 -t 2 "
                               "-c:v libx264 -g 25 -c:a aac -f mpegts " + ts));
    ASSERT_TRUE(vxtest::ffmpeg("-i " + ts + " -map 0:v -c copy -f h264 -bsf:v h264_mp4toannexb " + dir.file("v.h264")));
    ASSERT_TRUE(vxtest::ffmpeg("-i " + ts + " -map 0:a -c copy -f adts " + dir.file("a.aac")));

    Collector col;
    col.feed(read_bytes(ts));
    col.parser.flush();

    std::vector<Bytes> video;
    Bytes audio;
    for (const Delivered& d : col.got) {
        if (d.type == 0x1B) {
            video.push_back(d.payload);
        } else {
            ASSERT_EQ(d.type, 0x0F);
            audio.insert(audio.end(), d.payload.begin(), d.payload.end());
        }
    }
    const std::vector<Bytes> want = access_units(read_bytes(dir.file("v.h264")));
    ASSERT_EQ(want.size(), 50u);
    EXPECT_EQ(video, want);
    EXPECT_EQ(audio, read_bytes(dir.file("a.aac")));
}

} // namespace
