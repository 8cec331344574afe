// The AMF0 reader on arbitrary bytes: every value read, objects walked
// member by member down to their deepest nesting, every text inside the
// input.
#include "rtmp/amf0.h"

#include <cstdlib>

namespace {

const uint8_t* g_begin;
const uint8_t* g_end;

void check_text(std::string_view t)
{
    const auto* p = reinterpret_cast<const uint8_t*>(t.data());
    // An empty text may have a null pointer, so only a non-empty one is held to the input's
    // bounds.
    if (!t.empty() && (p < g_begin || p + t.size() > g_end)) {
        std::abort();
    }
}

void walk(const amf0::Value& v, int depth)
{
    // Top-level values are walked at depth 0, so values nested up to kMaxDepth + 1 levels below
    // them are accepted.
    if (depth > amf0::kMaxDepth + 1) {
        std::abort();
    }
    check_text(v.text);
    if (v.type == amf0::kObject || v.type == amf0::kEcmaArray) {
        amf0::Members m(v);
        std::string_view name;
        amf0::Value member;
        while (m.next(name, member)) {
            check_text(name);
            walk(member, depth + 1);
        }
        // The result is ignored; the lookup runs only for the reads it makes on the object.
        amf0::find_member(v, "code", member);
    } else if (v.type == amf0::kStrictArray) {
        amf0::Reader items(v.items);
        amf0::Value item;
        uint32_t n = 0;
        while (items.next(item)) {
            walk(item, depth + 1);
            ++n;
        }
        // n counts the items really read, so an array with a count of 3 that yields only 2 aborts.
        if (n != v.count) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_begin = data;
    g_end = data + size;
    amf0::Reader r(std::span<const uint8_t>(data, size));
    amf0::Value v;
    while (r.next(v)) {
        walk(v, 0);
    }
    return 0;
}
