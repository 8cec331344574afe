#pragma once
// What a source text names: a relay URL, device words or a file.

// What a source text names. Exposed for tests.
struct SourceDevices {
    bool camera = false;
    bool screen = false;
    bool window = false;
    bool audio = false;
    int video_index = 0;
    int audio_index = 0;
    char window_name[256] = {};
    char camera_name[256] = {};
    char audio_name[256] = {};
};
bool is_relay_url(const char* src);
// Parses device words ("videodevice[N|=NAME]", "audiodevice[...]",
// "screenlive[N]", "window=NAME", two of them joined by '+').
bool parse_device_words(const char* src, SourceDevices* out);
