#pragma once
// Encodes PCM audio to G.711 A-law/µ-law, G.726, AAC, G.722 or Opus with
// libavcodec. Input arrives as decoded frames or as interleaved buffers from
// a capture; it is converted to the codec's rate, channels and sample format
// when they differ, collected until a whole codec frame is there, and every
// encoded packet goes to the subscribers with the samples it covers.

#include "media/audio_av.h"

#include <cstdint>
#include <mutex>
#include <vector>

// Filled by the caller and copied by init(). Sample formats are libavutil
// AVSampleFormat values.
struct AudioEncodeParam {
    int srcSampleRate = 0;
    int srcChannels = 0;
    int srcSampleFmt = 0;
    int codec = 0;      // AUDIO_CODEC_*
    int sampleRate = 0;
    int channels = 0;   // 1 or 2
    int bitrate = 0;    // kbit/s; 0 or less: automatic
    int sampleFmt = 0;  // AAC overrides it with float planar
};

// (data, size, samples per channel the packet covers (0 while draining at
// close), user). The data is lent for the call only.
using AudioEncoderCallback = void (*)(uint8_t* data, int size, int samples, void* user);

class CAudioEncoder {
public:
    CAudioEncoder() = default;
    ~CAudioEncoder();
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    bool init(const AudioEncodeParam* param);
    // 1 when the audio was taken (and any full frame encoded), 0 otherwise.
    int encode(AVFrame* frame);
    int encodeBuffer(uint8_t* data, int size);

    void addCallback(AudioEncoderCallback callback, void* userData);
    void delCallback(AudioEncoderCallback callback, void* userData);

    // Newly allocated (malloc) "a=fmtp:" line for AAC, else null; release
    // with free().
    char* getAuxSDPLine(int payloadType);

    // Drains the codec to the subscribers and releases everything. Samples
    // held short of a whole codec frame are discarded.
    void close();

    bool isOpened() const { return opened; }
    // Codec frame size in samples per channel; 0 before init.
    int frameSize() const { return codecContext ? codecContext->frame_size : 0; }
    AVCodecContext* context() const { return codecContext.get(); }

private:
    struct Subscriber {
        AudioEncoderCallback callback;
        void* userData;
    };
    // The accumulation buffer: two planes (the second only for planar
    // stereo) of tlen bytes each, and the samples per channel they hold.
    struct SampleBuffer {
        int tlen = 0;
        std::vector<uint8_t> data[2];
        int size[2] = {0, 0};
        int samples = 0;
    };

    void setFrameFormat(AVFrame* frame, int nbSamples, int format, int channels, int rate) const;
    int bufferFrame(const AVFrame* frame);
    int encodeInternal(AVFrame* frame);
    void deliver(uint8_t* data, int size, int samples);
    void makeRoom(int incoming, int bytesPerSample, int planes);

    AVCodecID codecId = AV_CODEC_ID_NONE;
    bool opened = false;
    bool overflowLogged = false;
    AudioEncodeParam param{};
    audio_av::CodecContextPtr codecContext;
    audio_av::FramePtr encodeFrame;
    audio_av::FramePtr inputFrame; // wraps the caller's bytes in encodeBuffer
    audio_av::FramePtr resampledFrame;
    audio_av::SwrPtr resampler;
    SampleBuffer m_AudioBuffer;
    audio_av::PacketPtr packet;

    std::mutex subscriberMutex;
    std::vector<Subscriber> subscribers;
};
