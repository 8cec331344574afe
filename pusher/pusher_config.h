#pragma once
// The configuration as the pushers see it: a few process-wide settings and
// up to max_pushers pusher records. The application fills it from the
// configuration file; the pusher manager and its agents read it.

#include "base/codec_ids.h"

#include <cstdint>

// Transfer modes.
enum : int { TRANSFER_TCP = 0, TRANSFER_UDP = 1, TRANSFER_RTSP = 2 };

// How a relayed RTSP source is received (PusherConfig.src_transport).
enum : int { SOURCE_TRANSPORT_TCP = 0, SOURCE_TRANSPORT_UDP = 1, SOURCE_TRANSPORT_MULTICAST = 2 };

// PusherConfig.flags bits.
enum : uint8_t {
    PUSHER_FLAG_VIDEO = 1u << 0,
    PUSHER_FLAG_AUDIO = 1u << 1,
    PUSHER_FLAG_METADATA = 1u << 2,
    PUSHER_FLAG_SRTP = 1u << 3,
};

// Pushers a file may allow at most (max_pushers), and as many as it allows
// when it says nothing. Every per-pusher table is sized by the ceiling, so a
// reload never has to grow one while agents read it.
constexpr int kMaxPushers = 256;
constexpr int kDefaultMaxPushers = 2;
// A pusher's name: letters, digits, '-', '_' and '.', so that it is safe as
// it is in metrics labels, log lines and markup.
constexpr int kMaxPusherName = 64;
constexpr double kMaxFrameRate = 240.0;

// Text fields hold their value whole: a value that does not fit refuses the
// pusher instead of being cut. Credentials get room for any realistic one.
struct PusherTransfer {
    int mode;
    char rtspurl[256];
    char user[256];
    char pass[256];
    char ip[64];
    int vport; // 1-65535 when the mode is TCP or UDP and the medium is configured
    int aport;
};

struct PusherVideo {
    int codec;
    int width;
    int height;
    double framerate; // 0 (not configured) or within (0, kMaxFrameRate]
    int bitrate; // kbit/s
};

struct PusherAudio {
    int codec;
    int samplerate;
    int channels;
    int bitrate; // kbit/s
};

// Records come zero-filled from calloc; release the list with
// free_pusher_configs (or free() each record).
struct PusherConfig {
    PusherConfig* next;
    char name[kMaxPusherName + 1]; // "" when the pusher has none: it is known by its place
    char src[256];
    PusherTransfer transfer;
    uint8_t flags;
    PusherVideo video;
    PusherAudio audio;
    int src_transport; // SOURCE_TRANSPORT_*: an RTSP source's RTP over its connection, UDP or multicast
};

// Process-wide settings read from the file.
struct PusherSettings {
    uint8_t log_enable;
    int log_level;
    int loop_nums;
    int reconn_interval; // seconds
    int max_pushers; // 0 (not read: kDefaultMaxPushers) or 1..kMaxPushers
    PusherConfig* pushers; // singly linked, file order, at most max_pushers
};

// The one settings record of the process.
PusherSettings& pusher_settings();

// The limit in force: max_pushers, or the default when it was not set.
int pusher_limit(const PusherSettings& s);

// Whether `text` may name a pusher (see kMaxPusherName).
bool pusher_name_ok(const char* text);

// How messages name a pusher: `pusher "lobby"` when it has a name, else
// `pusher N` with its 1-based place (`index` + 1).
struct PusherLabel {
    char text[kMaxPusherName + 16];
};
PusherLabel pusher_label(const PusherConfig* config, int index);

// Frees the pusher list.
void free_pusher_configs();
// Frees a list that is not the settings' own (null is fine).
void free_pusher_list(PusherConfig* head);

// True when two records configure the same pusher: every field but the list
// link, texts compared up to their end.
bool pusher_config_same(const PusherConfig& a, const PusherConfig& b);
