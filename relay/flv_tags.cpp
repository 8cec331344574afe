/*
 * Takes the bodies of FLV video, audio and script tags and hands a sink Annex-B video and bare
 * audio frames, with one event each when the video and the audio format become known.
 * Configuration tags are parsed and stored before their event goes out, and script tags may supply
 * codec, rate and channels without one. Parameter sets sit behind a mutex and the AAC
 * configuration behind an atomic index, so both can be read while tags are being handled. A result
 * of -1 means that a body could not be parsed or its configuration not stored; unknown codecs and
 * packet types are passed over with 0.
 */
#include "relay/flv_tags.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "relay/protocol_client.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <optional>
#include <string_view>
#include <strings.h>

namespace {

constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };

// FLV's own codec ids and the codecs they carry.
struct FlvCodec {
    int flv_id;
    int codec;
    // Audio carried as raw frames behind the tag's format byte, at this
    // fixed rate (G.711 in FLV is always 8000 Hz, whatever the rate flags
    // say); 0 for a codec whose stream configuration tells it (AAC).
    int raw_rate = 0;
};
constexpr FlvCodec kFlvVideo[] = { { FLV_VIDEO_AVC, VIDEO_CODEC_H264 }, { FLV_VIDEO_HEVC, VIDEO_CODEC_H265 } };
// A row without a rate gets raw_rate 0, which is what sends audio() on to aac() instead of the raw
// path.
constexpr FlvCodec kFlvAudio[] = {
    { FLV_AUDIO_G711A, AUDIO_CODEC_G711A, 8000 },
    { FLV_AUDIO_G711U, AUDIO_CODEC_G711U, 8000 },
    { FLV_AUDIO_AAC, AUDIO_CODEC_AAC },
};

// The result points into the static table, or is nullptr for an id without a row; callers then
// ignore the tag or the metadata entry rather than fail.
template <size_t N>
const FlvCodec* flv_by_id(const FlvCodec (&table)[N], int flv_id)
{
    const auto* it
        = std::find_if(std::begin(table), std::end(table), [&](const FlvCodec& c) { return c.flv_id == flv_id; });
    return it != std::end(table) ? it : nullptr;
}

// The reverse lookup: script() uses it to find out whether the codec it ended up with is raw audio
// with a fixed rate.
template <size_t N>
const FlvCodec* flv_by_codec(const FlvCodec (&table)[N], int codec)
{
    const auto* it
        = std::find_if(std::begin(table), std::end(table), [&](const FlvCodec& c) { return c.codec == codec; });
    return it != std::end(table) ? it : nullptr;
}

// Big-endian reads whose length the caller has already checked: 01 02 gives 0x0102 = 258. The
// result is unsigned and 32 bits wide, so be32 can shift it by 16 without running into a sign bit.
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Reads a byte range front to back; every read is checked against what is left.
class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> bytes)
        : bytes_(bytes)
    {
    }
    // Hands out a view of the next n bytes without copying. On failure neither the position nor
    // `out` changes.
    bool take(size_t n, std::span<const uint8_t>& out)
    {
        // Comparing with the remainder avoids pos_ + n, which a huge n could wrap. pos_ never
        // passes the size, so the subtraction cannot go below zero.
        if (n > bytes_.size() - pos_) {
            return false;
        }
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool u8(uint32_t& v)
    {
        std::span<const uint8_t> b;
        if (!take(1, b)) {
            return false;
        }
        v = b[0];
        return true;
    }
    bool u16(uint32_t& v)
    {
        std::span<const uint8_t> b;
        if (!take(2, b)) {
            return false;
        }
        v = be16(b.data());
        return true;
    }
    bool u32(uint32_t& v)
    {
        std::span<const uint8_t> b;
        if (!take(4, b)) {
            return false;
        }
        v = be32(b.data());
        return true;
    }
    bool at_end() const { return pos_ == bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Turns the AAC sampling index into Hz: 3 gives 48000, 4 gives 44100. The field has four bits, so
// 13 to 15 can arrive without a row, and they give 44100 as well.
int sample_rate_of_index(unsigned index)
{
    static constexpr int kRates[13] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
        8000, 7350 };
    return index < 13 ? kRates[index] : 44100;
}

// What a script tag said about the stream; applied only when all of it read.
struct MetaFacts {
    std::optional<int> video_codec;
    std::optional<int> audio_codec;
    std::optional<int> sample_rate;
    std::optional<int> channels;
};

// AMF0 value types.
enum : uint32_t {
    kAmfNumber = 0x00,
    kAmfBoolean = 0x01,
    kAmfString = 0x02,
    kAmfObject = 0x03,
    kAmfNull = 0x05,
    kAmfUndefined = 0x06,
    kAmfEcmaArray = 0x08,
    kAmfObjectEnd = 0x09,
    kAmfStrictArray = 0x0A,
    kAmfDate = 0x0B,
    kAmfLongString = 0x0C,
};
// Limits the recursion of value() on nested input: the outermost value has depth 0, depth 8 is
// still read and depth 9 fails the whole tag.
constexpr int kMaxAmfDepth = 8;

// Builds an IEEE 754 double from eight big-endian bytes. Shifting them into an integer first makes
// the result independent of the host's byte order: 40 1C followed by six zero bytes gives 7.0.
double amf_number(std::span<const uint8_t> b)
{
    uint64_t bits = 0;
    for (const uint8_t byte : b) {
        bits = bits << 8 | byte;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The range check comes before the cast because converting an out-of-range double to int is
// undefined. NaN fails the first comparison and gives -1 too; 7.9 is cut to 7.
int int_of(double d)
{
    return d >= 0 && d < 1e9 ? static_cast<int>(d) : -1;
}

// value(), members() and member() call one another for nested data and share the one cursor. After
// a false result the cursor may stand in the middle of a value, so reading must stop there.
class AmfReader {
public:
    explicit AmfReader(std::span<const uint8_t> bytes)
        : in_(bytes)
    {
    }
    bool at_end() const { return in_.at_end(); }

    // One value; the members of objects and ECMA arrays at the top level are
    // looked at, deeper ones only skipped.
    bool value(int depth, MetaFacts& facts)
    {
        uint32_t type;
        if (depth > kMaxAmfDepth || !in_.u8(type)) {
            return false;
        }
        std::span<const uint8_t> b;
        uint32_t n;
        switch (type) {
        case kAmfNumber:
        case kAmfDate:
            // A date is an eight-byte number followed by a two-byte time zone, hence 10.
            return in_.take(type == kAmfDate ? 10 : 8, b);
        case kAmfBoolean:
            return in_.take(1, b);
        case kAmfString:
            return in_.u16(n) && in_.take(n, b);
        case kAmfLongString:
            return in_.u32(n) && in_.take(n, b);
        case kAmfNull:
        case kAmfUndefined:
            return true;
        case kAmfEcmaArray:
            // The announced element count is read only to get past it; the end marker or the end
            // of the bytes decides where the array stops.
            return in_.u32(n) && members(depth, facts);
        case kAmfObject:
            return members(depth, facts);
        case kAmfStrictArray:
            if (!in_.u32(n)) {
                return false;
            }
            // A huge count cannot keep this loop running: each element consumes at least its type
            // byte, so value() fails as soon as the bytes run out.
            for (uint32_t i = 0; i < n; ++i) {
                if (!value(depth + 1, facts)) {
                    return false;
                }
            }
            return true;
        default:
            return false;
        }
    }

private:
    // Name/value pairs up to the end marker (an empty name and type 9). An
    // ECMA array whose end marker is missing ends with the bytes.
    bool members(int depth, MetaFacts& facts)
    {
        for (;;) {
            if (in_.at_end()) {
                return true;
            }
            uint32_t len;
            std::span<const uint8_t> name;
            if (!in_.u16(len) || !in_.take(len, name)) {
                return false;
            }
            // An empty name is accepted only as the first half of the end marker; with any type
            // other than 9 behind it the tag is malformed.
            if (len == 0) {
                uint32_t type;
                if (!in_.u8(type)) {
                    return false;
                }
                if (type == kAmfObjectEnd) {
                    return true;
                }
                return false;
            }
            if (!member(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), depth, facts)) {
                return false;
            }
        }
    }

    bool member(std::string_view name, int depth, MetaFacts& facts)
    {
        // Names match without regard to case. The lengths are compared first because the name is a
        // view into the tag and has no terminating zero.
        const auto is = [name](const char* key) {
            return name.size() == std::strlen(key) && strncasecmp(name.data(), key, name.size()) == 0;
        };
        uint32_t type;
        std::span<const uint8_t> b;
        // Peek at the type by reading it and the fixed-size payload of the
        // two kinds that matter; anything else is skipped as a value.
        Cursor saved = in_;
        // Only a number or boolean directly inside a top-level object is taken here. A codec given
        // as a string, for instance, falls through to the skip below and leaves its fact unset.
        if (depth == 0 && in_.u8(type) && ((type == kAmfNumber && in_.take(8, b)) || (type == kAmfBoolean && in_.take(1, b)))) {
            if (type == kAmfNumber) {
                // A number out of range becomes -1, which matches no codec row and fails the
                // rate's test for v > 0, so it leaves the facts as they were.
                const int v = int_of(amf_number(b));
                if (is("videocodecid")) {
                    if (const FlvCodec* c = flv_by_id(kFlvVideo, v)) {
                        facts.video_codec = c->codec;
                    }
                } else if (is("audiocodecid")) {
                    if (const FlvCodec* c = flv_by_id(kFlvAudio, v)) {
                        facts.audio_codec = c->codec;
                    }
                } else if (is("audiosamplerate") && v > 0) {
                    facts.sample_rate = v;
                }
            } else if (is("stereo")) {
                facts.channels = b[0] != 0 ? 2 : 1;
            }
            return true;
        }
        // The attempt above may have consumed the type byte, and value() needs to read it again.
        in_ = saved;
        return value(depth + 1, facts);
    }

    Cursor in_;
};

} // namespace

// Takes no lock. The acquire load pairs with the release stores in keep_aac_config(), so a reader
// that sees an index also sees the finished bytes behind it. The index is stored plus one, leaving
// 0 to mean that there is no configuration.
std::span<const uint8_t> FlvTags::aac_config() const
{
    const size_t at = aac_config_at_.load(std::memory_order_acquire);
    if (at == 0) {
        return {};
    }
    const AacConfig& config = aac_configs_[at - 1];
    return { config.bytes.data(), config.size };
}

// Publishes a configuration without ever rewriting a filled slot, since a span from aac_config()
// may still point into it. A configuration seen before is found again and takes no new slot; a new
// one fails once all slots are used.
bool FlvTags::keep_aac_config(std::span<const uint8_t> config)
{
    // Anything beyond kMaxAacConfig bytes is cut off before the comparison, so a long
    // configuration still matches its own stored, shortened copy.
    config = config.first(std::min(config.size(), kMaxAacConfig));
    for (size_t i = 0; i < aac_configs_used_; ++i) {
        const AacConfig& kept = aac_configs_[i];
        if (std::equal(config.begin(), config.end(), kept.bytes.begin(), kept.bytes.begin() + kept.size)) {
            aac_config_at_.store(i + 1, std::memory_order_release);
            return true;
        }
    }
    if (aac_configs_used_ == aac_configs_.size()) {
        return false;
    }
    AacConfig& fresh = aac_configs_[aac_configs_used_++];
    std::copy(config.begin(), config.end(), fresh.bytes.begin());
    fresh.size = config.size();
    // This store has to come last: it makes the slot visible, and bytes and size must be complete
    // by then. The count has just been raised, so it already equals the new slot's index plus one.
    aac_config_at_.store(aac_configs_used_, std::memory_order_release);
    return true;
}

// Prepares for a new stream: the emptied slots let keep() accept new parameter sets, and the
// cleared flags let each event go out once more. The number of used AAC slots is not reset,
// because those slots stay occupied.
void FlvTags::reset()
{
    std::lock_guard<std::mutex> guard(lock_);
    sets_ = {};
    // The stored configurations stay: a reader may still hold one.
    aac_config_at_.store(0, std::memory_order_release);
    video_announced_ = false;
    audio_announced_ = false;
}

// The codec and the flag are set before the event, so a sink that asks for the codec during the
// call gets the current one. Later calls still update the codec but raise no event until reset().
void FlvTags::announce_video(int codec)
{
    video_codec_ = codec;
    if (!video_announced_) {
        video_announced_ = true;
        sink_.flv_event(RELAY_EVT_RTMP_VIDEO_INFO);
    }
}

void FlvTags::announce_audio()
{
    if (!audio_announced_) {
        audio_announced_ = true;
        sink_.flv_event(RELAY_EVT_RTMP_AUDIO_INFO);
    }
}

// Stores a unit with a start code in front, so 20 bytes occupy 24. The first unit that fits wins
// its slot until reset(); later, empty or oversized ones are dropped silently.
void FlvTags::keep(Slot slot, std::span<const uint8_t> unit)
{
    std::lock_guard<std::mutex> guard(lock_);
    ParamSet& s = sets_[slot];
    if (s.size == 0 && !unit.empty() && unit.size() + sizeof kStartCode <= s.bytes.size()) {
        std::memcpy(s.bytes.data(), kStartCode, sizeof kStartCode);
        std::memcpy(s.bytes.data() + sizeof kStartCode, unit.data(), unit.size());
        s.size = unit.size() + sizeof kStartCode;
    }
}

// Tells whether every set the codec needs is present; the VPS is required for H.265 only.
bool FlvTags::have(int codec) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return (codec != VIDEO_CODEC_H265 || sets_[kVps].size > 0) && sets_[kSps].size > 0 && sets_[kPps].size > 0;
}

// Copies the sets back to back into `out` and returns the bytes written. A set that does not fit
// is left out whole, never cut, and a smaller one after it may still be copied.
size_t FlvTags::parameter_sets(std::span<uint8_t> out) const
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    // The slots are in the order VPS, SPS, PPS; any codec other than H.265 starts at the SPS.
    for (size_t i = video_codec_ == VIDEO_CODEC_H265 ? kVps : kSps; i < sets_.size(); ++i) {
        const ParamSet& s = sets_[i];
        if (s.size > 0 && s.size <= out.size() - n) {
            std::memcpy(out.data() + n, s.bytes.data(), s.size);
            n += s.size;
        }
    }
    return n;
}

void FlvTags::send_parameter_sets()
{
    std::array<ParamSet, 3> copy;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Working from a copy keeps the lock out of the sink calls: a sink that called
        // parameter_sets() from inside flv_video() would otherwise block on a mutex its own thread
        // holds.
        copy = sets_;
    }
    for (size_t i = video_codec_ == VIDEO_CODEC_H265 ? kVps : kSps; i < copy.size(); ++i) {
        if (copy[i].size > 0) {
            sink_.flv_video(copy[i].bytes.data(), copy[i].size, 0);
        }
    }
}

// Length-prefixed units; each length becomes a start code in place. A length
// past the body ends the walk. A picture whose units all carry plain lengths
// becomes one Annex-B picture and goes out in one call: the relay's queues
// take a picture at a time, and a burst of pictures handed on unit by unit
// overflows them.
void FlvTags::units(std::span<uint8_t> data, uint32_t time_ms)
{
    // The first pass only measures and writes nothing, so both ways of sending below still find
    // the original lengths. Units of 5 and 3 bytes give end = 9, then 16, and leave as one block
    // of 16 bytes.
    size_t end = 0;
    bool whole = true;
    while (data.size() - end >= 4) {
        const uint32_t len = be32(data.data() + end);
        if (len > data.size() - end - 4) {
            break;
        }
        // A zero length, or a unit that already begins with a start code, rules out the single
        // block: replacing its length would put two start codes in a row.
        whole = whole && len > 0 && !(len >= 4 && std::memcmp(data.data() + end + 4, kStartCode, sizeof kStartCode) == 0);
        end += 4 + len;
    }
    if (whole) {
        for (size_t at = 0; at < end;) {
            // The length must be read before the start code overwrites it, since it also leads to
            // the next unit. Both are four bytes long, so no data has to move.
            const uint32_t len = be32(data.data() + at);
            std::memcpy(data.data() + at, kStartCode, sizeof kStartCode);
            at += 4 + len;
        }
        if (end > 0) {
            sink_.flv_video(data.data(), end, time_ms);
        }
        return;
    }
    size_t pos = 0;
    while (data.size() - pos >= 4) {
        uint8_t* head = data.data() + pos;
        const uint32_t len = be32(head);
        if (len > data.size() - pos - 4) {
            break;
        }
        // Such a unit brings its own start code, so it goes out from behind the length field with
        // `len` bytes; the other branch reuses the length field and sends four more.
        if (len >= 4 && std::memcmp(head + 4, kStartCode, sizeof kStartCode) == 0) {
            // A start code with nothing behind it is no unit: the sink may
            // read the unit's header byte.
            if (len > sizeof kStartCode) {
                sink_.flv_video(head + 4, len, time_ms);
            }
        } else if (len > 0) {
            std::memcpy(head, kStartCode, sizeof kStartCode);
            sink_.flv_video(head, len + 4, time_ms);
        }
        pos += 4 + len;
    }
}

// AVCDecoderConfigurationRecord: the first SPS and PPS are kept.
int FlvTags::avc_config(std::span<const uint8_t> record)
{
    Cursor in(record);
    std::span<const uint8_t> skip;
    uint32_t count;
    if (!in.take(5, skip) || !in.u8(count)) {
        return -1;
    }
    // The order follows the record: the PPS count stands behind the last SPS, so it can be read
    // only after all of those have been consumed.
    for (const Slot slot : { kSps, kPps }) {
        if (slot == kPps && !in.u8(count)) {
            return -1;
        }
        for (uint32_t i = 0; i < (count & 0x1F); ++i) {
            uint32_t len;
            std::span<const uint8_t> unit;
            if (!in.u16(len) || !in.take(len, unit)) {
                return -1;
            }
            keep(slot, unit);
        }
    }
    return 0;
}

// HEVCDecoderConfigurationRecord: arrays of VPS, SPS, PPS and others.
int FlvTags::hevc_config(std::span<const uint8_t> record)
{
    Cursor in(record);
    std::span<const uint8_t> skip;
    uint32_t arrays;
    if (!in.take(22, skip) || !in.u8(arrays)) {
        return -1;
    }
    for (uint32_t a = 0; a < arrays; ++a) {
        uint32_t type;
        uint32_t count;
        if (!in.u8(type) || !in.u16(count)) {
            return -1;
        }
        // The top bit says whether the array is complete; the type is below.
        type &= 0x3F;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t len;
            std::span<const uint8_t> unit;
            if (!in.u16(len) || !in.take(len, unit)) {
                return -1;
            }
            if (type >= 32 && type <= 34) {
                // NAL unit types 32, 33 and 34 are VPS, SPS and PPS and map to slots 0, 1 and 2.
                // Units of other types are still read, to reach the next array.
                keep(static_cast<Slot>(type - 32), unit);
            }
        }
    }
    return 0;
}

// Chooses between the two header layouts by the top bit of the first byte. `body` must be
// writable, because units() replaces lengths in place.
int FlvTags::video(std::span<uint8_t> body, uint32_t time_ms)
{
    if (body.empty()) {
        return 0;
    }
    if ((body[0] & 0x80) != 0) {
        // Extended header: packet type in the low bits, then a FourCC.
        if (body.size() < 5 || std::memcmp(body.data() + 1, "hvc1", 4) != 0) {
            return 0;
        }
        // One header byte and the FourCC make 5, where the data of types 0 and 3 begins; type 1
        // has three bytes of composition time in between, hence 8. Type 3 is then handled as type
        // 1.
        const size_t type = body[0] & 0x0F;
        // Coded frames carry a composition time first; the "X" kind does not.
        return hevc(body, type == 3 ? 1 : type, type == 1 ? 8 : 5, time_ms);
    }
    switch (body[0] & 0x0F) {
    case FLV_VIDEO_AVC:
        return avc(body, time_ms);
    case FLV_VIDEO_HEVC:
        // In the older layout the packet type is byte 1 and bytes 2 to 4 hold the composition
        // time, so the data starts at 5 for each type.
        return body.size() < 2 ? 0 : hevc(body, body[1], 5, time_ms);
    default:
        return 0;
    }
}

int FlvTags::avc(std::span<uint8_t> body, uint32_t time_ms)
{
    const int type = body.size() > 1 ? body[1] : -1;
    if (type == 0) {
        if (body.size() <= 14) {
            LOG_LIMITED(LL_WARN, "%s, dataLen=%d\r\n", "rtmp_h264_rx", static_cast<int>(body.size()));
            return 0;
        }
        if (avc_config(body.subspan(5)) < 0) {
            return -1;
        }
        announce_video(VIDEO_CODEC_H264);
        if (have(VIDEO_CODEC_H264)) {
            // Sent for each configuration tag, after the event, so that the sink has the sets
            // before the pictures that follow.
            send_parameter_sets();
        }
        return 0;
    }
    if (type == 1) {
        // Five header bytes and a four-byte length make 9, so a body of that size has no room for
        // any unit data.
        if (body.size() <= 9) {
            LOG_LIMITED(LL_WARN, "%s, dataLen=%d\r\n", "rtmp_h264_rx", static_cast<int>(body.size()));
            return 0;
        }
        video_codec_ = VIDEO_CODEC_H264;
        units(body.subspan(5), time_ms);
        return 0;
    }
    LOG_LIMITED(LL_WARN, "%s, tag type [%02x]!!!\r\n", "rtmp_h264_rx", type & 0xFF);
    return 0;
}

int FlvTags::hevc(std::span<uint8_t> body, size_t packet_type, size_t units_at, uint32_t time_ms)
{
    if (packet_type == 0) {
        if (body.size() < 32) {
            LOG_LIMITED(LL_WARN, "%s, dataLen=%d\r\n", "rtmp_h265_rx", static_cast<int>(body.size()));
            return 0;
        }
        if (hevc_config(body.subspan(5)) < 0) {
            return -1;
        }
        announce_video(VIDEO_CODEC_H265);
        if (have(VIDEO_CODEC_H265)) {
            send_parameter_sets();
        }
        return 0;
    }
    if (packet_type == 1) {
        // The same minimum as for H.264, but counted from where the units start: 9 bytes with an
        // offset of 5, 12 with an offset of 8.
        if (body.size() <= units_at + 4) {
            LOG_LIMITED(LL_WARN, "%s, dataLen=%d\r\n", "rtmp_h265_rx", static_cast<int>(body.size()));
            return 0;
        }
        video_codec_ = VIDEO_CODEC_H265;
        units(body.subspan(units_at), time_ms);
        return 0;
    }
    LOG_LIMITED(LL_WARN, "%s, tag type [%02x]!!!\r\n", "rtmp_h265_rx", static_cast<int>(packet_type & 0xFF));
    return 0;
}

int FlvTags::audio(std::span<const uint8_t> body, uint32_t time_ms)
{
    if (body.empty()) {
        return 0;
    }
    const FlvCodec* c = flv_by_id(kFlvAudio, body[0] >> 4);
    if (c == nullptr) {
        return 0;
    }
    audio_codec_ = c->codec;
    if (c->raw_rate == 0) {
        return aac(body, time_ms);
    }
    // Rate and channels are taken from the tag only while the audio is unannounced; once a script
    // tag has announced it, the values set there stay.
    if (!audio_announced_) {
        sample_rate_ = c->raw_rate;
        channels_ = (body[0] & 1) != 0 ? 2 : 1;
        announce_audio();
    }
    if (body.size() > 1) {
        sink_.flv_audio(body.data() + 1, body.size() - 1, time_ms);
    }
    return 0;
}

int FlvTags::aac(std::span<const uint8_t> body, uint32_t time_ms)
{
    if (body.size() < 4) {
        return -1;
    }
    if (body[1] == 1) {
        // Frames go out as they came, without a header of their own; what a decoder needs to know
        // about them is in aac_config().
        sink_.flv_audio(body.data() + 2, body.size() - 2, time_ms);
        return 0;
    }
    if (body[1] != 0) {
        return 0;
    }
    LOG_LIMITED(LL_DEBUG, "%s, len[%u] data[%02X %02X %02X %02X]\r\n", "rtmp_aac_rx", static_cast<unsigned>(body.size()),
        body[0], body[1], body[2], body[3]);
    // Storing comes before the announcement, so aac_config() already returns the new bytes when
    // the event arrives.
    if (!keep_aac_config(body.subspan(2))) {
        return -1;
    }
    // The channel field is bits 3 to 6 of the second configuration byte; the sampling index
    // straddles both bytes. For 12 10 the index is 2 << 1 | 0 = 4, so 44100 Hz, and the channels
    // are 2.
    const unsigned configured = (body[3] >> 3) & 0x0F;
    // A configuration of 0 leaves the layout to a program element: the FLV
    // header's mono/stereo bit is all there is then.
    channels_ = configured != 0 ? static_cast<int>(configured) : ((body[0] & 1) != 0 ? 2 : 1);
    sample_rate_ = sample_rate_of_index(static_cast<unsigned>((body[2] & 7) << 1 | body[3] >> 7));
    announce_audio();
    return 0;
}

int FlvTags::script(std::span<const uint8_t> body)
{
    AmfReader in(body);
    MetaFacts facts;
    // A script tag is a run of values, typically a name string and then an object or array. Facts
    // are gathered over all of them and applied only after the last one has been read.
    while (!in.at_end()) {
        if (!in.value(0, facts)) {
            LOG_LIMITED(LL_ERROR, "%s, error decoding invoke packet\r\n", "rtmp_metadata_rx");
            return -1;
        }
    }
    if (facts.video_codec) {
        video_codec_ = *facts.video_codec;
    }
    if (facts.audio_codec) {
        audio_codec_ = *facts.audio_codec;
        // Raw audio runs at its fixed rate whatever the metadata says, and
        // mono unless the metadata says stereo; the AAC defaults would make
        // the relay resample a stream it could pass through.
        if (const FlvCodec* c = flv_by_codec(kFlvAudio, audio_codec_); c && c->raw_rate != 0) {
            facts.sample_rate = c->raw_rate;
            facts.channels = facts.channels.value_or(1);
        }
    }
    if (facts.sample_rate) {
        sample_rate_ = *facts.sample_rate;
    }
    if (facts.channels) {
        channels_ = *facts.channels;
    }
    // Announced last, when codec, rate and channels are all in place. If a media tag was faster,
    // the fields change here without a second event.
    if (video_codec_ != 0 && !video_announced_) {
        announce_video(video_codec_);
    }
    if (audio_codec_ != 0 && !audio_announced_) {
        announce_audio();
    }
    return 0;
}
