#include "pusher/agent_summary.h"

#include "base/log.h"
#include "base/url.h"

#include <cstdio>

namespace {

// Copies `text` with any user information of a URL removed, for printing.
const char* safe_url(const char* text, char* buf, size_t size)
{
    url_strip_userinfo(text, buf, size);
    return buf;
}

} // namespace

void print_agent_summary(const char* src, const PusherTransfer& transfer)
{
    char safe[256];
    console_print("\tsrc : %s\r\n", safe_url(src, safe, sizeof(safe)));
    switch (transfer.mode) {
    case TRANSFER_TCP:
        console_print("\tprotocol : TCP\r\n");
        break;
    case TRANSFER_UDP:
        console_print("\tprotocol : UDP\r\n");
        break;
    case TRANSFER_RTSP:
        break;
    default:
        console_print("\tprotocol : Unknow\r\n");
        break;
    }
    if (transfer.mode == TRANSFER_RTSP) {
        console_print("\tprotocol : RTSP\r\n\trtspurl : %s\r\n", safe_url(transfer.rtspurl, safe, sizeof(safe)));
    } else {
        console_print("\tip : %s, vport : %d, aport : %d\r\n", transfer.ip, transfer.vport, transfer.aport);
    }
}

void print_pusher_heading(const char* verb, const char* name)
{
    if (name && name[0]) {
        console_print("%s pusher : \"%s\"\r\n", verb, name);
    } else {
        console_print("%s pusher : \r\n", verb);
    }
}

QuotedName quoted_name(const char* name)
{
    QuotedName out {};
    if (name && name[0]) {
        std::snprintf(out.text, sizeof(out.text), " \"%s\"", name);
    }
    return out;
}
