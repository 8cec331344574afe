#include "util/msg_lines.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "base/net_buf.h"
#include "util/text_words.h"

#include <cstring>

namespace msg_lines {

namespace {

// Separators of get_word: a name must not be one of them.
constexpr std::string_view kWordSeparators { " \t\r\n,:{}()\0'\"?<>=;", 18 };

bool blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

int text_len_of(const char* line, int line_len)
{
    return static_cast<int>(strnlen(line, static_cast<size_t>(line_len)));
}

int parse_lines(char* text, int len, const LineRules& rules, PPSN_CTX* list)
{
    if (!text || !list || len < 0) {
        return -1;
    }
    int consumed = 0;
    while (consumed < len) {
        char* line = text + consumed;
        int line_len = 0;
        bool more = true;
        if (!get_line_len(line, len - consumed, &line_len, &more)) {
            if (rules.log_format_errors) {
                LOG_LIMITED(LL_ERROR, "%s, get sip line error!!!\r\n", rules.tag);
            }
            return -1;
        }
        if (line_len < 3) {
            return consumed + line_len; // the empty line that ends the section
        }
        const int text_len = text_len_of(line, line_len);
        char name[sizeof(HDRV::header)];
        int next = 0;
        get_word(line, 0, text_len, name, sizeof(name), &next, WORD_MODE_WORD);
        while (rules.space_before_sep && next < text_len && blank(line[next])) {
            ++next;
        }
        if (name[0] == '\0' || kWordSeparators.find(name[0]) != std::string_view::npos || next >= text_len
            || line[next] != rules.sep) {
            if (rules.log_format_errors) {
                LOG_LIMITED(LL_ERROR, "%s, format error!!!\r\n", rules.tag);
            }
            return -1;
        }
        int pos = next + 1;
        while (pos < text_len && blank(line[pos])) {
            ++pos;
        }
        if (list->node_count >= rules.max_units) {
            // max_units is what the message's other lines leave of the bound.
            LOG_LIMITED(LL_ERROR, "%s, more than %u lines in one message, refusing\r\n", rules.tag,
                static_cast<unsigned>(kMaxMessageLines));
            return -1;
        }
        HDRV* unit = hdrv_buf_get_idle();
        if (!unit) {
            LOG_LIMITED(LL_ERROR, "%s, hdrv_buf_get_idle return NULL!!!\r\n", rules.tag);
            return -1;
        }
        std::memcpy(unit->header, name, sizeof(name));
        unit->value_string = line + pos;
        if (!pps_ctx_ul_add(list, unit)) {
            hdrv_buf_free(unit);
            return -1;
        }
        consumed += line_len;
        if (!more) {
            return consumed;
        }
        while (rules.skip_blank_runs && consumed < len && (text[consumed] == '\r' || text[consumed] == '\n')) {
            ++consumed;
        }
    }
    return consumed;
}

} // namespace msg_lines
