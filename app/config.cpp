// Loading the configuration file: the checks before it is read, the read,
// the parse into settings (the root's own values, the status endpoint, the
// pushers) and what the start and a reload say when it fails.
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_notes.h"
#include "app/config_pusher.h"
#include "app/config_schema.h"
#include "app/config_values.h"
#include "app/xml.h"
#include "base/log.h"

using namespace config_file;

namespace {

// A configuration file is a few KB; anything this large is not one, and
// refusing it keeps the allocation and the int-sized parse length safe.
constexpr long kMaxConfigBytes = 1024 * 1024;

struct XmlTreeDeleter {
    void operator()(XmlNode* node) const { xml_node_del(node); }
};
using XmlTree = std::unique_ptr<XmlNode, XmlTreeDeleter>;

} // namespace

StatusSettings& status_settings()
{
    static StatusSettings settings;
    return settings;
}

void rtsp_config_reset()
{
    free_pusher_configs();
    pusher_settings() = PusherSettings {};
    status_settings() = StatusSettings {};
    clear_notes();
}

namespace {

// The status endpoint. An address or port it cannot use leaves it off, with
// a line saying why; the pushers run either way.
void read_status(const XmlNode* root, StatusSettings& st)
{
    const XmlNode* status = xml_node_get(root, "status");
    if (!status) {
        return;
    }
    const Place at { 0, "status" };
    warn_unknown_children(at, status, kStatusElements);
    bool enable = low_bit(at, status, "enable");
    if (const XmlNode* ip = child_with_text(status, "ip")) {
        const std::string_view v = trimmed(ip->text);
        if (v.size() >= sizeof(st.ip)) {
            note(LL_ERROR, "status ip is too long, the status endpoint stays off");
            enable = false;
        } else {
            std::memcpy(st.ip, v.data(), v.size());
            st.ip[v.size()] = '\0';
        }
    }
    read_int(at, status, "port", st.port);
    if (enable && (st.port < 1 || st.port > 65535)) {
        note(LL_ERROR, text_printf("status port %d is not within 1-65535, the status endpoint stays off", st.port));
        enable = false;
    }
    st.enable = enable;
}

// What follows the root element is not read. Blanks, comments and
// processing instructions may stand there; anything else is most likely a
// second document pasted after the first, or a pusher put after the end tag.
void note_text_after_root(const char* root_name, const char* from, const char* end)
{
    while (from < end) {
        if (is_blank(*from)) {
            ++from;
            continue;
        }
        const std::string_view rest(from, static_cast<size_t>(end - from));
        const auto skip = [&](std::string_view open, std::string_view close) {
            if (rest.substr(0, open.size()) != open) {
                return false;
            }
            const size_t stop = rest.find(close, open.size());
            from = stop == std::string_view::npos ? end : from + stop + close.size();
            return true;
        };
        if (skip("<!--", "-->") || skip("<?", "?>")) {
            continue;
        }
        note(LL_ERROR,
            "text after the root element " + shown(root_name ? root_name : "") + " is not read: \""
                + shown(std::string(rest.substr(0, 64)).c_str()) + "\"");
        return;
    }
}

bool parse_config(char* text, int len, XmlParseError* error, PusherSettings& s, StatusSettings& status)
{
    if (!text || len < 0) {
        return false;
    }
    int rest = len;
    const XmlTree root(xxx_hxml_parse(text, len, error, &rest));
    if (!root) {
        return false;
    }
    const Place at { 0, nullptr };
    warn_unknown_children(at, root.get(), kRootElements, shown(root->name ? root->name : "").c_str());
    if (const auto v = read_long(at, root.get(), "log_enable")) {
        s.log_enable = static_cast<uint8_t>(*v & 0xFF);
    }
    read_int(at, root.get(), "log_level", s.log_level);
    read_int(at, root.get(), "loop_nums", s.loop_nums);
    read_int(at, root.get(), "reconn_interval", s.reconn_interval);
    read_max_pushers(root.get(), s);
    read_pushers(root.get(), s);
    read_status(root.get(), status);
    note_text_after_root(root->name, text + rest, text + len);
    return true;
}

const char* file_kind(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a special file";
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Why a file could not be used, and what kind of failure it is: the start
// words each kind in its own way (the reload and the check report them all
// alike).
struct LoadFailure {
    enum Kind { Unopened, NotRegular, TooLarge, Unread, NotXml } kind = Unopened;
    std::string why;
};

bool load_config(const char* path, PusherSettings& out, StatusSettings& status, LoadFailure& fail)
{
    // Looked at before it is opened: opening a FIFO waits for a writer, and
    // opening a device can have effects of its own. The open does not block
    // either, and what was opened is checked again in case the path was
    // replaced in between.
    struct stat st {};
    if (::stat(path, &st) != 0) {
        fail = { LoadFailure::Unopened, std::strerror(errno) };
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fail = { LoadFailure::NotRegular, std::string(file_kind(st.st_mode)) + ", not a regular file" };
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fail = { LoadFailure::Unopened, std::strerror(errno) };
        return false;
    }
    const FdCloser closer { fd };
    if (::fstat(fd, &st) != 0) {
        fail = { LoadFailure::Unopened, std::strerror(errno) };
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fail = { LoadFailure::NotRegular, std::string(file_kind(st.st_mode)) + ", not a regular file" };
        return false;
    }
    const off_t len = st.st_size;
    if (len <= 0) {
        fail = { LoadFailure::Unopened, "the file is empty" };
        return false;
    }
    if (len > kMaxConfigBytes) {
        fail = { LoadFailure::TooLarge, text_printf("too large, len=%ld", static_cast<long>(len)) };
        return false;
    }

    std::vector<char> text;
    try {
        text.resize(static_cast<size_t>(len) + 1);
    } catch (const std::bad_alloc&) {
        fail = { LoadFailure::Unopened, "out of memory" };
        return false;
    }
    size_t rlen = 0;
    while (rlen < static_cast<size_t>(len)) {
        const ssize_t n = ::read(fd, text.data() + rlen, static_cast<size_t>(len) - rlen);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the file shrank, or a read error: parse what arrived
        }
        rlen += static_cast<size_t>(n);
    }
    if (rlen < 1) {
        fail = { LoadFailure::Unread, text_printf("rlen = %d, len=%d", static_cast<int>(rlen), static_cast<int>(len)) };
        return false;
    }
    text[rlen] = '\0';
    XmlParseError error {};
    if (!parse_config(text.data(), static_cast<int>(rlen), &error, out, status)) {
        fail = { LoadFailure::NotXml,
            text_printf("not well-formed XML: error at line %d, column %d", error.line, error.column) };
        return false;
    }
    return true;
}

const char* config_path_or_default(const char* path) { return (path && *path) ? path : kDefaultConfigFile; }

} // namespace

bool rtsp_parse_config(char* text, int len)
{
    return parse_config(text, len, nullptr, pusher_settings(), status_settings());
}

void rtsp_config_log_notes()
{
    std::vector<Note>& notes = pending_notes();
    for (const Note& n : notes) {
        if (!n.printed) {
            std::printf("%s\r\n", n.what.c_str());
        }
        log_print(n.level, "%s", n.text.c_str());
    }
    if (const std::string more = left_out_line(); !more.empty()) {
        std::printf("%s\r\n", more.c_str());
        log_print(notes_left_out().errors ? LL_ERROR : LL_WARN, "%s, %s\r\n", "rtsp_read_config", more.c_str());
    }
    clear_notes();
}

int rtsp_config_errors(std::string* first)
{
    int errors = 0;
    for (const Note& n : pending_notes()) {
        if (n.error && errors++ == 0 && first) {
            *first = n.what;
        }
    }
    // Errors past the notes kept are named by the line that counts them.
    if (notes_left_out().errors > 0 && errors == 0 && first) {
        *first = left_out_line();
    }
    return errors + notes_left_out().errors;
}

void rtsp_config_print_notes()
{
    for (const Note& n : pending_notes()) {
        if (!n.printed) {
            std::printf("%s\r\n", n.what.c_str());
        }
    }
    if (const std::string more = left_out_line(); !more.empty()) {
        std::printf("%s\r\n", more.c_str());
    }
    clear_notes();
}

bool rtsp_read_config(const char* path)
{
    path = config_path_or_default(path);
    LoadFailure fail;
    if (load_config(path, pusher_settings(), status_settings(), fail)) {
        return true;
    }
    switch (fail.kind) {
    case LoadFailure::Unopened:
        std::printf("Config file %s can't be read: %s\r\n", path, fail.why.c_str());
        log_print(LL_ERROR, "%s, %s can't be read: %s\r\n", "rtsp_read_config", path, fail.why.c_str());
        break;
    case LoadFailure::NotRegular:
        std::printf("Config file %s is %s\r\n", path, fail.why.c_str());
        log_print(LL_ERROR, "%s, %s is %s\r\n", "rtsp_read_config", path, fail.why.c_str());
        break;
    case LoadFailure::TooLarge:
        log_print(LL_ERROR, "%s, file %s %s\r\n", "rtsp_read_config", path, fail.why.c_str());
        break;
    case LoadFailure::Unread:
        log_print(LL_ERROR, "%s, %s\r\n", "rtsp_read_config", fail.why.c_str());
        break;
    case LoadFailure::NotXml:
        std::printf("Config file %s is %s\r\n", path, fail.why.c_str());
        break;
    }
    return false;
}

bool rtsp_load_config(const char* path, PusherSettings& out, std::string& why)
{
    LoadFailure fail;
    // The endpoint is opened once, at the start: a reload only checks what
    // the file says about it.
    StatusSettings unused;
    if (load_config(config_path_or_default(path), out, unused, fail)) {
        return true;
    }
    why = fail.why;
    free_pusher_list(out.pushers);
    out = PusherSettings {};
    clear_notes();
    return false;
}

ConfigCheck rtsp_check_config(const char* path)
{
    path = config_path_or_default(path);
    PusherSettings scratch {};
    StatusSettings status;
    clear_notes();
    const QuietRefusals quiet;
    LoadFailure fail;
    ConfigCheck check;
    if (!load_config(path, scratch, status, fail)) {
        check.findings.push_back({ true,
            text_printf("config file %s %s %s", path,
                fail.kind == LoadFailure::Unopened || fail.kind == LoadFailure::Unread ? "can't be read:" : "is",
                fail.why.c_str()) });
    }
    free_pusher_list(scratch.pushers);
    for (const Note& n : pending_notes()) {
        check.findings.push_back({ n.error, n.what });
    }
    if (const std::string more = left_out_line(); !more.empty()) {
        check.findings.push_back({ notes_left_out().errors > 0, more });
    }
    for (const ConfigFinding& f : check.findings) {
        check.errors += f.error ? 1 : 0;
    }
    // The summary line stands for all the errors it counts.
    check.errors += std::max(notes_left_out().errors - 1, 0);
    clear_notes();
    return check;
}
