#pragma once
// Decodes one audio stream with libavcodec and hands every decoded frame to
// a callback as signed 16-bit interleaved samples, at the stream's own rate
// and channel count.

#include "media/audio_av.h"

#include <cstdint>
#include <vector>

// The frame is lent for the call only.
using AudioDecoderCallback = void (*)(AVFrame* frame, void* userData);

class CAudioDecoder {
public:
    CAudioDecoder() = default;
    ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder&) = delete;
    CAudioDecoder& operator=(const CAudioDecoder&) = delete;

    // bitsPerSample matters for G.726 only (0: 2 bits, 16 kbit/s).
    bool init(AVCodecID codecId, int sampleRate, int channels, int bitsPerSample);
    // The same with a system audio codec number, for audio as RTP carries it
    // (G.726 code words packed from the least significant bit).
    bool init(int codec, int sampleRate, int channels, int bitsPerSample);

    // 1 when the packet was decoded and its frames delivered, else 0. A
    // null packet drains the decoder.
    int decode(AVPacket* pkt);
    // Decodes `length` bytes of the caller's (they are copied first, so the
    // caller needs no padding); both times of the packet are `timestamp`.
    int decodeBuffer(const uint8_t* data, int length, int64_t timestamp);

    // Drains what the decoder still holds to the callback and releases it.
    void close();

    void setCallback(AudioDecoderCallback cb, void* user)
    {
        callback = cb;
        userData = user;
    }
    bool isOpened() const { return opened; }

private:
    int deliver(AVFrame* decoded);

    bool opened = false;
    int outSampleRate = 0;
    int outChannels = 0;
    const AVSampleFormat outSampleFmt = AV_SAMPLE_FMT_S16;
    const AVCodec* m_pCodec = nullptr;
    audio_av::CodecContextPtr codecContext;
    audio_av::FramePtr frame;
    audio_av::FramePtr outFrame;
    audio_av::SwrPtr resampler;
    audio_av::PacketPtr packet;
    // The caller's bytes plus the zeroed tail the decoders may read past
    // the end; grown as needed and reused.
    std::vector<uint8_t> padded;
    AudioDecoderCallback callback = nullptr;
    void* userData = nullptr;
};
