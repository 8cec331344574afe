// The play-only steps: what the server's SDP says the stream carries, the
// receivers fed with its RTP, and the codec parameters handed to the owner.

#include "rtsp/rtsp_pull.h"

#include "base/log.h"
#include "rtp/codec_table.h"
#include "rtp/rtp_depack.h"
#include "rtsp/rtsp_msg.h"
#include "rtsp/rtsp_pull_rx.h"
#include "rtsp/rtsp_request.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/rtsp_srtp.h"
#include "util/base64.h"
#include "util/text_words.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Turns a DESCRIBE answer into session state and uses that state around PLAY.
// rtsp_parse_media_info fills the media entries and derives codec, rate, channels and picture size
// from them; rtsp_init_depacketizers chooses receivers from those results, so it has to run
// afterwards. The play steps then give SDP parameters to the receivers or push them into the sink
// as frames, and rtsp_pull_media_rx routes packets by the same entry index: 0 video, 1 audio, 2
// application. The parameter getters read the SDP first and fall back on sets captured by the
// video receiver.
constexpr const char* kMediaTypes[] = { "video", "audio", "application" };
constexpr std::string_view kRtpmap = "a=rtpmap:";
constexpr std::string_view kDimensions = "a=x-dimensions:";
constexpr uint8_t kStartCode[] = { 0, 0, 0, 1 };
// Decoded parameter sets are at most this long behind their start code.
constexpr int kParamSetMax = 996;
constexpr int kSpropText = 1000;
constexpr int kH265SpropText = 512;
constexpr int kMp4ConfigText = 1000;
constexpr int kAacConfigText = 256;

// The encoding token of the first "a=rtpmap:" line among the medium's
// stored lines, empty when there is none.
void rtpmap_encoding(const RCUA_MEDIA& m, char* enc, int size)
{
    // Emptied first, so a medium without an rtpmap line gives its caller an empty token instead of
    // uninitialised stack bytes.
    enc[0] = '\0';
    for (const auto& line : m.lines) {
        if (std::strncmp(line, kRtpmap.data(), kRtpmap.size()) != 0) {
            continue;
        }
        const int len = static_cast<int>(strnlen(line, RCUA_LINE_SIZE));
        int next = static_cast<int>(kRtpmap.size());
        char pt[16];
        // The payload type is read only to move `next` past it; it is not compared with the
        // entry's own list. "a=rtpmap:97 MPEG4-GENERIC/48000/2" thus yields
        // "MPEG4-GENERIC/48000/2".
        get_word(line, next, len, pt, sizeof pt, &next, WORD_MODE_DIGITS);
        // The token runs to the next blank: "/" and "-" belong to it.
        while (next < len && (line[next] == ' ' || line[next] == '\t')) {
            ++next;
        }
        int n = 0;
        // Stopping at size - 1 keeps room for the NUL; a longer token is cut.
        while (next + n < len && line[next + n] != ' ' && line[next + n] != '\t' && n < size - 1) {
            enc[n] = line[next + n];
            ++n;
        }
        enc[n] = '\0';
        return;
    }
}

// The static payload type is tried first and the rtpmap name second, so the name wins when both
// are known. If neither is, video_codec keeps the value it had.
void parse_video(RcuaSession& s)
{
    const RCUA_MEDIA& m = s.media[0];
    if (m.pt_count <= 0) {
        return;
    }
    if (const CodecInfo* c = codec_by_static_payload_type(MEDIA_KIND_VIDEO, m.pt[0])) {
        s.video_codec = c->codec;
    }
    char enc[64];
    rtpmap_encoding(m, enc, sizeof enc);
    if (const CodecInfo* c = codec_by_video_encoding(enc)) {
        s.video_codec = c->codec;
    }
}

// Later sources override earlier ones: static payload type, rtpmap name, rate and channels of the
// rtpmap line, then the codec table. Without an rtpmap token the function ends early, and the
// sample rate and channel count stay as they were.
void parse_audio(RcuaSession& s)
{
    const RCUA_MEDIA& m = s.media[1];
    if (m.pt_count <= 0) {
        return;
    }
    if (const CodecInfo* c = codec_by_static_payload_type(MEDIA_KIND_AUDIO, m.pt[0])) {
        s.audio_codec = c->codec;
    }
    char enc[64];
    rtpmap_encoding(m, enc, sizeof enc);
    if (!enc[0]) {
        return;
    }
    if (const ReceivedAudioCodec named = codec_by_audio_encoding(enc); named.codec) {
        s.audio_codec = named.codec->codec;
        // Zero means that the name says nothing about the code size, so the session's value is
        // kept.
        if (named.code_bits != 0) {
            s.g726_bits = named.code_bits;
        }
    }
    // A rate without a channel count means mono: "PCMU/8000" sets 8000 and 1 channel, while
    // "L16/44100/2" sets 44100 and 2. A rate of zero is not taken over, but the channel count
    // still is.
    if (const RtpmapEncoding e = split_rtpmap_encoding(enc); e.has_rate) {
        if (e.rate > 0) {
            s.sample_rate = e.rate;
        }
        s.channels = e.channels > 0 ? e.channels : 1;
    }
    // A codec whose line cannot tell its format (G.722's clock runs at
    // half its rate) has it from the table.
    if (const CodecInfo* c = codec_info(MEDIA_KIND_AUDIO, s.audio_codec)) {
        // A zero in the table means that it fixes no value, and what the rtpmap line gave stays.
        s.sample_rate = c->received.rate != 0 ? c->received.rate : s.sample_rate;
        s.channels = c->received.channels != 0 ? c->received.channels : s.channels;
    }
}

void parse_jpeg_size(RcuaSession& s)
{
    const RCUA_MEDIA& m = s.media[0];
    if (s.video_codec != VIDEO_CODEC_JPEG || !m.lines[0][0]) {
        return;
    }
    // The first line that yields two numbers wins: "a=x-dimensions:1280,720" sets 1280 by 720. A
    // malformed one is passed over, and an empty entry marks the end of the stored lines.
    for (const auto& line : m.lines) {
        if (!line[0]) {
            return;
        }
        if (strncasecmp(line, kDimensions.data(), kDimensions.size()) != 0) {
            continue;
        }
        int w = 0;
        int h = 0;
        if (std::sscanf(line + kDimensions.size(), "%d,%d", &w, &h) == 2) {
            s.jpeg_width = w;
            s.jpeg_height = h;
            return;
        }
    }
}

// Base64 `text` (at most `len` characters) behind the start code into
// `out`; the total length, or 0 when nothing decodes or it does not fit.
int decode_param_set(const char* text, int len, uint8_t* out, int size)
{
    // There must be room for the start code and at least one byte behind it; this also keeps the
    // copy below inside `out`.
    if (size <= static_cast<int>(sizeof kStartCode)) {
        return 0;
    }
    std::memcpy(out, kStartCode, sizeof kStartCode);
    // The decoder sees only the room behind the start code, and its count leaves those 4 bytes
    // out. 10 decoded bytes therefore return 14.
    const int n = base64_decode(text, len, out + sizeof kStartCode, size - static_cast<int>(sizeof kStartCode));
    return n > 0 ? n + static_cast<int>(sizeof kStartCode) : 0;
}

// False tells the caller that nothing was delivered, which ends the sequence of sets. The buffer
// lives only for this call, so a sink that needs the bytes later has to copy them.
bool deliver_param_set(const char* text, int len, RtspFrameSink& sink)
{
    uint8_t buf[sizeof kStartCode + kParamSetMax];
    const int n = decode_param_set(text, len, buf, sizeof buf);
    if (n == 0) {
        return false;
    }
    sink.deliver_frame(0, buf, n, 0, 0);
    return true;
}

// `out.size` is the room on entry and the length on return. A set that does not fit is refused
// whole, never cut, and leaves the size at 0.
bool copy_out(std::span<const uint8_t> set, RtspParamOut& out)
{
    if (set.empty() || static_cast<int>(set.size()) > out.size) {
        out.size = 0;
        return false;
    }
    std::memcpy(out.data, set.data(), set.size());
    out.size = static_cast<int>(set.size());
    return true;
}

// A stream set from the receiver of entry 0, when there is one.
std::span<const uint8_t> captured(const RcuaSession& s, RtspParamSet kind)
{
    // The span points into the receiver's own record, so it must not be used after
    // rtsp_release_depacketizers.
    const RtspMediaReceiver* r = s.receivers.media[0].get();
    return r ? r->captured(kind) : std::span<const uint8_t> {};
}

} // namespace

void rtsp_parse_media_info(RcuaSession* s, RTSP_MSG* msg)
{
    for (int i = 0; i < 3; ++i) {
        rtsp_get_remote_media_ctl(msg, s->media[i].ctl, sizeof s->media[i].ctl, kMediaTypes[i]);
    }
    if (rtsp_has_sdp(msg)) {
        for (int i = 0; i < 3; ++i) {
            RCUA_MEDIA& m = s->media[i];
            rtsp_get_remote_cap(msg, kMediaTypes[i], &m.pt_count, m.pt, &m.r_port);
            rtsp_get_remote_media_lines(msg, kMediaTypes[i], m.lines);
        }
        parse_video(*s);
        parse_audio(*s);
        // Has to follow parse_video, because it does nothing unless the codec found there is JPEG.
        parse_jpeg_size(*s);
    }
    for (int i = 0; i < RCUA_MEDIA_COUNT; ++i) {
        rcua_parse_crypto(s, i);
    }
}

bool rtsp_init_depacketizers(RcuaSession* s)
{
    // The assignments below touch only entries that have a control. Without this release, a second
    // call could leave the receiver of an earlier description in an entry that no longer has one.
    rtsp_release_depacketizers(s);
    if (s->media[0].ctl[0]) {
        // May store null for a codec that has no depacketizer; the entry then behaves like one
        // without a control.
        s->receivers.media[0] = rtsp_make_video_receiver(s->video_codec, s->jpeg_width, s->jpeg_height);
    }
    if (s->media[1].ctl[0] && s->audio_codec != AUDIO_CODEC_NONE) {
        s->receivers.media[1] = rtsp_make_audio_receiver(s->audio_codec);
    }
    if (s->media[2].ctl[0]) {
        s->receivers.media[2] = rtsp_make_metadata_receiver();
    }
    return true;
}

void rtsp_play_audio_params(RcuaSession* s)
{
    if (s->audio_codec != AUDIO_CODEC_AAC) {
        return;
    }
    // Used when the fmtp line does not say otherwise. 13 bits of size and 3 of index make the
    // usual 16-bit AU header of AAC over RTP.
    int size_length = 13;
    int index_length = 3;
    int index_delta_length = 3;
    char config[kAacConfigText];
    if (get_aac_fmtp_params(s, &size_length, &index_length, &index_delta_length, config, sizeof config)) {
        // Two hex digits make one byte, so half the text size is always enough: "1210" becomes the
        // 2 bytes 12 10.
        uint8_t bytes[kAacConfigText / 2];
        const int n = rtp_hex_decode(config, bytes, sizeof bytes);
        // The session owns this block. Pointer and length are cleared together before the new one
        // is made, so a failed decode or allocation leaves null and 0, not a freed pointer.
        std::free(s->aac_config);
        s->aac_config = nullptr;
        s->aac_config_len = 0;
        if (n > 0) {
            s->aac_config = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
            if (s->aac_config) {
                std::memcpy(s->aac_config, bytes, static_cast<size_t>(n));
                s->aac_config_len = n;
            }
        }
    }
    // Runs even when no fmtp parameters were found, so the receiver gets the defaults. The
    // receivers must exist by now, or the lengths are lost.
    if (RtspMediaReceiver* r = s->receivers.media[1].get()) {
        r->set_aac_lengths(size_length, index_length, index_delta_length);
    }
}

void rtsp_play_video_params(RcuaSession* s, RtspFrameSink& sink)
{
    // H.264 and H.265 sets travel to the sink as frames of their own, while the MPEG-4 config goes
    // into the receiver. Other codecs have nothing to announce here.
    switch (s->video_codec) {
    case VIDEO_CODEC_H264:
        send_h264_params(s, sink);
        break;
    case VIDEO_CODEC_MP4: {
        char config[kMp4ConfigText];
        if (get_mp4v_config(s, config, sizeof config) && s->receivers.media[0]) {
            s->receivers.media[0]->set_mpeg4_config(config);
        }
        break;
    }
    case VIDEO_CODEC_H265:
        send_h265_params(s, sink);
        break;
    default:
        break;
    }
}

void rtsp_pull_media_rx(RcuaSession* s, int index, uint8_t* pkt, int len, RtspFrameSink& sink)
{
    if (index < 0 || index >= 3) {
        return;
    }
    // Packets for an entry without a receiver are dropped silently.
    if (RtspMediaReceiver* r = s->receivers.media[index].get()) {
        r->rx(pkt, len, sink);
    }
}

void rtsp_release_depacketizers(RcuaSession* s)
{
    for (auto& r : s->receivers.media) {
        r.reset();
    }
}

void send_h264_params(const RcuaSession* s, RtspFrameSink& sink)
{
    char sprop[kSpropText];
    if (!get_h264_sprop(s, sprop, sizeof sprop) || !sprop[0]) {
        return;
    }
    const char* comma = std::strchr(sprop, ',');
    // With "Z0IAKQ==,aM48gA==" the first set is the 8 characters before the comma and the second
    // starts right behind it. Without a comma the whole text is one set.
    const int first = comma ? static_cast<int>(comma - sprop) : static_cast<int>(std::strlen(sprop));
    if (!deliver_param_set(sprop, first, sink) || !comma) {
        return;
    }
    deliver_param_set(comma + 1, static_cast<int>(std::strlen(comma + 1)), sink);
}

void send_h265_params(RcuaSession* s, RtspFrameSink& sink)
{
    char vps[kH265SpropText];
    char sps[kH265SpropText];
    char pps[kH265SpropText];
    bool donl = false;
    if (!get_h265_sprop(s, &donl, vps, sizeof vps, sps, sizeof sps, pps, sizeof pps)) {
        return;
    }
    // Done before the delivery, so a set that fails to decode and ends the function cannot leave
    // the receiver without this setting.
    if (s->receivers.media[0]) {
        s->receivers.media[0]->set_h265_donl(donl);
    }
    // The order is VPS, SPS, PPS. An absent set is skipped, whereas one that does not decode ends
    // the loop.
    for (const char* set : { vps, sps, pps }) {
        if (set[0] && !deliver_param_set(set, static_cast<int>(std::strlen(set)), sink)) {
            return;
        }
    }
}

bool get_h264_params(const RcuaSession* s, RtspParamOut& sps, RtspParamOut& pps)
{
    char sprop[kSpropText];
    if (get_h264_sprop(s, sprop, sizeof sprop) && sprop[0]) {
        // The size fields carry the room in and the length out, so the room is saved before they
        // are zeroed.
        const int room_sps = sps.size;
        const int room_pps = pps.size;
        sps.size = 0;
        pps.size = 0;
        bool first_ok = false;
        const char* part = sprop;
        for (int i = 0; i < 2 && part; ++i) {
            const char* comma = std::strchr(part, ',');
            const int len = comma ? static_cast<int>(comma - part) : static_cast<int>(std::strlen(part));
            uint8_t buf[sizeof kStartCode + kParamSetMax];
            const int n = decode_param_set(part, len, buf, sizeof buf);
            if (i == 0) {
                // The return value depends on this first part alone. A second part that fails to
                // decode, or a set too large for its room, shows only as a size of 0.
                first_ok = n > 0;
            }
            if (n > 0) {
                // The low five bits of the first byte behind the start code are the NAL unit type:
                // 0x67 & 31 is 7, an SPS, and 0x68 & 31 is 8, a PPS. Sorting by type makes the
                // order in the SDP irrelevant; other types are ignored.
                const int type = buf[sizeof kStartCode] & 31;
                RtspParamOut* out = type == 7 ? &sps : type == 8 ? &pps : nullptr;
                const int room = type == 7 ? room_sps : room_pps;
                if (out && n <= room) {
                    std::memcpy(out->data, buf, static_cast<size_t>(n));
                    out->size = n;
                }
            }
            part = comma ? comma + 1 : nullptr;
        }
        return first_ok;
    }
    // Reached only when the SDP has no sets. Text that is present but does not decode has already
    // returned above, without trying the stream.
    const std::span<const uint8_t> s_set = captured(*s, RtspParamSet::Sps);
    const std::span<const uint8_t> p_set = captured(*s, RtspParamSet::Pps);
    if (s_set.empty() || p_set.empty()) {
        sps.size = 0;
        pps.size = 0;
        return false;
    }
    return copy_out(s_set, sps) && copy_out(p_set, pps);
}

bool get_h265_params(const RcuaSession* s, RtspParamOut& sps, RtspParamOut& pps, RtspParamOut& vps)
{
    char vps_text[kH265SpropText];
    char sps_text[kH265SpropText];
    char pps_text[kH265SpropText];
    if (get_h265_sprop(s, nullptr, vps_text, sizeof vps_text, sps_text, sizeof sps_text, pps_text,
            sizeof pps_text)) {
        const struct {
            const char* text;
            RtspParamOut* out;
        } sets[] = { { vps_text, &vps }, { sps_text, &sps }, { pps_text, &pps } };
        for (const auto& set : sets) {
            const int room = set.out->size;
            set.out->size = 0;
            // An absent set keeps size 0 and does not count as a failure, so callers have to check
            // each size even when the result is true.
            if (!set.text[0]) {
                continue;
            }
            const int n = decode_param_set(set.text, static_cast<int>(std::strlen(set.text)), set.out->data, room);
            if (n == 0) {
                return false;
            }
            set.out->size = n;
        }
        return true;
    }
    const std::span<const uint8_t> v = captured(*s, RtspParamSet::Vps);
    const std::span<const uint8_t> sp = captured(*s, RtspParamSet::Sps);
    const std::span<const uint8_t> p = captured(*s, RtspParamSet::Pps);
    // Unlike the SDP branch, the stream has to have supplied all three sets before any is handed
    // out.
    if (v.empty() || sp.empty() || p.empty()) {
        vps.size = 0;
        sps.size = 0;
        pps.size = 0;
        return false;
    }
    return copy_out(v, vps) && copy_out(sp, sps) && copy_out(p, pps);
}
