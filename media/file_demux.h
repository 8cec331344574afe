#pragma once
// Reads a media file with libavformat and hands its encoded frames, one
// packet at a time, to a frame callback: video in start-code form with the
// parameter sets sent ahead of key frames. Video whose codec or picture size
// differs from what is wanted is decoded and encoded again, and so is JPEG
// whose first picture RTP/JPEG cannot describe; audio always is.
// It also builds the SDP fmtp lines of both streams.

#include "base/codec_ids.h"
#include "bitstream/param_set_injector.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVFormatContext;
struct AVPacket;
struct AVCodecParameters;
struct AVStream;

// The codec objects of the transcoding branches. Their owners below take the
// deleter from whoever makes the object (a deleter that closes the codec,
// draining it, and then deletes it), so this header needs only the names.
class CVideoDecoder;
class CAudioDecoder;
class CVideoEncoder;
class CAudioEncoder;

// Frame callback. kind: 0 video, 1 audio. samples: for audio, the samples
// the frame covers (0 for video). timed: 1 for a media frame, 0 for
// parameter sets sent ahead of the next frame.
//
// `data` is only lent for the length of the call: it points into the
// demuxer's packet or scratch buffer, which the next read reuses. A receiver
// copies what it keeps and never frees or holds the pointer.
using FileFrameCallback = void (*)(uint8_t* data, uint32_t size, int kind, int samples, int timed, void* user);

class CFileDemux {
public:
    // Opens the file at once (the result shows in hasVideo()/hasAudio(): a
    // file that cannot be opened has neither). Names longer than 1023
    // characters are cut. The file is played max(loopNums, 1) passes.
    CFileDemux(const char* fileName, unsigned int loopNums);
    ~CFileDemux();
    CFileDemux(const CFileDemux&) = delete;
    CFileDemux& operator=(const CFileDemux&) = delete;

    // 1 on success, 0 on failure.
    int openFile(const char* fileName);

    bool hasVideo() const { return videoIndex >= 0; }
    bool hasAudio() const { return audioIndex >= 0; }

    AVCodecID getVideoCodec() const; // AV_CODEC_ID_NONE without video
    int getWidth() const;
    int getHeight() const;
    // The stream's average frame rate, else its base rate; 25 when neither
    // lies in 1..60 or there is no video.
    double getFramerate() const;
    AVCodecID getAudioCodec() const; // AV_CODEC_ID_NONE without audio
    int getSamplerate() const;       // 8000 without audio
    int getChannels() const;         // 2 without audio

    // codec: system video codec number; bitrate in kbit/s (0 automatic).
    // 1 when the file's video goes out as it is (same codec and size) or the
    // transcoder for it is ready; 0 when there is no video or a codec object
    // could not be made. JPEG passed through is re-encoded to baseline JPEG
    // at the same size from the first picture on when that picture is of a
    // kind RTP/JPEG cannot carry.
    int setVideoFormat(int codec, int width, int height, int bitrate, double frameRate);
    // codec: system audio codec number; bitrate in kbit/s (0 automatic).
    bool setAudioFormat(int codec, int sampleRate, int channels, int bitrate);
    void setCallback(FileFrameCallback cb, void* user);

    // Reads one packet and delivers what it yields; 1 while there is more
    // to read, 0 after the last pass or on a read error. A new pass goes
    // back to the start of the open file, so it plays on even when the path
    // has gone meanwhile; only a file that cannot seek is opened again.
    int readFrame();

    // Newly allocated (malloc) "a=fmtp:" lines, or null; release with free().
    char* getVideoAuxSDPLine(int payloadType);
    char* getAudioAuxSDPLine(int payloadType);

private:
    struct FormatContextCloser {
        void operator()(AVFormatContext* ctx) const;
    };
    struct PacketFreer {
        void operator()(AVPacket* pkt) const;
    };
    template <typename T>
    using CodecOwner = std::unique_ptr<T, void (*)(T*)>;

    const AVStream* stream(int index) const;
    const AVCodecParameters* videoParams() const;
    const AVCodecParameters* audioParams() const;

    bool openVideoTranscoder();
    void decideJpegPassThrough(const uint8_t* data, uint32_t size);
    void noteFirstPacket(const AVPacket* pkt);
    bool seekToStart();
    int rewind();
    void flushTranscoders();
    void deliverVideo(uint8_t* data, uint32_t size, int64_t timestamp);
    void passThroughVideo(uint8_t* data, uint32_t size);
    void deliverAudio(AVPacket* pkt);
    void emit(uint8_t* data, uint32_t size, int kind, int samples, int timed);

    char fileName[1024];
    int audioIndex = -1;
    int videoIndex = -1;
    int nalLengthSize = 0;
    std::unique_ptr<AVFormatContext, FormatContextCloser> formatContext;
    CodecOwner<CVideoDecoder> videoDecoder{nullptr, nullptr};
    CodecOwner<CAudioDecoder> audioDecoder{nullptr, nullptr};
    CodecOwner<CVideoEncoder> videoEncoder{nullptr, nullptr};
    CodecOwner<CAudioEncoder> audioEncoder{nullptr, nullptr};
    // What setVideoFormat was asked for, for a transcoder made later.
    struct {
        int codec = VIDEO_CODEC_NONE;
        int width = 0;
        int height = 0;
        int bitrate = 0;
        double frameRate = 0;
    } videoTarget;
    // JPEG passed through until its first picture shows whether RTP/JPEG
    // can carry it.
    bool jpegUndecided = false;
    ParamSetInjector paramSets{VIDEO_CODEC_H264, ParamSetInjector::Rule::SkipCarriedAndRepeated};
    FileFrameCallback callback = nullptr;
    void* userData = nullptr;
    unsigned int loopCount = 0;
    unsigned int loopNums;

    // One packet for every read, and the buffer that packets with narrow
    // NAL length prefixes are rebuilt in; both live as long as the demuxer.
    std::unique_ptr<AVPacket, PacketFreer> packet;
    std::vector<uint8_t> annexbBuffer;
    // Where the open file's first packet lies, for going back there: its
    // stream, its time in that stream's time base and its byte offset, the
    // last two left unknown (INT64_MIN, -1) when the format does not tell.
    struct FirstPacket {
        bool seen = false;
        int stream = -1;
        int64_t time = INT64_MIN;
        int64_t pos = -1;
    } firstPacket;
};
