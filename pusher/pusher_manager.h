#pragma once
// The pusher manager: builds one agent per configured pusher, keeps them
// running (rebuilding an agent after a failure) and tears everything down.

#include "pusher/pusher_config.h"
#include "base/log.h"

#include <cstdint>
#include <string>
#include <memory>

class MediaSource;
class Transfer;

constexpr int kDefaultReconnIntervalSec = 15;
constexpr const char* kLogFileName = "voxtrel.log";
constexpr const char* kBannerVersion = "V6.5";

// Task queue events.
// A reconnect carries the agent's pool index and run; a rebuild (a
// reconnect whose build failed and is tried again) carries the ticket of the
// pusher's place on the waiting list, never its record's address.
enum : int { PUSHER_EVT_RECONN = 1, PUSHER_EVT_REBUILD = 2, PUSHER_EVT_EXIT = 4 };

bool rtsp_pusher_start1();
void rtsp_pusher_stop();
// Puts a newly read configuration in force while the pushers run: a pusher
// configured the same as before (wherever it stands in the list) keeps its
// agent untouched, one that is gone or changed is stopped, one that is new
// is started. The process-wide settings are taken over; a changed reconnect
// interval counts from the next pause. Takes the records of `next` (its
// list is emptied).
void rtsp_pusher_apply_config(PusherSettings& next);

bool rtsp_pusher_init(PusherConfig* config);
// A pusher failed to start or to open its transfer: the held lines of the
// attempt are written when they differ from those of its last failure, and
// dropped when they repeat it.
// Where a pusher's start got to: its agent built (source opened and
// prepared), then its transfer opened.
enum class PusherStage { Build, Open };
void rtsp_pusher_note_failure(const PusherConfig* config, LogHold& hold, PusherStage stage);
// The pusher got through `stage`: "up again" when that is past where it
// failed before (a build that succeeds says nothing about a transfer that
// failed after it).
void rtsp_pusher_note_success(const PusherConfig* config, PusherStage stage);

// What agents are made of. Unset parts are the usual ones: the source its
// text names and the output of its transfer mode. Tests put in scripted
// parts.
struct AgentParts {
    std::unique_ptr<MediaSource> (*source)(const PusherConfig& config) = nullptr;
    std::unique_ptr<Transfer> (*output)(const PusherConfig& config) = nullptr;
};
void rtsp_pusher_set_parts(const AgentParts& parts);

// Whether the relay source of pusher slot `slot` (its place in the
// configuration) is connected right now: 1 or 0; -1 when the pusher is no
// relay or has no agent at the moment.
int rtsp_pusher_source_connected(int slot);

// The name of pusher slot `slot`: "" when it has none or there is no such
// pusher.
std::string rtsp_pusher_name(int slot);

// The next even local UDP port for RTP/RTCP pairs: 40000, 40002, ... 65534, 40000.
uint16_t rtsp_get_udp_port();

