#pragma once
// AMF0, the value encoding of RTMP commands and script data: a writer that
// appends values to a message body, and a reader that walks a body without
// copying it. The reader checks every length against the bytes it has and
// nests objects and arrays only a few levels deep, so any input is read in
// bounded time and stack.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace amf0 {

enum Type : uint8_t {
    kNumber = 0x00,
    kBoolean = 0x01,
    kString = 0x02,
    kObject = 0x03,
    kNull = 0x05,
    kUndefined = 0x06,
    kEcmaArray = 0x08,
    kObjectEnd = 0x09,
    kStrictArray = 0x0A,
    kDate = 0x0B,
    kLongString = 0x0C,
};

// Objects and arrays inside each other deeper than this are refused.
constexpr int kMaxDepth = 8;

// Appends values to `out`.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out)
        : out_(out)
    {
    }
    void number(double v);
    void boolean(bool v);
    // A string of up to 65535 bytes (longer ones are cut there).
    void string(std::string_view v);
    void null();
    void object_begin();
    // A member name inside an object; its value follows.
    void key(std::string_view name);
    void object_end();

private:
    void u16(size_t v);
    std::vector<uint8_t>& out_;
};

// One value as read. Texts and members point into the body read.
struct Value {
    Type type = kUndefined;
    double number = 0;
    bool boolean = false;
    std::string_view text;          // kString, kLongString
    std::span<const uint8_t> members; // kObject, kEcmaArray: name/value pairs up to the end marker
    std::span<const uint8_t> items;   // kStrictArray: the values
    uint32_t count = 0;               // kStrictArray: how many values
};

// Reads values one after the other.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes)
        : in_(bytes)
    {
    }
    // The next value; false at the end or when it is malformed (the reader
    // stays failed then).
    bool next(Value& v);
    bool at_end() const { return pos_ == in_.size(); }
    bool failed() const { return failed_; }

private:
    friend class Members;
    bool value(Value& v, int depth);
    bool skip_members(int depth, bool& ended);
    bool u8(uint8_t& v);
    bool u16(size_t& v);
    bool u32(uint32_t& v);
    bool take(size_t n, std::span<const uint8_t>& out);

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// The members of an object or ECMA array value, name by name.
class Members {
public:
    explicit Members(const Value& object)
        : in_(object.members)
    {
    }
    // The next member; false after the last or when malformed.
    bool next(std::string_view& name, Value& v);

private:
    Reader in_;
};

// A member of `object` by its name (compared exactly); false when absent.
bool find_member(const Value& object, std::string_view name, Value& out);

} // namespace amf0
