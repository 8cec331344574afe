// The XML reader as the configuration reader uses it: parse a buffer in
// place, look elements up, free the tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/xml.h"
#include "base/log.h"
#include "support/test_util.h"

namespace {

// Lets a unique_ptr own a whole tree: deleting the root through xml_node_del takes the nodes below
// it along.
struct TreeDeleter {
    void operator()(XmlNode* n) const { xml_node_del(n); }
};
using Tree = std::unique_ptr<XmlNode, TreeDeleter>;

// A document copied into a writable, zero-terminated buffer that outlives
// the tree parsed from it.
struct Doc {
    explicit Doc(const std::string& text)
        : buf(text.begin(), text.end())
    {
        // The zero has to go in before the parse. A push_back afterwards could move the buffer and
        // leave the names and texts of the tree dangling. The length handed to the parser does not
        // count it.
        buf.push_back('\0');
        root.reset(xxx_hxml_parse(buf.data(), static_cast<int>(text.size())));
    }
    bool in_buffer(const char* p) const { return p >= buf.data() && p < buf.data() + buf.size(); }

    // Must stay declared before root. Members are destroyed in reverse order, so the tree goes
    // while the buffer its strings point into still exists.
    std::vector<char> buf;
    Tree root;
};

std::string text_of(const XmlNode* n) { return n && n->text ? std::string(n->text, n->text_len) : "<none>"; }

// Follows the sibling links of the direct children; deeper levels are not counted.
int count_children(const XmlNode* n)
{
    int c = 0;
    for (const XmlNode* k = n->first_child; k; k = k->next) {
        ++c;
    }
    return c;
}

int count_attrs(const XmlNode* n)
{
    int c = 0;
    for (const XmlNode* a = n->first_attr; a; a = a->next) {
        ++c;
    }
    return c;
}

// Builds depth elements inside each other, the text in the innermost: nested(2, true) gives
// "<e><e>deep</e></e>".
std::string nested(int depth, bool with_text = false)
{
    std::string s;
    for (int i = 0; i < depth; ++i) {
        s += "<e>";
    }
    if (with_text) {
        s += "deep";
    }
    for (int i = 0; i < depth; ++i) {
        s += "</e>";
    }
    return s;
}

// ok tells whether the parser returns a tree; what the tree holds is left to other tests.
struct AcceptCase {
    const char* doc;
    bool ok;
};

TEST(XmlParse, AcceptsWellFormedAndRejectsTheRest)
{
    // Several rows follow from two rules. Start and end tags are compared without regard to case,
    // so "<A>" may close with "</a>". Reading stops once the root is closed, so a second root or
    // garbage behind it does no harm, while anything but blanks, a prolog or comments in front of
    // it is refused.
    const AcceptCase cases[] = {
        { "<a><b>1</b></a>", true },
        { "<a> x </a>", true },
        { "<A><b/></a>", true },
        { "  \r\n\t<a/>  ", true },
        { "<a/><b/>", true },
        { "<?xml version=\"1.0\"?><!-- note --><a/>", true },
        { "<?xml version=\"1.0\"?>\n<!-- one -->\n<!-- two -->\n<a><!-- in --><b>1</b><!-- x --></a>", true },
        { "<a><![CDATA[x]]></a>", true },
        { "<a><![CDATA[]]></a>", true },
        { "<a>1</a>trailing garbage <<<", true },
        { "<a ></a >", true },
        { "< a></a>", true },
        { "<a></ a>", true },
        { "<a><b/><c></c><d>t</d></a>", true },
        { "<a>x &amp; y</a>", true },
        { "\xEF\xBB\xBF<a/>", true }, // byte-order mark
        { "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a/>", true },
        { " \xEF\xBB\xBF<a/>", false }, // only as the very first bytes
        { "\xEF\xBB\xBF\xEF\xBB\xBF<a/>", false },
        { "<a><b>1</c></a>", false }, // end tag mismatch
        { "<a>t<b/></a>", false }, // text must end at an end tag
        { "<a><b/>t</a>", false }, // text after a child
        { "<a>t</a>", true },
        { "<a><![CDATA[x]></a>", false },
        { "<a><![CDATA[x</a>", false },
        { "<a><b>", false }, // unterminated
        { "<a>", false },
        { "<a", false },
        { "<a b=\"1\"", false },
        { "<a b=\"1>", false },
        { "<a b=1", false },
        { "<a b", false },
        { "<a>text", false },
        { "<a>text<", false },
        { "<a></a", false },
        { "<a></a x", false },
        { "<a></a x>", false },
        { "</a>", false },
        { "text", false },
        { "<?xml version=\"1.0\"", false },
        { "<?xml ?><?xml ?><a/>", false }, // one prolog only: the second is an element
        { "<!-- never closed <a/>", false },
        { "<a><!-- never closed</a>", false },
        { "<!DOCTYPE a><a/>", false },
        { "", false }, // no element: no tree
        { "   \n ", false },
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        EXPECT_EQ(d.root != nullptr, c.ok) << c.doc;
    }
}

TEST(XmlParse, BuildsTheTreeInPlace)
{
    Doc d("<a><b>1</b><c k=\"v\">two</c><d/></a>");
    ASSERT_TRUE(d.root);
    const XmlNode* a = d.root.get();
    EXPECT_STREQ(a->name, "a");
    EXPECT_EQ(a->kind, XML_NODE_ELEMENT);
    EXPECT_EQ(a->parent, nullptr);
    // An element has either children or a text, so a parent such as this one has a null text.
    EXPECT_EQ(a->text, nullptr);
    // Set however an element was closed: by its end tag, as for a and b, or by "/>", as for d
    // below.
    EXPECT_TRUE(a->finished);
    ASSERT_EQ(count_children(a), 3);

    const XmlNode* b = a->first_child;
    EXPECT_STREQ(b->name, "b");
    EXPECT_STREQ(b->text, "1");
    EXPECT_EQ(b->text_len, 1);
    EXPECT_EQ(b->parent, a);
    EXPECT_EQ(b->prev, nullptr);
    EXPECT_TRUE(b->finished);

    const XmlNode* c = b->next;
    EXPECT_EQ(c->prev, b);
    EXPECT_EQ(text_of(c), "two");
    ASSERT_NE(c->first_attr, nullptr);
    EXPECT_EQ(c->first_attr, c->last_attr);
    EXPECT_EQ(c->first_attr->kind, XML_NODE_ATTRIBUTE);
    EXPECT_STREQ(c->first_attr->name, "k");
    EXPECT_STREQ(c->first_attr->text, "v");
    EXPECT_EQ(c->first_attr->text_len, 1);
    // An attribute has no link back to its element: its parent is null even though it hangs in c's
    // list.
    EXPECT_EQ(c->first_attr->parent, nullptr);

    const XmlNode* dn = a->last_child;
    EXPECT_STREQ(dn->name, "d");
    EXPECT_EQ(dn->prev, c);
    EXPECT_EQ(dn->next, nullptr);
    EXPECT_EQ(dn->text, nullptr);
    EXPECT_TRUE(dn->finished);

    // Nothing copied: every string points into the caller's buffer, which
    // now holds zero bytes where names and texts end.
    for (const char* p : std::initializer_list<const char*> { a->name, b->name, b->text, c->text, c->first_attr->name, c->first_attr->text, dn->name }) {
        EXPECT_TRUE(d.in_buffer(p));
    }
    // Zero means the text belongs to the caller's buffer and the node must not free it.
    // FreesDeepTreesAndOwnedTexts shows the other case.
    EXPECT_EQ(a->owned, 0);
    EXPECT_EQ(d.buf[2], '\0'); // was the '>' after "<a"
}

struct TextCase {
    const char* doc;
    const char* text; // nullptr: no text
};

TEST(XmlParse, ElementText)
{
    // Blanks alone leave the text null, while an empty CDATA section gives a text of length 0.
    // Callers that test for null therefore see the two differently.
    const TextCase cases[] = {
        { "<a> x </a>", "x " }, // leading blanks skipped, trailing kept
        { "<a>\n\tmulti word\r\n</a>", "multi word\r\n" },
        { "<a><![CDATA[x]]></a>", "x" },
        { "<a><![CDATA[ a&b > c ]]></a>", " a&b > c " },
        { "<a><![CDATA[]]></a>", "" },
        { "<a>   </a>", nullptr },
        { "<a></a>", nullptr },
        { "<a/>", nullptr },
        { "<a>x]]></a>", "x]]>" },
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.root) << c.doc;
        if (!c.text) {
            // Null has to be dealt with first, since building a std::string from a null pointer is
            // undefined.
            EXPECT_EQ(d.root->text, nullptr) << c.doc;
            continue;
        }
        ASSERT_NE(d.root->text, nullptr) << c.doc;
        EXPECT_EQ(std::string(d.root->text), c.text) << c.doc;
        // The length and the terminating zero must agree. strlen can serve as the measure because
        // no expected text contains a zero byte.
        EXPECT_EQ(d.root->text_len, static_cast<int>(std::strlen(c.text))) << c.doc;
    }
}

// nullptr: the document is refused.
struct RefCase {
    const char* doc;
    const char* text;
};

TEST(XmlParse, CharacterReferences)
{
    // Names and the hex marker are case-sensitive, so "&AMP;" and "&#X41;" stay as written.
    // Numbers become UTF-8: &#xE9; gives the two bytes c3 a9. A decoded text is shorter than its
    // source, so it fits in place. Zero, surrogates and values above 10FFFF refuse the whole
    // document, and the 20-digit number must not wrap round to a valid one.
    const RefCase cases[] = {
        { "<a>p&amp;ss</a>", "p&ss" },
        { "<a>&lt;&gt;&amp;&quot;&apos;</a>", "<>&\"'" },
        { "<a>&#65;&#x42;&#0067;</a>", "ABC" },
        { "<a>&#xE9;&#8364;&#x1F600;&#x10FFFF;</a>", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF" },
        { "<a>&amp;lt;</a>", "&lt;" }, // decoded once
        { "<a>&#10;line&#9;</a>", "\nline\t" },
        // Not a well-formed reference: the ampersand stays what it was.
        { "<a>rtsp://cam/?a=1&b=2</a>", "rtsp://cam/?a=1&b=2" },
        { "<a>&amp &AMP; &nbsp; &#; &#x; &#12a; &#X41; & ;</a>", "&amp &AMP; &nbsp; &#; &#x; &#12a; &#X41; & ;" },
        { "<a>x&</a>", "x&" },
        { "<a><![CDATA[&amp;&#0;]]></a>", "&amp;&#0;" }, // CDATA is taken as it is
        // Code points no text may hold.
        { "<a>&#0;</a>", nullptr },
        { "<a>&#x0000;</a>", nullptr },
        { "<a>&#x110000;</a>", nullptr },
        { "<a>&#xD800;</a>", nullptr },
        { "<a>ok&#99999999999999999999;</a>", nullptr },
        { "<a k=\"&#0;\"/>", nullptr },
        { "<a k=&#0;/>", nullptr },
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        if (!c.text) {
            EXPECT_FALSE(d.root) << c.doc;
            continue;
        }
        ASSERT_TRUE(d.root) << c.doc;
        ASSERT_NE(d.root->text, nullptr) << c.doc;
        EXPECT_EQ(std::string(d.root->text), c.text) << c.doc;
        EXPECT_EQ(d.root->text_len, static_cast<int>(std::strlen(c.text))) << c.doc;
    }

    // Values are cut out before they are decoded: the quote from &quot; does not end q, which
    // becomes the four characters x, ", y and <. The unquoted u is decoded the same way and ends
    // at the real '>'.
    Doc d("<a q=\"x&quot;y&#x3C;\" u=&lt;&amp;>t</a>");
    ASSERT_TRUE(d.root);
    const XmlNode* q = d.root->first_attr;
    ASSERT_TRUE(q && q->next);
    EXPECT_STREQ(q->text, "x\"y<");
    EXPECT_EQ(q->text_len, 4);
    EXPECT_STREQ(q->next->text, "<&");
    EXPECT_EQ(text_of(d.root.get()), "t");
}

// Lines and columns count from 1, and columns start again after each newline.
struct PositionCase {
    const char* doc;
    int line, column;
};

TEST(XmlParse, ReportsWhereTheDocumentFails)
{
    const PositionCase cases[] = {
        { "<a>\n  <b>1</c>\n</a>", 2, 9 }, // at the end tag's name
        { "<config>\r\n  <pusher></config>", 2, 13 },
        { "<a>\n<b>", 2, 4 }, // ran out
        { "", 1, 1 },
        { "<a\nk=\"1\">\n<b>x</b>\n<c>&#0;</c></a>", 4, 4 }, // lines cut out of the buffer still count
        { "<a\n k=\"&#x110000;\"/>", 2, 5 },
        { "\xEF\xBB\xBF<a>\n t<b/></a>", 2, 3 }, // mixed content, at the child
        { "<a><b>1</b>\n<!-- open", 2, 1 },
        { "<a>1</a\n", 2, 1 },
        { "text", 1, 1 },
    };
    for (const auto& c : cases) {
        std::string text(c.doc);
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        // Starts at values no position can have, so a parser that failed without filling in the
        // error would be noticed, also for the empty document.
        XmlParseError err { -1, -1 };
        EXPECT_EQ(xxx_hxml_parse(buf.data(), static_cast<int>(text.size()), &err), nullptr) << c.doc;
        EXPECT_EQ(err.line, c.line) << c.doc;
        EXPECT_EQ(err.column, c.column) << c.doc;
    }
}

TEST(XmlParse, Attributes)
{
    // Blanks around '=' are skipped. Single quotes do not delimit a value: they stay part of it,
    // so four has the text 'q' with its quotes.
    Doc d("<a one=\"1\" two=2 three  =  \"x y\" four='q' bare five=\"\" six=6/>");
    ASSERT_TRUE(d.root);
    std::vector<std::pair<std::string, std::string>> got;
    for (const XmlNode* at = d.root->first_attr; at; at = at->next) {
        got.emplace_back(at->name, text_of(at));
        // The length covers the value without its double quotes. The text is set even for five="",
        // so strlen is given a valid pointer and text_of returns "" for it.
        EXPECT_EQ(at->text_len, static_cast<int>(std::strlen(at->text)));
    }
    // "bare" has no '=': the name runs on to the next '=' ("bare five").
    const std::vector<std::pair<std::string, std::string>> want = {
        { "one", "1" }, { "two", "2" }, { "three", "x y" }, { "four", "'q'" }, { "bare five", "" }, { "six", "6" },
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.root->last_attr->name, std::string("six"));
}

TEST(XmlParse, AttributeEndsTheTag)
{
    // The character that ends an unquoted value also ends the tag, so the reader has to act on it
    // as well as cut the value there.
    const AcceptCase cases[] = {
        { "<a k=v>t</a>", true }, // unquoted value ends at '>'
        { "<a k=v/>", true }, // ... or at "/>"
        { "<a k=\"v\"/>", true },
        { "<a k=\"v\">t</a>", true },
        { "<a k>t</a>", true }, // unfinished name dropped
        { "<a k/>", true },
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        ASSERT_EQ(d.root != nullptr, c.ok) << c.doc;
        EXPECT_EQ(d.root->first_child, nullptr) << c.doc;
    }
    // The '>' behind v must leave a open, so that b becomes its child.
    Doc open("<a k=v><b/></a>");
    ASSERT_TRUE(open.root);
    EXPECT_STREQ(open.root->first_attr->text, "v");
    EXPECT_EQ(count_children(open.root.get()), 1);
    // Here "/>" must close a. If the slash were lost, b would land inside a and r would not get
    // its two children.
    Doc closed("<r><a k=v/><b/></r>");
    ASSERT_TRUE(closed.root);
    EXPECT_EQ(count_children(closed.root.get()), 2);
    // With no '=' before the '>' there is no attribute to keep, but the tag still opens and its
    // text is read.
    Doc dropped("<a k>t</a>");
    EXPECT_EQ(dropped.root->first_attr, nullptr);
    EXPECT_EQ(text_of(dropped.root.get()), "t");
}

TEST(XmlParse, KeepsOnlyTheFirst99AttributesOfATag)
{
    std::string doc = "<a";
    // Makes k0 to k119. The first 99 end at k98; the 21 after that are dropped without failing the
    // parse.
    for (int i = 0; i < 120; ++i) {
        doc += " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    doc += "><b x=1/></a>";
    Doc d(doc);
    ASSERT_TRUE(d.root);
    EXPECT_EQ(count_attrs(d.root.get()), 99);
    EXPECT_STREQ(d.root->last_attr->name, "k98");
    EXPECT_STREQ(d.root->last_attr->text, "98");
    // The table is cleared per tag: the child gets its own attribute only.
    ASSERT_NE(d.root->first_child, nullptr);
    EXPECT_EQ(count_attrs(d.root->first_child), 1);
}

TEST(XmlParse, DepthLimit)
{
    // 1023 nested elements are the deepest document accepted; one more is refused.
    Doc ok(nested(1023, true));
    ASSERT_TRUE(ok.root);
    const XmlNode* n = ok.root.get();
    // Starts at 1 because the root itself is a level.
    int depth = 1;
    while (n->first_child) {
        n = n->first_child;
        ++depth;
    }
    EXPECT_EQ(depth, 1023);
    EXPECT_EQ(text_of(n), "deep");

    // The temporary Doc lives to the end of the statement, so its root is still valid when it is
    // tested.
    EXPECT_FALSE(Doc(nested(1024)).root);
    EXPECT_FALSE(Doc(nested(5000)).root); // a failed deep parse frees its partial tree
}

TEST(XmlParse, SelfClosedRootEndsTheDocument)
{
    Doc d("<a/><b/>");
    ASSERT_TRUE(d.root);
    EXPECT_STREQ(d.root->name, "a");
    EXPECT_EQ(d.root->first_child, nullptr);
    // The root has no sibling: b is never read, as the document ended with a.
    EXPECT_EQ(d.root->next, nullptr);
}

TEST(XmlParse, MismatchedEndTagIsLogged)
{
    vxtest::TempDir dir;
    ASSERT_EQ(log_init(dir.file("x.log").c_str()), 0);
    // The level is shared by the whole process, so it is saved here and put back below for the
    // tests that follow.
    const int old_level = log_get_level();
    log_set_level(LL_TRACE);
    EXPECT_FALSE(Doc("<a><b>1</c></a>").root);
    // Closed before the file is read, so that the messages are in it. The name given was x.log,
    // but the log writes to x-1.log.
    log_close();
    log_set_level(old_level);
    const std::string log = vxtest::read_file(dir.file("x-1.log"));
    EXPECT_NE(log.find("hxml_parse_element_end, cur name[c] != stack name[b]!!!\r\n"), std::string::npos) << log;
    // In "<a><b>1</c>" the end tag starts at column 8 and its name at column 10, the position the
    // log gives.
    EXPECT_NE(log.find("xxx_hxml_parse, err[-1] at line 1, column 10\r\n"), std::string::npos) << log;
}

// Every scan must stop at the given length, even when what follows in
// memory would complete the construct. The tail after the zero would make
// each of these well-formed if the reader ran past the end.
TEST(XmlParse, NeverReadsPastTheLength)
{
    const char* prefixes[] = {
        "<?xml",
        "<!-- c",
        "<a><![CDATA[x",
        "<a><![CDATA[x]",
        "<a b=\"x",
        "<a b=x",
        "<a",
        "<a>t",
        "<a></a",
        "<a><!-",
        "<a/",
    };
    const std::string tail = "?>\" -->]]><a/></a>";
    for (const char* prefix : prefixes) {
        const std::string doc(prefix);
        // An exactly sized heap block: one byte too far is an ASan report.
        std::vector<char> exact(doc.begin(), doc.end());
        // This block has no terminating zero, so the parser must go by the length alone and cannot
        // count on finding a zero.
        EXPECT_EQ(xxx_hxml_parse(exact.data(), static_cast<int>(exact.size())), nullptr) << prefix;

        // This form catches an overrun without a sanitizer too: a reader that went past doc.size()
        // could finish the construct with the tail and return a tree.
        std::string padded = doc;
        padded.push_back('\0');
        padded += tail;
        EXPECT_EQ(xxx_hxml_parse(padded.data(), static_cast<int>(doc.size())), nullptr) << prefix;
    }
}

TEST(XmlParse, RejectsBadArguments)
{
    // A writable array, because the parser takes a non-const buffer it may change.
    char empty[] = "";
    EXPECT_EQ(xxx_hxml_parse(nullptr, 0), nullptr);
    EXPECT_EQ(xxx_hxml_parse(empty, -1), nullptr);
    EXPECT_EQ(xxx_hxml_parse(empty, 0), nullptr);
}

TEST(XmlNodeGet, FindsTheFirstChildByNameIgnoringCase)
{
    Doc d("<root k=\"attr\"><Src>one</Src><other/><SRC>two</SRC><deep><src>3</src></deep></root>");
    ASSERT_TRUE(d.root);
    const XmlNode* r = d.root.get();
    // With two matching children the first in document order wins, whatever the case of the name
    // asked for.
    EXPECT_EQ(text_of(xml_node_get(r, "src")), "one");
    EXPECT_EQ(text_of(xml_node_get(r, "SRC")), "one");
    EXPECT_NE(xml_node_get(r, "Other"), nullptr);
    EXPECT_EQ(xml_node_get(r, "k"), nullptr); // attributes are not children
    // The whole name has to match; a prefix is not enough.
    EXPECT_EQ(xml_node_get(r, "sr"), nullptr);
    EXPECT_EQ(xml_node_get(r, "missing"), nullptr);
    // The src inside deep is found by asking deep, not r. As a null node gives null back, lookups
    // can be nested like this without a check between them.
    EXPECT_EQ(text_of(xml_node_get(xml_node_get(r, "deep"), "src")), "3");
    EXPECT_EQ(xml_node_get(nullptr, "src"), nullptr);
    EXPECT_EQ(xml_node_get(r, nullptr), nullptr);
}

TEST(XmlNodeDel, UnlinksFromTheParent)
{
    struct Case {
        const char* victim;
        const char* left;
    };
    // The first, the middle and the last child each need different links mended: the parent's
    // first_child, the links of two neighbours, or the parent's last_child.
    const Case cases[] = { { "a", "bc" }, { "b", "ac" }, { "c", "ab" } };
    for (const auto& c : cases) {
        Doc d("<r><a><x k=1>t</x></a><b/><c><y/></c></r>");
        ASSERT_TRUE(d.root);
        xml_node_del(xml_node_get(d.root.get(), c.victim));
        std::string left;
        for (const XmlNode* k = d.root->first_child; k; k = k->next) {
            left += k->name;
            // Checks the way back as well: each remaining child must be the prev of its next one,
            // or the parent's last_child when there is none.
            EXPECT_EQ(k->next ? k->next->prev : d.root->last_child, k);
        }
        EXPECT_EQ(left, c.left) << c.victim;
        EXPECT_EQ(d.root->first_child->prev, nullptr);
    }
    Doc d("<r><only/></r>");
    // Removing the sole child has to clear both ends of the parent's list, or one would point at
    // freed memory.
    xml_node_del(d.root->first_child);
    EXPECT_EQ(d.root->first_child, nullptr);
    EXPECT_EQ(d.root->last_child, nullptr);
    xml_node_del(nullptr);
}

TEST(XmlNodeDel, FreesDeepTreesAndOwnedTexts)
{
    // The 1000 levels and r around them make 1001, which stays below the depth limit, so the parse
    // succeeds and the delete has a deep tree to free.
    Doc d("<r>" + nested(1000, true) + "<z/></r>");
    ASSERT_TRUE(d.root);
    XmlNode* z = xml_node_get(d.root.get(), "z");
    ASSERT_NE(z, nullptr);
    // The text must come from the heap, since owned = 1 makes the node free it. A pointer into the
    // Doc's buffer could not be freed.
    z->text = strdup("owned by the node");
    z->text_len = static_cast<int>(std::strlen(z->text));
    z->owned = 1;
    xml_node_del(xml_node_get(d.root.get(), "e")); // a 1000-deep subtree
    EXPECT_EQ(d.root->first_child, z);
    // The root with the owned text goes with the Doc; LeakSanitizer checks both.
}

// Fails the allocation with the given ordinal (1-based), counting calls.
int g_alloc_calls = 0;
int g_fail_at = 0;
// The hook is a plain function, so its state lives in the two globals. The count goes up before
// the comparison: the call numbered g_fail_at fails, later ones succeed again, and 0 fails none.
void* failing_calloc(size_t n, size_t size)
{
    return ++g_alloc_calls == g_fail_at ? nullptr : std::calloc(n, size);
}

// Keeps the failing allocator in place for one scope. The counter restarts each time, so the
// ordinals refer to the document parsed next.
struct AllocFailure {
    explicit AllocFailure(int at)
    {
        g_alloc_calls = 0;
        g_fail_at = at;
        xml_set_alloc(failing_calloc);
    }
    // Null takes the hook out again, so the tests that follow allocate normally.
    ~AllocFailure() { xml_set_alloc(nullptr); }
};

TEST(XmlAllocFailure, ElementLosesItsSubtreeOnly)
{
    // Allocation order: r, a, a's attribute, x, b, c.
    const char* doc = "<r><a k=\"1\"><x>in a</x></a><b>bee</b><c/></r>";
    struct Case {
        int fail_at;
        const char* children; // names of r's children
        int a_attrs;
        bool a_has_x;
    };
    // With fail_at 2, r is call 1 and a is the call that fails: a is gone with its x, and b and c
    // still arrive. The last two fields of that row are not looked at, because they describe a.
    // With 5 the failing call is b's.
    const Case cases[] = {
        { 2, "bc", 0, false }, // a missing: x must not be hung under r
        { 3, "abc", 0, true }, // attribute missing
        { 4, "abc", 1, false }, // x missing: its text must not go to a
        { 5, "ac", 1, true },
    };
    for (const auto& c : cases) {
        // Must come before the Doc, whose constructor does the parsing.
        AllocFailure fail(c.fail_at);
        Doc d(doc);
        ASSERT_TRUE(d.root) << c.fail_at;
        std::string names;
        for (const XmlNode* k = d.root->first_child; k; k = k->next) {
            names += k->name;
            EXPECT_EQ(k->parent, d.root.get());
        }
        EXPECT_EQ(names, c.children) << c.fail_at;
        // The text of a lost element must not move up: when b is missing, "bee" may not turn into
        // r's text.
        EXPECT_EQ(d.root->text, nullptr) << c.fail_at;
        if (const XmlNode* a = xml_node_get(d.root.get(), "a")) {
            EXPECT_EQ(count_attrs(a), c.a_attrs) << c.fail_at;
            EXPECT_EQ(xml_node_get(a, "x") != nullptr, c.a_has_x) << c.fail_at;
            // The same one level down: with x missing, "in a" is dropped and does not become a's
            // text.
            EXPECT_EQ(a->text, nullptr) << c.fail_at;
        }
        if (const XmlNode* b = xml_node_get(d.root.get(), "b")) {
            EXPECT_EQ(text_of(b), "bee");
        }
    }
}

TEST(XmlAllocFailure, MissingRootGivesNoTree)
{
    // The first allocation is the root. Without it there is nothing to hang the other nodes on, so
    // a well-formed document gives no tree.
    AllocFailure fail(1);
    EXPECT_FALSE(Doc("<r><a>1</a></r>").root);
}

} // namespace
