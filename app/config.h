#pragma once
// The daemon's configuration: a few process-wide settings and at most two
// pushers, read once at start from one XML file.

#include <cstdint>

// Transfer modes.
enum : int { TRANSFER_TCP = 0, TRANSFER_UDP = 1, TRANSFER_RTSP = 2 };

// Video codec numbers (0 none).
enum : int { VIDEO_CODEC_NONE = 0, VIDEO_CODEC_H264 = 1, VIDEO_CODEC_MP4 = 2, VIDEO_CODEC_JPEG = 3, VIDEO_CODEC_H265 = 4 };

// Audio codec numbers (0 none).
enum : int {
    AUDIO_CODEC_NONE = 0,
    AUDIO_CODEC_G711A = 1,
    AUDIO_CODEC_G711U = 2,
    AUDIO_CODEC_G726 = 3,
    AUDIO_CODEC_AAC = 4,
    AUDIO_CODEC_G722 = 5,
    AUDIO_CODEC_OPUS = 6,
};

// PusherConfig.flags bits.
enum : uint8_t {
    PUSHER_FLAG_VIDEO = 1u << 0,
    PUSHER_FLAG_AUDIO = 1u << 1,
    PUSHER_FLAG_METADATA = 1u << 2,
    PUSHER_FLAG_SRTP = 1u << 3,
};

constexpr int kMaxPushers = 2;
constexpr double kMaxFrameRate = 240.0;
constexpr const char* kDefaultConfigFile = "voxtrel.cfg";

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
// rtsp_free_pushers (or free() each record).
struct PusherConfig {
    PusherConfig* next;
    char src[256];
    PusherTransfer transfer;
    uint8_t flags;
    PusherVideo video;
    PusherAudio audio;
};

// Process-wide settings read from the file.
struct PusherSettings {
    uint8_t log_enable;
    int log_level;
    int loop_nums;
    int reconn_interval; // seconds
    PusherConfig* pushers; // singly linked, file order, at most kMaxPushers
};

// The one settings record of the process.
PusherSettings& rtsp_settings();

// Resets every setting to 0, frees the pusher list and drops unwritten
// notes.
void rtsp_config_reset();

// Reads and parses the file (null or empty path: kDefaultConfigFile).
// True when the file was read and is well-formed XML, also with no pusher.
// Anything but a regular file is refused before it is read (a FIFO or a
// device could block or never end), with a line on standard output and in
// the log; so is a document that is not well-formed, with the position.
bool rtsp_read_config(const char* path);

// Reading keeps what it has to say about the values (numbers that are not
// plain decimal, frame rates brought into range, refused pushers) until the
// log settings read from the same file are in force; this writes those
// lines to the log, in order, and forgets them. Refused pushers are also
// printed on standard output at once, so a disabled log hides nothing.
void rtsp_config_log_notes();

// Parses configuration text held in a writable, zero-terminated buffer of
// `len` bytes (the buffer must stay valid only for the call). Appends to the
// current settings as rtsp_read_config does; the list never grows beyond
// kMaxPushers records.
bool rtsp_parse_config(char* text, int len);

// Frees the pusher list.
void rtsp_free_pushers();

// Table look-ups, case-insensitive: -1 for an unknown mode word, 0 for an
// unknown codec word.
int rtsp_parse_mode(const char* text);
int rtsp_parse_video_codec(const char* text);
int rtsp_parse_audio_codec(const char* text);
