// Lines, tokens and name=value parameters of protocol text.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/text_words.h"

namespace {

// Gives a writable copy, which get_line_len needs because it cuts the line in place. Unlike a
// std::string, the vector has no zero behind its last byte.
std::vector<char> bytes_of(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

TEST(GetLineLen, FindsOneLine)
{
    // A line ending in a comma goes on in the next one, and the CR LF between them turns into two
    // blanks: "A,\r\n B" reads "A,   B". line_len counts the line ending but not a zero byte that
    // ends the text. A comma before the final CR LF leaves the line unfinished, so nothing is
    // found.
    const struct {
        std::string text;
        bool found;
        int line_len;
        bool more;
        std::string line; // the text of the line once cut
    } cases[] = {
        { "Public: A,\r\n B\r\n\r\n", true, 16, true, "Public: A,   B" },
        { "CSeq: 1\r\n", true, 9, false, "CSeq: 1" },
        { "CSeq: 1\nX", true, 8, true, "CSeq: 1" },
        { "CSeq: 1\rX", true, 8, true, "CSeq: 1" },
        { "\r\n\r\n", true, 2, true, "" },
        { std::string("ab\0cd", 5), true, 2, true, "ab" },
        { "A,\r\n,\r\nB\r\n", true, 10, false, "A,  ,  B" },
        { "CSeq: 1", false, 0, true, "" },
        { "A,\r\n", false, 0, true, "" },
        { "A,\r\nB", false, 0, true, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = bytes_of(c.text);
        int line_len = 0;
        // Starting from false, the rows that expect true also prove that the flag is written when
        // no line is found.
        bool more = false;
        EXPECT_EQ(get_line_len(text.data(), static_cast<int>(text.size()), &line_len, &more), c.found);
        EXPECT_EQ(more, c.more);
        if (c.found) {
            EXPECT_EQ(line_len, c.line_len);
            // strlen stops at the zero that the call put in place of the line ending.
            EXPECT_EQ(std::string(text.data(), std::strlen(text.data())), c.line);
        }
    }
}

TEST(GetLineLen, LoopOverLinesEnds)
{
    auto text = bytes_of("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nPublic: A,\r\n B\r\n\r\n");
    std::vector<std::string> lines;
    int pos = 0;
    const int len = static_cast<int>(text.size());
    // The limit of 16 rounds keeps the test from hanging if a call reports a length of 0.
    for (int round = 0; round < 16 && pos < len; ++round) {
        int line_len = 0;
        bool more = false;
        ASSERT_TRUE(get_line_len(text.data() + pos, len - pos, &line_len, &more));
        lines.emplace_back(text.data() + pos);
        // line_len includes the line ending, so pos lands on the next line: 20, 29, 45 and finally
        // 47, the whole text.
        pos += line_len;
        if (!more) {
            break;
        }
    }
    EXPECT_EQ(pos, len);
    EXPECT_EQ(lines, (std::vector<std::string> { "OPTIONS * RTSP/1.0", "CSeq: 1", "Public: A,   B", "" }));
}

// start and next are both offsets from the beginning of the text: reading "200" from offset 8 of
// "RTSP/1.0 200 OK" gives 12, not 4. more is false at the end of the text and also at a zero byte.
struct WordCase {
    std::string text;
    int start;
    int word_size;
    int mode;
    const char* word;
    int next;
    bool more;
};

TEST(GetWord, ReadsOneToken)
{
    // Brackets are dropped from a closed pair, while an unclosed '[' is a token by itself. A token
    // that has a non-digit in digits mode, or that does not fit with its zero, gives an empty word
    // but is still consumed: "abcd" with size 4 moves next to 4.
    const WordCase cases[] = {
        { "[::1]:554", 0, 64, WORD_MODE_WORD, "::1", 5, true },
        { "[::1]", 0, 64, WORD_MODE_WORD, "::1", 5, false },
        { "[]x", 0, 64, WORD_MODE_WORD, "", 2, true },
        { "[::1", 0, 64, WORD_MODE_WORD, "[", 1, true },
        { "RTSP/1.0 200 OK", 0, 64, WORD_MODE_WORD, "RTSP/1.0", 8, true },
        { "RTSP/1.0 200 OK", 8, 64, WORD_MODE_DIGITS, "200", 12, true },
        { "  \tabc", 0, 64, WORD_MODE_WORD, "abc", 6, false },
        { "12a b", 0, 64, WORD_MODE_DIGITS, "", 3, true },
        { "96 H264/90000", 0, 16, WORD_MODE_DIGITS, "96", 2, true },
        { ":abc", 0, 64, WORD_MODE_WORD, ":", 1, true },
        { ":abc", 0, 64, WORD_MODE_DIGITS, "", 1, true },
        { "a=b", 1, 64, WORD_MODE_WORD, "=", 2, true },
        { "name;x", 0, 64, WORD_MODE_WORD, "name", 4, true },
        { "abc def", 0, 4, WORD_MODE_WORD, "abc", 3, true },
        { "abcd def", 0, 4, WORD_MODE_WORD, "", 4, true },
        { "abcdefgh", 0, 4, WORD_MODE_WORD, "", 8, false },
        { "12345", 0, 3, WORD_MODE_DIGITS, "", 5, false },
        { ":", 0, 1, WORD_MODE_WORD, "", 1, false },
        { "abc", 0, 64, WORD_MODE_WORD, "abc", 3, false },
        { "   ", 0, 64, WORD_MODE_WORD, "", 3, false },
        { "", 0, 64, WORD_MODE_WORD, "", 0, false },
        { std::string("ab\0cd", 5), 0, 64, WORD_MODE_WORD, "ab", 2, false },
        { std::string("\0cd", 3), 0, 64, WORD_MODE_WORD, "", 0, false },
        { "abcdef", 0, 64, WORD_MODE_WORD, "abcdef", 6, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " start " + std::to_string(c.start) + " size " + std::to_string(c.word_size));
        // An exact-size copy: reading past the length would be seen.
        const auto text = bytes_of(c.text);
        // With no zero in the filled buffer, an empty word passes only if the call wrote its
        // terminator.
        std::vector<char> word(static_cast<size_t>(c.word_size), 'x');
        int next = -1;
        const bool more = get_word(text.data(), c.start, static_cast<int>(text.size()), word.data(),
            c.word_size, &next, c.mode);
        EXPECT_STREQ(word.data(), c.word);
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(more, c.more);
    }
}

TEST(GetWord, TokenLoopAlwaysMovesOn)
{
    // The word buffer below has 8 bytes, so tokens over 7 characters come back empty, and the loop
    // must still reach what follows them. The bracketed literal is skipped together with its ']',
    // leaving ":" and "1".
    const struct {
        std::string text;
        int mode;
        std::vector<std::string> words;
    } cases[] = {
        { "a averyveryverylongtoken b;c", WORD_MODE_WORD, { "a", "", "b", ";", "c" } },
        { "verylongtoken", WORD_MODE_WORD, { "" } },
        { "1 22222222222 x 3", WORD_MODE_DIGITS, { "1", "", "", "3" } },
        { ";;::", WORD_MODE_DIGITS, { "", "", "", "" } },
        { "[averylongipv6literal]:1", WORD_MODE_WORD, { "", ":", "1" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const int len = static_cast<int>(c.text.size());
        std::vector<std::string> words;
        int pos = 0;
        bool more = true;
        // Each round has to consume at least one byte, so len rounds are enough for any of these
        // texts. If the bound ends the loop instead, more is still true and the check after it
        // fails.
        for (int round = 0; more && round <= len; ++round) {
            char word[8];
            int next = pos;
            more = get_word(c.text.data(), pos, len, word, sizeof(word), &next, c.mode);
            ASSERT_GT(next, pos) << "no progress at " << pos;
            words.emplace_back(word);
            pos = next;
        }
        EXPECT_FALSE(more);
        EXPECT_EQ(words, c.words);
    }
}

TEST(GetParamValue, FindsTheValue)
{
    const std::string transport = "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971";
    const std::string digest = "realm=\"cam, inc\", nonce=\"n1=2\" , qop=\"auth\",stale=FALSE";
    // Names match whole, so "port" is not found inside client_port. Separators within quotes
    // belong to the value, as in "cam, inc". Blanks before an unquoted value are skipped but those
    // after it are kept, hence "two words " with its last blank. A name with no '=' is found with
    // an empty value. An unclosed quote, text after a closing quote or an empty name ends the
    // search, so a later b=1 is not reached. Long names before the wanted one do no harm.
    const struct {
        std::string text;
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        { transport, "server_port", true, "6970-6971" },
        { transport, "client_port", true, "5000-5001" },
        { transport, "unicast", true, "" },
        { transport, "RTP/AVP", true, "" },
        { transport, "port", false, "" },
        { "a=\"x;y\";b=2", "b", true, "2" },
        { "a=\"x;y\";b=2", "a", true, "x;y" },
        { digest, "realm", true, "cam, inc" },
        { digest, "nonce", true, "n1=2" },
        { digest, "qop", true, "auth" },
        { digest, "stale", true, "FALSE" },
        { digest, "opaque", false, "" },
        { "a=1&b=2", "b", true, "2" },
        { "a = 1 ; b =  two words ;c", "b", true, "two words " },
        { "b", "b", true, "" },
        { "b ,x", "b", true, "" },
        { "a=\"x", "a", false, "" },
        { "a=\"x", "b", false, "" },
        { "a=\"x\" z;b=1", "b", false, "" },
        { "a b", "b", false, "" },
        { "b c", "b", false, "" },
        { "b=\"unclosed", "b", false, "" },
        { ";b=1", "b", false, "" },
        { std::string(300, 'x') + ";b=2", "b", true, "2" },
        { std::string(300, 'x') + "=1;b=2", "b", true, "2" },
        { "", "b", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.name);
        const auto text = bytes_of(c.text);
        // The filler makes sure that a parameter found without a value really sets the buffer to
        // an empty string.
        char value[64] = "junk";
        EXPECT_EQ(get_param_value(text.data(), static_cast<int>(text.size()), c.name, value, sizeof(value)),
            c.found);
        if (c.found) {
            EXPECT_STREQ(value, c.value);
        }
    }
}

// A value that is too long is cut to size - 1 characters and still counts as found, whereas
// get_word gives an empty word for a token that does not fit. Size 4 turns "6970-6971" into "697",
// and size 9 holds all of "abcdefgh" and its zero.
TEST(GetParamValue, CutsTheValueToItsBuffer)
{
    const std::string text = "server_port=6970-6971;realm=\"abcdefgh\"";
    const struct {
        const char* name;
        int size;
        const char* value;
    } cases[] = {
        { "server_port", 4, "697" },
        { "server_port", 1, "" },
        { "realm", 5, "abcd" },
        { "realm", 9, "abcdefgh" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> value(static_cast<size_t>(c.size) + 1, '#');
        EXPECT_TRUE(get_param_value(text.data(), static_cast<int>(text.size()), c.name, value.data(), c.size));
        EXPECT_STREQ(value.data(), c.value);
        // This byte is one past the size that was passed, so a terminator written too far would
        // change it.
        EXPECT_EQ(value.back(), '#');
    }
    char none[1];
    // Size 0 leaves no room even for the terminating zero, so the call must fail although the name
    // is there.
    EXPECT_FALSE(get_param_value(text.data(), static_cast<int>(text.size()), "realm", none, 0));
}

} // namespace
