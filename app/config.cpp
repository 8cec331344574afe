#include "app/config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/xml.h"
#include "base/log.h"
#include "pusher/source_classify.h"
#include "rtp/codec_table.h"

namespace {

// A configuration file is a few KB; anything this large is not one, and
// refusing it keeps the allocation and the int-sized parse length safe.
constexpr long kMaxConfigBytes = 1024 * 1024;

struct XmlTreeDeleter {
    void operator()(XmlNode* node) const { xml_node_del(node); }
};
using XmlTree = std::unique_ptr<XmlNode, XmlTreeDeleter>;

struct WordCode {
    const char* word;
    int code;
};

constexpr WordCode kModes[] = { { "TCP", TRANSFER_TCP }, { "UDP", TRANSFER_UDP }, { "RTSP", TRANSFER_RTSP } };

constexpr WordCode kSourceTransports[] = {
    { "TCP", SOURCE_TRANSPORT_TCP },
    { "UDP", SOURCE_TRANSPORT_UDP },
    { "MULTICAST", SOURCE_TRANSPORT_MULTICAST },
};

template <size_t N>
int lookup_word(const WordCode (&table)[N], const char* text, int unknown)
{
    for (const WordCode& entry : table) {
        if (strcasecmp(entry.word, text) == 0) {
            return entry.code;
        }
    }
    return unknown;
}

// The first child named `name` that has text, or null when it is missing or
// has no text. A text starting with a zero byte is empty as far as every
// consumer of the record is concerned, so it counts as no text.
const XmlNode* child_with_text(const XmlNode* parent, const char* name)
{
    const XmlNode* node = xml_node_get(parent, name);
    if (!node || !node->text || node->text_len <= 0 || node->text[0] == '\0') {
        return nullptr;
    }
    return node;
}

const char* child_text(const XmlNode* parent, const char* name)
{
    const XmlNode* node = child_with_text(parent, name);
    return node ? node->text : nullptr;
}

// ---------------------------------------------------------------------------
// What the reader has to say. The log still has its start-up level while the
// file is read, so the lines wait for rtsp_config_log_notes.

struct Note {
    int level;
    std::string text;
};

std::vector<Note>& pending_notes()
{
    static std::vector<Note> notes;
    return notes;
}

__attribute__((format(printf, 1, 2))) std::string text_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    }
    va_end(again);
    return out;
}

void note(int level, const std::string& what)
{
    pending_notes().push_back({ level, text_printf("%s, %s\r\n", "rtsp_read_config", what.c_str()) });
}

// Where a value sits, as the messages name it.
struct Place {
    int pusher; // 1-based position in the run of pushers; 0 for the root's own settings
    const char* group; // the element inside the pusher that holds the value, or null

    std::string path(const char* name) const { return group ? std::string(group) + "/" + name : std::string(name); }
    std::string named(const char* name) const
    {
        return pusher ? "pusher " + std::to_string(pusher) + ": " + path(name) : path(name);
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(const char* text)
{
    std::string_view v(text);
    while (!v.empty() && is_blank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && is_blank(v.back())) {
        v.remove_suffix(1);
    }
    return v;
}

// A value as the messages show it: without surrounding blanks, control
// characters replaced (a value must not be able to forge log lines), long
// values shortened.
std::string shown(const char* text)
{
    constexpr size_t kShownChars = 40;
    const std::string_view v = trimmed(text);
    std::string out(v.substr(0, kShownChars));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return v.size() > kShownChars ? out + "..." : out;
}

void refuse(const Place& at, const std::string& why)
{
    const std::string line = "pusher " + std::to_string(at.pusher) + " refused: " + why;
    std::printf("%s\r\n", line.c_str());
    note(LL_ERROR, line);
}

// ---------------------------------------------------------------------------
// Numbers. They are read as they always were (decimal strtol, strtod for the
// frame rate), but anything beyond an optional sign and digits (and one
// decimal point for the frame rate) is pointed out: "0x10", "1e9" or "25fps"
// are typos far more often than intent.

bool plain_decimal(std::string_view v, bool fraction)
{
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        v.remove_prefix(1);
    }
    size_t digits = 0;
    bool point = false;
    for (const char c : v) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && fraction && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits > 0;
}

void warn_unless_plain(const Place& at, const char* name, const char* text, bool fraction, const std::string& read_as)
{
    if (!plain_decimal(trimmed(text), fraction)) {
        note(LL_WARN,
            text_printf("%s \"%s\" is not a plain decimal number, read as %s", at.named(name).c_str(),
                shown(text).c_str(), read_as.c_str()));
    }
}

// Saturates instead of wrapping, so a huge positive number can never come
// out negative (and slip past the clamps below).
int saturated_int(long v) { return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX)); }

std::optional<long> read_long(const Place& at, const XmlNode* parent, const char* name)
{
    const char* text = child_text(parent, name);
    if (!text) {
        return std::nullopt;
    }
    const long v = std::strtol(text, nullptr, 10);
    warn_unless_plain(at, name, text, false, std::to_string(v));
    return v;
}

void read_int(const Place& at, const XmlNode* parent, const char* name, int& out)
{
    if (const auto v = read_long(at, parent, name)) {
        out = saturated_int(*v);
    }
}

void read_non_negative(const Place& at, const XmlNode* parent, const char* name, int& out)
{
    if (const auto v = read_long(at, parent, name)) {
        out = std::max(saturated_int(*v), 0);
    }
}

bool low_bit(const Place& at, const XmlNode* parent, const char* name)
{
    const auto v = read_long(at, parent, name);
    return v && (*v & 1) != 0;
}

// A frame rate is either not configured (0) or within (0, kMaxFrameRate];
// everything else is brought there with a warning.
void read_framerate(const Place& at, const XmlNode* video, double& out)
{
    const char* text = child_text(video, "framerate");
    if (!text) {
        return;
    }
    const double fps = std::strtod(text, nullptr);
    warn_unless_plain(at, "framerate", text, true, text_printf("%g", fps));
    const std::string what = at.named("framerate") + " \"" + shown(text) + "\"";
    if (!(fps > 0)) { // zero, negative or nan
        note(LL_WARN, what + " is not above 0, left unset");
        out = 0.0;
    } else if (fps > kMaxFrameRate) {
        note(LL_WARN, text_printf("%s is above %g, %g is used", what.c_str(), kMaxFrameRate, kMaxFrameRate));
        out = kMaxFrameRate;
    } else {
        out = fps;
    }
}

// ---------------------------------------------------------------------------
// Element names a pusher knows. Anything else inside it is a typo as a rule
// (<vidoe>, <bitrat>): the setting it was meant to be silently keeps its
// default, so it is named.

constexpr const char* kPusherElements[] = { "src", "transfer", "video", "audio", "metadata", "srtp", "src_transport" };
constexpr const char* kTransferElements[] = { "mode", "rtspurl", "user", "pass", "ip", "vport", "aport" };
constexpr const char* kVideoElements[] = { "codec", "width", "height", "framerate", "bitrate" };
constexpr const char* kAudioElements[] = { "codec", "samplerate", "channels", "bitrate" };

template <size_t N>
bool known_name(const char* const (&names)[N], const char* name)
{
    return std::any_of(std::begin(names), std::end(names), [name](const char* n) { return strcasecmp(n, name) == 0; });
}

template <size_t N>
void warn_unknown_children(const Place& at, const XmlNode* parent, const char* const (&names)[N])
{
    if (!parent) {
        return;
    }
    const char* owner = at.group ? at.group : "pusher";
    for (const XmlNode* child = parent->first_child; child; child = child->next) {
        if (child->kind != XML_NODE_ELEMENT || !child->name || known_name(names, child->name)) {
            continue;
        }
        const std::string value = child->text && child->text_len > 0 ? shown(child->text) : std::string();
        note(LL_WARN,
            at.named(shown(child->name).c_str()) + (value.empty() ? std::string() : " \"" + value + "\"")
                + " is not an element of " + owner + ", ignored");
    }
}

// A source that is no device word and no URL is opened as a file; one that
// is not there is most likely a typo in the path. The pusher still starts
// as usual (and keeps trying), the file may yet appear.
void warn_missing_file(const Place& at, const char* src)
{
    SourceDevices devices;
    if (std::strstr(src, "://") || is_relay_url(src) || parse_device_words(src, &devices)) {
        return;
    }
    struct stat st {};
    if (::stat(src, &st) != 0) {
        note(LL_WARN, at.named("src") + " \"" + shown(src) + "\" names no device, no URL and no existing file");
    }
}

// ---------------------------------------------------------------------------
// One pusher.

// Copies the element's text whole into `out`. False when it cannot be held
// whole: the pusher is refused (the value itself is not shown, it may be a
// credential).
bool read_text(const Place& at, const XmlNode* parent, const char* name, char* out, size_t size)
{
    const XmlNode* node = child_with_text(parent, name);
    if (!node) {
        return true;
    }
    const size_t len = static_cast<size_t>(node->text_len);
    if (std::memchr(node->text, '\0', len)) {
        refuse(at, at.path(name) + " holds a zero byte");
        return false;
    }
    if (len >= size) {
        refuse(at, text_printf("%s is %zu bytes long, at most %zu fit", at.path(name).c_str(), len, size - 1));
        return false;
    }
    std::memcpy(out, node->text, len);
    out[len] = '\0';
    return true;
}

bool read_transfer(int pusher, const XmlNode* transfer, PusherTransfer& t)
{
    const Place at { pusher, "transfer" };
    warn_unknown_children(at, transfer, kTransferElements);
    if (const char* mode = child_text(transfer, "mode")) {
        t.mode = rtsp_parse_mode(mode);
        if (t.mode < 0) {
            note(LL_WARN, at.named("mode") + " \"" + shown(mode) + "\" is not TCP, UDP or RTSP");
        }
    }
    if (!read_text(at, transfer, "rtspurl", t.rtspurl, sizeof(t.rtspurl))
        || !read_text(at, transfer, "user", t.user, sizeof(t.user))
        || !read_text(at, transfer, "pass", t.pass, sizeof(t.pass))
        || !read_text(at, transfer, "ip", t.ip, sizeof(t.ip))) {
        return false;
    }
    read_int(at, transfer, "vport", t.vport);
    read_int(at, transfer, "aport", t.aport);
    return true;
}

// A codec word outside the table leaves the medium without a codec, which
// is rarely what was meant.
void warn_unknown_codec(const Place& at, const char* word, int codec, MediaKind kind)
{
    if (word && codec == 0) {
        note(LL_WARN,
            at.named("codec") + " \"" + shown(word) + "\" is not a known codec (" + codec_word_list(kind) + ")");
    }
}

void read_video(int pusher, const XmlNode* video, PusherVideo& v)
{
    const Place at { pusher, "video" };
    warn_unknown_children(at, video, kVideoElements);
    const char* codec = child_text(video, "codec");
    v.codec = rtsp_parse_video_codec(codec);
    warn_unknown_codec(at, codec, v.codec, MEDIA_KIND_VIDEO);
    read_non_negative(at, video, "width", v.width);
    read_non_negative(at, video, "height", v.height);
    read_non_negative(at, video, "bitrate", v.bitrate);
    read_framerate(at, video, v.framerate);
}

void read_audio(int pusher, const XmlNode* audio, PusherAudio& a)
{
    const Place at { pusher, "audio" };
    warn_unknown_children(at, audio, kAudioElements);
    const char* codec = child_text(audio, "codec");
    a.codec = rtsp_parse_audio_codec(codec);
    warn_unknown_codec(at, codec, a.codec, MEDIA_KIND_AUDIO);
    read_non_negative(at, audio, "samplerate", a.samplerate);
    read_non_negative(at, audio, "bitrate", a.bitrate);
    read_non_negative(at, audio, "channels", a.channels);
    if (a.channels > 2) {
        a.channels = 2;
    }
}

// A plain RTP destination sends each configured medium to its own port; a
// number outside the port range would wrap into some unrelated port.
bool port_ok(int pusher, const XmlNode* transfer, const char* name, int port)
{
    if (port >= 1 && port <= 65535) {
        return true;
    }
    const Place at { pusher, "transfer" };
    const char* text = child_text(transfer, name);
    refuse(at,
        text ? text_printf("%s \"%s\" is not a port (1-65535)", at.path(name).c_str(), shown(text).c_str())
             : at.path(name) + " is missing");
    return false;
}

// A port that is given but not needed (an RTSP target, a medium that is not
// configured) is not used; one outside the range still says the file is not
// what its writer thinks.
void warn_bad_port(int pusher, const XmlNode* transfer, const char* name, int port)
{
    const char* text = child_text(transfer, name);
    if (text && (port < 1 || port > 65535)) {
        const Place at { pusher, "transfer" };
        note(LL_WARN, at.named(name) + " \"" + shown(text) + "\" is not a port (1-65535)");
    }
}

bool ports_ok(int pusher, const XmlNode* transfer, const PusherConfig& cfg)
{
    const int mode = cfg.transfer.mode;
    const bool plain = mode == TRANSFER_TCP || mode == TRANSFER_UDP;
    // Metadata never goes to a plain destination, so it needs no port.
    const bool need_v = plain && (cfg.flags & PUSHER_FLAG_VIDEO);
    const bool need_a = plain && (cfg.flags & PUSHER_FLAG_AUDIO);
    if ((need_v && !port_ok(pusher, transfer, "vport", cfg.transfer.vport))
        || (need_a && !port_ok(pusher, transfer, "aport", cfg.transfer.aport))) {
        return false;
    }
    if (!need_v) {
        warn_bad_port(pusher, transfer, "vport", cfg.transfer.vport);
    }
    if (!need_a) {
        warn_bad_port(pusher, transfer, "aport", cfg.transfer.aport);
    }
    return true;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using PusherRecord = std::unique_ptr<PusherConfig, FreeDeleter>;

// A new record for one "pusher" element (the `pusher`-th of the run), or null
// when it has no source, is refused or cannot be allocated.
PusherConfig* build_pusher(const XmlNode* element, int pusher)
{
    const Place at { pusher, nullptr };
    // Named even when the pusher is skipped: <scr> for <src> is just what
    // leaves a pusher without a source.
    warn_unknown_children(at, element, kPusherElements);
    if (!child_text(element, "src")) {
        return nullptr;
    }
    PusherRecord cfg(static_cast<PusherConfig*>(std::calloc(1, sizeof(PusherConfig))));
    if (!cfg) {
        return nullptr;
    }
    if (!read_text(at, element, "src", cfg->src, sizeof(cfg->src))) {
        return nullptr;
    }
    const XmlNode* transfer = xml_node_get(element, "transfer");
    if (transfer && !read_transfer(pusher, transfer, cfg->transfer)) {
        return nullptr;
    }
    if (const XmlNode* video = xml_node_get(element, "video")) {
        cfg->flags |= PUSHER_FLAG_VIDEO;
        read_video(pusher, video, cfg->video);
    }
    if (const XmlNode* audio = xml_node_get(element, "audio")) {
        cfg->flags |= PUSHER_FLAG_AUDIO;
        read_audio(pusher, audio, cfg->audio);
    }
    if (const char* word = child_text(element, "src_transport")) {
        const int transport = lookup_word(kSourceTransports, word, -1);
        if (transport < 0) {
            note(LL_WARN, at.named("src_transport") + " \"" + shown(word) + "\" is not TCP, UDP or MULTICAST, TCP is used");
        }
        cfg->src_transport = transport < 0 ? SOURCE_TRANSPORT_TCP : transport;
    }
    if (low_bit(at, element, "metadata")) {
        cfg->flags |= PUSHER_FLAG_METADATA;
    }
    if (low_bit(at, element, "srtp")) {
        cfg->flags |= PUSHER_FLAG_SRTP;
    }
    if (!ports_ok(pusher, transfer, *cfg)) {
        return nullptr;
    }
    warn_missing_file(at, cfg->src);
    return cfg.release();
}

bool is_pusher(const XmlNode* node) { return node->name && strcasecmp(node->name, "pusher") == 0; }

void read_pushers(const XmlNode* root, PusherSettings& s)
{
    PusherConfig** tail = &s.pushers;
    int stored = 0;
    while (*tail) {
        tail = &(*tail)->next;
        ++stored;
    }
    int position = 0;
    for (const XmlNode* node = xml_node_get(root, "pusher"); node && is_pusher(node) && stored < kMaxPushers;
         node = node->next) {
        PusherConfig* cfg = build_pusher(node, ++position);
        if (!cfg) {
            continue;
        }
        *tail = cfg;
        tail = &cfg->next;
        ++stored;
    }
}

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
    pending_notes().clear();
}

int rtsp_parse_mode(const char* text)
{
    if (!text) {
        return TRANSFER_TCP;
    }
    return lookup_word(kModes, text, -1);
}

int rtsp_parse_video_codec(const char* text)
{
    const CodecInfo* c = text ? codec_by_word(MEDIA_KIND_VIDEO, text) : nullptr;
    return c ? c->codec : VIDEO_CODEC_NONE;
}

int rtsp_parse_audio_codec(const char* text)
{
    const CodecInfo* c = text ? codec_by_word(MEDIA_KIND_AUDIO, text) : nullptr;
    return c ? c->codec : AUDIO_CODEC_NONE;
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

bool parse_config(char* text, int len, XmlParseError* error, PusherSettings& s)
{
    if (!text || len < 0) {
        return false;
    }
    const XmlTree root(xxx_hxml_parse(text, len, error));
    if (!root) {
        return false;
    }
    const Place at { 0, nullptr };
    if (const auto v = read_long(at, root.get(), "log_enable")) {
        s.log_enable = static_cast<uint8_t>(*v & 0xFF);
    }
    read_int(at, root.get(), "log_level", s.log_level);
    read_int(at, root.get(), "loop_nums", s.loop_nums);
    read_int(at, root.get(), "reconn_interval", s.reconn_interval);
    read_pushers(root.get(), s);
    // The endpoint is opened once, at the start: a reload leaves it as it is.
    if (&s == &pusher_settings()) {
        read_status(root.get(), status_settings());
    }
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

// Why a file could not be used; which of its failures the start reports
// itself (the reload reports them all alike).
struct LoadFailure {
    enum Kind { Silent, NotRegular, TooLarge, Unread, NotXml } kind = Silent;
    std::string why;
};

bool load_config(const char* path, PusherSettings& out, LoadFailure& fail)
{
    // Looked at before it is opened: opening a FIFO waits for a writer, and
    // opening a device can have effects of its own. The open does not block
    // either, and what was opened is checked again in case the path was
    // replaced in between.
    struct stat st {};
    if (::stat(path, &st) != 0) {
        fail = { LoadFailure::Silent, std::strerror(errno) };
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fail = { LoadFailure::NotRegular, std::string(file_kind(st.st_mode)) + ", not a regular file" };
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fail = { LoadFailure::Silent, std::strerror(errno) };
        return false;
    }
    const FdCloser closer { fd };
    if (::fstat(fd, &st) != 0) {
        fail = { LoadFailure::Silent, std::strerror(errno) };
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fail = { LoadFailure::NotRegular, std::string(file_kind(st.st_mode)) + ", not a regular file" };
        return false;
    }
    const off_t len = st.st_size;
    if (len <= 0) {
        fail = { LoadFailure::Silent, "the file is empty" };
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
        fail = { LoadFailure::Silent, "out of memory" };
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
    if (!parse_config(text.data(), static_cast<int>(rlen), &error, out)) {
        fail = { LoadFailure::NotXml,
            text_printf("not well-formed XML: error at line %d, column %d", error.line, error.column) };
        return false;
    }
    return true;
}

const char* config_path_or_default(const char* path) { return (path && *path) ? path : kDefaultConfigFile; }

} // namespace

bool rtsp_parse_config(char* text, int len) { return parse_config(text, len, nullptr, pusher_settings()); }

void rtsp_config_log_notes()
{
    std::vector<Note>& notes = pending_notes();
    for (const Note& n : notes) {
        log_print(n.level, "%s", n.text.c_str());
    }
    notes.clear();
}

bool rtsp_read_config(const char* path)
{
    path = config_path_or_default(path);
    LoadFailure fail;
    if (load_config(path, pusher_settings(), fail)) {
        return true;
    }
    switch (fail.kind) {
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
    case LoadFailure::Silent:
        break;
    }
    return false;
}

bool rtsp_load_config(const char* path, PusherSettings& out, std::string& why)
{
    LoadFailure fail;
    if (load_config(config_path_or_default(path), out, fail)) {
        return true;
    }
    why = fail.why;
    free_pusher_list(out.pushers);
    out = PusherSettings {};
    pending_notes().clear();
    return false;
}
