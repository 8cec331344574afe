// AMF0 values written and read; see amf0.h.
#include "rtmp/amf0.h"

#include <bit>
#include <cstring>

namespace amf0 {

// Turns values into AMF0 bytes and back. The writer appends type bytes, big-endian numbers and
// length-prefixed text to the caller's vector and keeps no nesting state, so the caller must pair
// object_begin() with object_end() and follow each key with one value. The reader moves a position
// forward over a borrowed span; value() and skip_members() recurse through objects and arrays to
// check them whole, then hand them out as subspans. Members and find_member() decode such a
// subspan again on demand, so the input bytes must outlive the values read from them.
void Writer::u16(size_t v)
{
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
}

// The bits of the double go out from the top byte down: 1.0 is 0x3FF0000000000000, so 00, 3F, F0
// and six zero bytes are appended.
void Writer::number(double v)
{
    out_.push_back(kNumber);
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8) {
        out_.push_back(static_cast<uint8_t>(bits >> shift));
    }
}

void Writer::boolean(bool v)
{
    out_.push_back(kBoolean);
    out_.push_back(v ? 1 : 0);
}

// After its type byte a string is laid out like a member name, so key() does the length and the
// cut.
void Writer::string(std::string_view v)
{
    out_.push_back(kString);
    key(v);
}

void Writer::null()
{
    out_.push_back(kNull);
}

void Writer::object_begin()
{
    out_.push_back(kObject);
}

void Writer::key(std::string_view name)
{
    // The length field has 16 bits; cutting first keeps the written length and the bytes in step.
    // 70000 bytes go out as FF FF and the first 65535.
    const size_t n = name.size() > 0xFFFF ? 0xFFFF : name.size();
    u16(n);
    out_.insert(out_.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
}

void Writer::object_end()
{
    u16(0);
    out_.push_back(kObjectEnd);
}

bool Reader::u8(uint8_t& v)
{
    if (pos_ >= in_.size()) {
        return false;
    }
    v = in_[pos_++];
    return true;
}

bool Reader::u16(size_t& v)
{
    // pos_ never passes in_.size(), so the subtraction cannot wrap. On short input nothing is
    // consumed and v stays as it was.
    if (in_.size() - pos_ < 2) {
        return false;
    }
    v = static_cast<size_t>(in_[pos_]) << 8 | in_[pos_ + 1];
    pos_ += 2;
    return true;
}

bool Reader::u32(uint32_t& v)
{
    if (in_.size() - pos_ < 4) {
        return false;
    }
    v = static_cast<uint32_t>(in_[pos_]) << 24 | static_cast<uint32_t>(in_[pos_ + 1]) << 16
        | static_cast<uint32_t>(in_[pos_ + 2]) << 8 | in_[pos_ + 3];
    pos_ += 4;
    return true;
}

bool Reader::take(size_t n, std::span<const uint8_t>& out)
{
    // Comparing n with the bytes left, rather than adding it to pos_, keeps a huge length from
    // overflowing. Zero succeeds with an empty span.
    if (in_.size() - pos_ < n) {
        return false;
    }
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool Reader::next(Value& v)
{
    if (failed_ || at_end()) {
        return false;
    }
    if (!value(v, 0)) {
        // Failure is sticky because pos_ may now stand inside the bad value, where payload would
        // be taken for type bytes.
        failed_ = true;
        return false;
    }
    return true;
}

// Name/value pairs up to the end marker (a zero-length name and kObjectEnd).
// `ended` tells whether the marker was there: an ECMA array may also end
// with the body.
bool Reader::skip_members(int depth, bool& ended)
{
    ended = false;
    while (!at_end()) {
        size_t len = 0;
        std::span<const uint8_t> name;
        if (!u16(len) || !take(len, name)) {
            return false;
        }
        // An empty name alone is an ordinary member; only kObjectEnd right after it ends the list.
        // The byte is peeked at, since otherwise value() must still read it as a type.
        if (len == 0 && pos_ < in_.size() && in_[pos_] == kObjectEnd) {
            ++pos_;
            ended = true;
            return true;
        }
        Value member;
        if (!value(member, depth + 1)) {
            return false;
        }
    }
    return true;
}

bool Reader::value(Value& v, int depth)
{
    uint8_t type = 0;
    // The outermost value has depth 0, so depths 0 to 8 pass and 9 is refused.
    if (depth > kMaxDepth || !u8(type)) {
        return false;
    }
    v = Value {};
    v.type = static_cast<Type>(type);
    std::span<const uint8_t> b;
    switch (type) {
    case kNumber:
    case kDate: {
        // A date has two bytes after its double. They are taken so that the next value starts in
        // the right place, but not kept.
        if (!take(type == kDate ? 10 : 8, b)) {
            return false;
        }
        uint64_t bits = 0;
        for (size_t i = 0; i < 8; ++i) {
            bits = bits << 8 | b[i];
        }
        v.number = std::bit_cast<double>(bits);
        return true;
    }
    case kBoolean:
        if (!take(1, b)) {
            return false;
        }
        v.boolean = b[0] != 0;
        return true;
    case kString:
    case kLongString: {
        uint32_t len = 0;
        size_t short_len = 0;
        if (type == kString ? !u16(short_len) : !u32(len)) {
            return false;
        }
        if (type == kString) {
            len = static_cast<uint32_t>(short_len);
        }
        if (!take(len, b)) {
            return false;
        }
        v.text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    }
    case kNull:
    case kUndefined:
        return true;
    case kEcmaArray:
    case kObject: {
        uint32_t count = 0;
        if (type == kEcmaArray && !u32(count)) {
            return false;
        }
        const size_t from = pos_;
        bool ended = false;
        // An object needs its end marker. The count of an ECMA array is read only to get past it;
        // the marker or the end of the input decides.
        if (!skip_members(depth, ended) || (!ended && type == kObject)) {
            return false;
        }
        v.members = in_.subspan(from, pos_ - from);
        return true;
    }
    case kStrictArray: {
        uint32_t count = 0;
        if (!u32(count)) {
            return false;
        }
        const size_t from = pos_;
        // Every value takes at least one byte: a count beyond the bytes
        // left cannot be met, and the loop stays bounded by the input.
        if (count > in_.size() - pos_) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            Value item;
            if (!value(item, depth + 1)) {
                return false;
            }
        }
        v.items = in_.subspan(from, pos_ - from);
        v.count = count;
        return true;
    }
    default:
        // References, XML, typed objects and the AMF3 switch are not used by
        // the commands and metadata read here.
        return false;
    }
}

bool Members::next(std::string_view& name, Value& v)
{
    Reader& r = in_;
    if (r.failed_ || r.at_end()) {
        return false;
    }
    size_t len = 0;
    std::span<const uint8_t> b;
    if (!r.u16(len) || !r.take(len, b)) {
        r.failed_ = true;
        return false;
    }
    if (len == 0 && r.pos_ < r.in_.size() && r.in_[r.pos_] == kObjectEnd) {
        // Jumping to the end makes later calls return false through at_end() without marking a
        // failure.
        r.pos_ = r.in_.size();
        return false;
    }
    name = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    // The members were checked as a whole when the object was read; depth
    // restarts for each member but stays bounded by that check.
    if (!r.value(v, 1)) {
        r.failed_ = true;
        return false;
    }
    return true;
}

bool find_member(const Value& object, std::string_view name, Value& out)
{
    Members m(object);
    std::string_view n;
    Value v;
    // The first match wins when a name repeats, and a malformed member ends the search as if the
    // name were absent.
    while (m.next(n, v)) {
        if (n == name) {
            out = v;
            return true;
        }
    }
    return false;
}

} // namespace amf0
