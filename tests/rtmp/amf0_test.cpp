// AMF0: what the writer writes, the reader reads back; malformed bodies are
// refused without reading past them, nesting is bounded.

#include "rtmp/amf0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Amf0Test, WrittenValuesReadBack)
{
    std::vector<uint8_t> body;
    amf0::Writer w(body);
    w.string("_result");
    w.number(2.5);
    w.null();
    w.object_begin();
    w.key("code");
    w.string("NetStream.Play.Start");
    w.key("nested");
    w.object_begin();
    w.key("n");
    w.number(-1);
    w.object_end();
    w.key("flag");
    w.boolean(true);
    w.object_end();

    amf0::Reader r(body);
    amf0::Value v;
    ASSERT_TRUE(r.next(v));
    EXPECT_EQ(v.text, "_result");
    ASSERT_TRUE(r.next(v));
    EXPECT_EQ(v.number, 2.5);
    ASSERT_TRUE(r.next(v));
    EXPECT_EQ(v.type, amf0::kNull);
    amf0::Value obj;
    ASSERT_TRUE(r.next(obj));
    EXPECT_EQ(obj.type, amf0::kObject);
    EXPECT_TRUE(r.at_end());
    amf0::Value code;
    ASSERT_TRUE(amf0::find_member(obj, "code", code));
    EXPECT_EQ(code.text, "NetStream.Play.Start");
    amf0::Value flag;
    ASSERT_TRUE(amf0::find_member(obj, "flag", flag));
    EXPECT_TRUE(flag.boolean);
    amf0::Value nested;
    ASSERT_TRUE(amf0::find_member(obj, "nested", nested));
    amf0::Value n;
    ASSERT_TRUE(amf0::find_member(nested, "n", n));
    EXPECT_EQ(n.number, -1);
    EXPECT_FALSE(amf0::find_member(obj, "absent", n));
}

TEST(Amf0Test, MalformedBodiesAreRefused)
{
    std::vector<uint8_t> deep;
    for (int i = 0; i <= amf0::kMaxDepth + 1; ++i) {
        deep.insert(deep.end(), { amf0::kObject, 0, 1, 'a' });
    }
    deep.push_back(amf0::kNull);
    const std::vector<std::vector<uint8_t>> cases = {
        { amf0::kNumber, 1, 2, 3 },                     // short number
        { amf0::kString, 0, 9, 'a', 'b' },              // string past the end
        { amf0::kLongString, 0xFF, 0xFF, 0xFF, 0xFF },  // long string past the end
        { amf0::kObject, 0, 1, 'a', amf0::kNull },      // object without its end
        { amf0::kStrictArray, 0xFF, 0xFF, 0xFF, 0xFF, amf0::kNull }, // more items than bytes
        { 0x11 },                                       // AMF3 switch: not read here
        deep,
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        amf0::Reader r(cases[i]);
        amf0::Value v;
        EXPECT_FALSE(r.next(v));
        EXPECT_TRUE(r.failed());
    }
}

} // namespace
