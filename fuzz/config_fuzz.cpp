// Arbitrary bytes as configuration text: parse, check the invariants of the
// result and of what the reader has to say about it, reset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"

#include "app/config.h"
#include "app/config_notes.h"

namespace {

bool port_ok(int port) { return port >= 1 && port <= 65535; }

// What every stored record promises its users.
bool record_ok(const PusherConfig& p)
{
    const bool plain = p.transfer.mode == TRANSFER_TCP || p.transfer.mode == TRANSFER_UDP;
    return std::strlen(p.src) > 0 && std::strlen(p.src) < sizeof(p.src)
        && std::strlen(p.transfer.rtspurl) < sizeof(p.transfer.rtspurl)
        && std::strlen(p.transfer.user) < sizeof(p.transfer.user)
        && std::strlen(p.transfer.pass) < sizeof(p.transfer.pass)
        && std::strlen(p.transfer.ip) < sizeof(p.transfer.ip) && p.audio.channels >= 0 && p.audio.channels <= 2
        && p.video.width >= 0 && p.video.framerate >= 0 && p.video.framerate <= kMaxFrameRate
        && (!plain || !(p.flags & PUSHER_FLAG_VIDEO) || port_ok(p.transfer.vport))
        && (!plain || !(p.flags & PUSHER_FLAG_AUDIO) || port_ok(p.transfer.aport))
        && (p.name[0] == '\0' || pusher_name_ok(p.name));
}

// No two stored pushers share a name.
bool names_unique(const PusherConfig* head)
{
    for (const PusherConfig* p = head; p; p = p->next) {
        for (const PusherConfig* q = p->next; q && p->name[0]; q = q->next) {
            if (std::strcmp(p->name, q->name) == 0) {
                return false;
            }
        }
    }
    return true;
}

// A finding is one line whatever the file holds: nothing in it can end the
// line early or forge another (a check prints it, the log writes it).
bool finding_ok(const std::string& what)
{
    for (const char c : what) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return !what.empty();
}

} // namespace

// Refused pushers are announced on standard output; keep the run quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    rtsp_config_reset();
    rtsp_parse_config(buf.data(), static_cast<int>(size));

    int count = 0;
    for (const PusherConfig* p = pusher_settings().pushers; p; p = p->next) {
        if (++count > pusher_limit(pusher_settings()) || !record_ok(*p)) {
            std::abort();
        }
    }
    if (!names_unique(pusher_settings().pushers)) {
        std::abort();
    }
    int errors = config_file::notes_left_out().errors;
    if (config_file::pending_notes().size() > config_file::kMaxNotes) {
        std::abort();
    }
    for (const config_file::Note& n : config_file::pending_notes()) {
        errors += n.error ? 1 : 0;
        if (!finding_ok(n.what) || (n.level >= LL_ERROR && !n.error)) {
            std::abort();
        }
    }
    std::string first;
    if (rtsp_config_errors(&first) != errors || (errors > 0) == first.empty()) {
        std::abort();
    }
    rtsp_config_log_notes(); // the log is closed: they are only dropped
    rtsp_config_reset();
    return 0;
}
