#pragma once
// Receive side of RTP: the header check of every received packet and the
// depacketizers that rebuild whole frames from the payloads of a played
// stream. H.264 and H.265 come out in start-code form, AAC as raw access
// units, MPEG-4 Part 2 behind the stream configuration, Motion JPEG as
// complete JPEG files, everything else (G.711, G.726, G.722, Opus, ONVIF
// metadata) as the collected payload bytes.
//
// Every depacketizer assembles a frame in one buffer of its own and lends
// it to the frame callback: the bytes are valid for the call only. The
// video buffers start at 2 MiB and grow (doubling, never shrinking) up to
// kRtpDepackMaxFrame, so a steady stream allocates nothing per packet; a
// frame beyond that is dropped whole with an ERROR line. The audio and
// metadata buffers are fixed at 8 KiB.
//
// One thread feeds a depacketizer; the callback runs on that thread.
// Packets are never modified.

#include <cstdint>
#include <memory>

// A finished frame: `data[0, size)` lent for the call, the RTP timestamp
// and the sequence number of the packet that completed it.
using RtpFrameCallback = void (*)(uint8_t* data, int size, uint32_t timestamp, uint16_t sequence, void* userData);

// State of one received RTP stream, filled by rtp_data_rx.
struct RtpRxState {
    uint16_t marker : 1 = 0;      // marker bit of the last accepted packet
    uint16_t lost : 1 = 0;        // a sequence gap was seen; the depacketizer clears it
    uint16_t payloadType : 8 = 0; // learned from the first packet
    // payloadType and prevSeq hold values: 0 is a valid payload type
    // (PCMU) and a valid sequence number, so neither can mean "none".
    uint16_t ptKnown : 1 = 0;
    uint16_t seqKnown : 1 = 0;
    uint16_t prevSeq = 0;          // sequence number of the last accepted packet
    uint32_t prevSsrc = 0;         // SSRC of the last accepted packet; 0 = none yet
    uint32_t timestamp = 0;        // RTP timestamp of the last accepted packet
    const uint8_t* payload = nullptr; // its payload, inside the caller's packet
    uint32_t payloadLen = 0;
};

// Checks and parses one RTP packet (header, CSRCs, extension, padding),
// learns the payload type from the first packet and refuses any other
// later, and notes SSRC changes and sequence gaps (WARN lines; a gap sets
// `lost`). True when the packet was accepted; the payload fields then
// describe it.
bool rtp_data_rx(RtpRxState* state, const uint8_t* packet, int length);

// Bytes kept free in front of every frame buffer.
constexpr int kRtpDepackHeadroom = 32;
// First allocation of the video depacketizers.
constexpr int kRtpDepackVideoAlloc = 0x200000;
// Allocation of the audio and metadata depacketizers (fixed).
constexpr int kRtpDepackAudioAlloc = 8192;
// Largest frame a video depacketizer builds.
constexpr int kRtpDepackMaxFrame = 16 * 1024 * 1024;

// What every depacketizer record holds after its RtpRxState.
struct RtpDepackHead {
    RtpRxState rx;
    std::unique_ptr<uint8_t[]> allocation;
    uint8_t* buf = nullptr; // allocation + kRtpDepackHeadroom; moves when the buffer grows
    int bufLen = 0;         // bytes at buf
    int curLen = 0;         // bytes of the frame being built
    int maxLen = 0;         // bufLen may grow up to this
    // The frame under way was dropped (too big): its remaining packets
    // are refused, up to and including the one with the marker bit or up
    // to the first packet of another timestamp (when the marker is lost).
    bool dropping = false;
    uint32_t droppedTimestamp = 0;
    RtpFrameCallback callback = nullptr;
    void* userData = nullptr;
};

// Parameter-set store: the start code 00 00 00 01, then the first unit of
// its type seen, if it is at most 252 bytes long.
constexpr int kRtpParamStoreSize = 256;

struct H264Depacketizer : RtpDepackHead {
    uint8_t spsStore[kRtpParamStoreSize] {};
    int spsLen = 0; // bytes used including the start code; 0 = none
    uint8_t ppsStore[kRtpParamStoreSize] {};
    int ppsLen = 0;
    int unitStart = -1; // where the unit being built starts in buf; -1 = none open
};

struct H265Depacketizer : RtpDepackHead {
    bool donlPresent = false; // the SDP's sprop-depack-buf-nalus is above 0
    uint8_t vpsStore[kRtpParamStoreSize] {};
    int vpsLen = 0;
    uint8_t spsStore[kRtpParamStoreSize] {};
    int spsLen = 0;
    uint8_t ppsStore[kRtpParamStoreSize] {};
    int ppsLen = 0;
    int unitStart = -1;
};

struct AacDepacketizer : RtpDepackHead {
    // AU header field widths in bits, from the SDP fmtp.
    int sizeLength = 0;
    int indexLength = 0;
    int indexDeltaLength = 0;
};

struct Mpeg4Depacketizer : RtpDepackHead {
    int configLen = 0; // stream configuration at the start of buf, sent in front of every frame
};

struct MjpegDepacketizer : RtpDepackHead {
    // Picture size from the session description, for pictures whose
    // RTP/JPEG header carries 0.
    int defaultWidth = 0;
    int defaultHeight = 0;
    // JPEG header bytes in front of the scan data of the picture being
    // built; 0 while no picture is under way.
    int headerLen = 0;
};

struct PcmDepacketizer : RtpDepackHead {
    // Hand on every packet's payload by itself. Audio packets are whole
    // frames and most senders set the marker only at a talk spurt, so
    // collecting up to a marker would hold sound back for up to a buffer's
    // worth; metadata documents span packets up to the marker.
    bool eachPacket = false;
};

// H.264 (RFC 6184: single NAL units, STAP-A/B, MTAP16/24, FU-A/B) and
// H.265 (RFC 7798: single NAL units, aggregation packets, fragmentation
// units). Init: the record is reset and its buffer allocated; 0, or -1
// when the allocation fails. Release frees the buffer and resets the
// record. The data entries parse one whole RTP packet: 1 if used, 0 if
// refused.
int h264_depacketizer_init(H264Depacketizer* d, RtpFrameCallback callback, void* userData);
void h264_depacketizer_release(H264Depacketizer* d);
int h264_data_rx(H264Depacketizer* d, const uint8_t* packet, int length);

int h265_depacketizer_init(H265Depacketizer* d, RtpFrameCallback callback, void* userData);
void h265_depacketizer_release(H265Depacketizer* d);
int h265_data_rx(H265Depacketizer* d, const uint8_t* packet, int length);

// AAC (RFC 3640, AAC-hbr), MPEG-4 Part 2 (RFC 3016), Motion JPEG (RFC
// 2435) and the plain collector. Init: 1, or 0 when the allocation fails.
// Data entries: 1 if the packet was used, 0 if refused.
int aac_depacketizer_init(AacDepacketizer* d, RtpFrameCallback callback, void* userData);
void aac_depacketizer_release(AacDepacketizer* d);
int aac_data_rx(AacDepacketizer* d, const uint8_t* packet, int length);

int mpeg4_depacketizer_init(Mpeg4Depacketizer* d, RtpFrameCallback callback, void* userData);
void mpeg4_depacketizer_release(Mpeg4Depacketizer* d);
// Puts the stream configuration (the SDP's config= value in hex) in front
// of every frame. False, leaving no configuration, when the text is not
// hex or too long.
bool mpeg4_depacketizer_set_config(Mpeg4Depacketizer* d, const char* hex);
int mpeg4_data_rx(Mpeg4Depacketizer* d, const uint8_t* packet, int length);

int mjpeg_depacketizer_init(MjpegDepacketizer* d, RtpFrameCallback callback, void* userData);
void mjpeg_depacketizer_release(MjpegDepacketizer* d);
int mjpeg_data_rx(MjpegDepacketizer* d, const uint8_t* packet, int length);

int pcm_depacketizer_init(PcmDepacketizer* d, RtpFrameCallback callback, void* userData);
void pcm_depacketizer_release(PcmDepacketizer* d);
int pcm_data_rx(PcmDepacketizer* d, const uint8_t* packet, int length);

// Decodes a text of hex digits (either case) into out[0, size). The result
// has (length + 1) / 2 bytes, a final odd digit giving the high nibble of
// the last one. Returns that length, or 0 (nothing written) for a
// character that is not a hex digit or a result that does not fit.
int rtp_hex_decode(const char* text, uint8_t* out, int size);
