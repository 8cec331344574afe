#pragma once
// The seam between an agent and where its RTP goes: plain RTP over UDP or
// TCP, or an RTSP publication, chosen by the transfer mode.

#include <memory>

struct RSPUA;

class Transfer {
public:
    virtual ~Transfer() = default;
    // Opens the output for the agent's media and puts the sockets, RTP
    // destinations and transport flags the send threads use into the
    // agent. False when media cannot flow.
    virtual bool open(RSPUA& rua) = 0;
    // Releases what open took; the agent's send threads have ended.
    virtual void close(RSPUA& rua) = 0;
};

// The output of a transfer mode; null for an unknown mode.
std::unique_ptr<Transfer> make_transfer(int mode);
std::unique_ptr<Transfer> make_tcp_transfer();
std::unique_ptr<Transfer> make_udp_transfer();
std::unique_ptr<Transfer> make_rtsp_transfer();

// Gives the agent fresh RTP identities and opens the output of its mode.
bool rtsp_transfer_open(RSPUA* rua);
// Closes the agent's output (its send threads have ended).
void rtsp_transfer_close(RSPUA* rua);
