#pragma once
// MPEG transport stream demultiplexer for relayed SRT sources: follows the
// PAT and the PMTs (their sections reassembled across packets), reassembles the PES packets of the first usable video
// and the first usable audio stream and hands each one over whole, with its
// PTS. Everything it reads comes from the network, so every length field is
// checked against the bytes present and a packet that does not add up is
// dropped.

#include "base/media_kind.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Bounds the lines that faults in a received stream can write, so that a
// hostile or lossy source cannot flood the log: at most `per_second` lines
// a second; the lines held back are counted and the count is told before
// the next line that is written. Used from one thread.
class LogRateLimit {
public:
    static constexpr int kDefaultPerSecond = 10;

    explicit LogRateLimit(int per_second = kDefaultPerSecond)
        : per_second_(per_second)
    {
    }

    // As log_print, within the bound.
    void print(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

private:
    int per_second_;
    int64_t second_ = -1;
    int written_ = 0;
    int held_ = 0;
};

// Stream types the parser delivers.
enum : uint8_t {
    TS_STREAM_MPEG4_VIDEO = 0x10,
    TS_STREAM_AAC_ADTS = 0x0F,
    TS_STREAM_H264 = 0x1B,
    TS_STREAM_H265 = 0x24,
};

// A stream type the parser delivers and the codec it carries
// (VIDEO_CODEC_* or AUDIO_CODEC_* by kind).
struct TsStreamCodec {
    uint8_t stream_type;
    MediaKind kind;
    int codec;
};
// The row of `stream_type`, or null for a type the parser passes over.
const TsStreamCodec* ts_stream_codec(int stream_type);

// One reassembled PES payload (the elementary stream bytes behind the PES
// header), lent for the call. `pts` is in 90 kHz units, 0 when absent.
using TsPesCallback = void (*)(const uint8_t* payload, size_t size, int stream_type, uint64_t pts, void* user);

class TsParser {
public:
    static constexpr size_t kPacketSize = 188;
    // The largest PES kept; a larger one (no real key frame comes near it)
    // is dropped whole.
    static constexpr size_t kMaxPesSize = 2 * 1024 * 1024;
    // Programs followed from the PAT; further ones are ignored.
    static constexpr size_t kMaxPrograms = 16;
    // A PAT or PMT section is at most 1024 bytes; its length field counts
    // the bytes behind it. A longer one is refused.
    static constexpr size_t kMaxSectionLength = 1021;

    explicit TsParser(TsPesCallback callback = nullptr, void* user = nullptr);
    TsParser(const TsParser&) = delete;
    TsParser& operator=(const TsParser&) = delete;

    void set_callback(TsPesCallback callback, void* user);

    // Any run of transport stream bytes. Packets may be split across calls;
    // after bytes that are no packet, parsing resumes at a sync byte that
    // the next packet's sync byte confirms.
    void feed(const uint8_t* data, size_t size);
    // One packet of kPacketSize bytes starting with the sync byte.
    void parse_packet(const uint8_t* packet);
    // Delivers the PES packets still being assembled (the end of the stream
    // is their only end when they carry no length).
    void flush();
    // Forgets programs, streams and any partial packet, releasing the buffers.
    void reset();

private:
    static constexpr uint16_t kNoPid = 0xFFFF;

    enum Slot : size_t { kVideo = 0, kAudio = 1, kSlots = 2 };

    struct Stream {
        uint16_t pid = kNoPid;
        uint16_t pmt_pid = kNoPid;
        uint8_t type = 0;
        int8_t last_cc = -1;
        bool in_progress = false;
        std::vector<uint8_t> pes;
    };

    // One PSI PID's section being reassembled: a program with many streams
    // has a PMT longer than one packet. Fixed storage: a peer cannot make it
    // allocate.
    struct Section {
        uint16_t pid = kNoPid;
        int8_t last_cc = -1;
        bool active = false;
        uint16_t size = 0;
        std::array<uint8_t, 3 + kMaxSectionLength> bytes {};
    };

    size_t scan(const uint8_t* data, size_t size);
    Section& section_for(uint16_t pid);
    void take_psi(Section& sec, bool start, uint8_t cc, bool discontinuity, const uint8_t* data, size_t size);
    size_t append_section(Section& sec, const uint8_t* data, size_t size);
    void parse_section(const Section& sec);
    void parse_pat(const uint8_t* data, size_t size);
    void parse_pmt(uint16_t pmt_pid, const uint8_t* data, size_t size);
    void take_payload(Stream& s, bool start, const uint8_t* data, size_t size);
    enum class Continuity : uint8_t { Ok, Duplicate, Gap };
    static Continuity check_continuity(int8_t& last_cc, uint8_t cc, bool discontinuity);
    void finish_pes(Stream& s);
    void deliver(const Stream& s, const uint8_t* payload, size_t size, uint64_t pts);
    static void release(Stream& s);
    bool is_pmt_pid(uint16_t pid) const;
    Stream* stream_for(uint16_t pid);

    std::array<uint16_t, kMaxPrograms> pmt_pids_ {};
    size_t program_count_ = 0;
    std::array<Stream, kSlots> streams_ {};
    // The PAT's, then one for each program's PMT.
    std::array<Section, kMaxPrograms + 1> sections_ {};

    // Holds a packet split across runs, plus the byte that confirms the
    // next sync while resynchronising.
    std::array<uint8_t, kPacketSize + 1> partial_ {};
    size_t partial_size_ = 0;
    bool synced_ = true;

    LogRateLimit log_;

    std::mutex callback_lock_;
    TsPesCallback callback_ = nullptr;
    void* user_ = nullptr;
};
