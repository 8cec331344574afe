#pragma once
// Encodes raw pictures to H.264 (libx264), H.265 (libx265), MPEG-4 Part 2 or
// Motion JPEG and hands every packet, in start-code form, to a list of
// subscribers. One thread feeds the encoder; subscribers come and go from
// other threads.

#include "base/sys_os.h"
#include "bitstream/param_set_injector.h"
#include "media/av_owners.h"
#include "media/codec_open.h"

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct VideoEncodeParam {
    int srcWidth;
    int srcHeight;
    int srcPixFmt;   // AVPixelFormat of the arriving pictures
    int flip;        // non-zero: encode each picture upside down
    int codec;       // VIDEO_CODEC_*
    int width;       // target size
    int height;
    double frameRate;
    int bitrate;     // kbit/s; 0 or less: automatic
};

// timed: 1 for an encoded picture, 0 for parameter sets sent ahead of it.
// data is lent for the length of the call.
using VideoEncoderCallback = void (*)(uint8_t* data, int size, int timed, void* userData);

class CVideoEncoder {
public:
    CVideoEncoder();
    ~CVideoEncoder();
    CVideoEncoder(const CVideoEncoder&) = delete;
    CVideoEncoder& operator=(const CVideoEncoder&) = delete;

    bool init(const VideoEncodeParam* param);
    // 1 on success, 0 on failure. A null frame drains the encoder.
    int encode(AVFrame* frame);
    // One tightly packed picture of srcWidth x srcHeight in srcPixFmt.
    // swapChroma: a planar picture whose second and third planes come in
    // the other order (YV12 with srcPixFmt YUV420P); read in place.
    int encodeBuffer(uint8_t* data, bool swapChroma = false);
    // Hands an already-encoded packet to the subscribers as encode() does.
    void deliverPacket(uint8_t* data, int size);

    // Subscribe after init: the parameter sets a subscriber is sent ahead of
    // its key units are found by the codec opened.
    void addCallback(VideoEncoderCallback callback, void* userData);
    void delCallback(VideoEncoderCallback callback, void* userData);

    // Newly allocated (malloc) "a=fmtp:" line, or null; release with free().
    char* getAuxSDPLine(int payloadType);

    void close();

    bool isOpened() const { return opened; }
    AVCodecID getCodecId() const { return codecId; }
    int getWidth() const { return param.width; }
    int getHeight() const { return param.height; }
    // Pictures between forced key frames: the frame rate, at least 1.
    int getKeyInterval() const { return keyInterval; }

private:
    struct Subscriber {
        ParamSetInjector paramSets;
        VideoEncoderCallback callback;
        void* userData;
    };

    bool prepareScaledFrame();
    AVFrame* convert(AVFrame* frame);
    int receivePackets();

    AVCodecID codecId = AV_CODEC_ID_NONE;
    int pixFmt = -1;
    bool fullRange = false; // the range of the pictures encoded (JPEG: full)
    VideoEncodeParam param{};
    int keyInterval = 1;
    CodecContextPtr codecContext;
    FramePtr inputFrame;
    FramePtr scaledFrame;
    SwsContextPtr swsContext;
    struct {
        int width = 0;
        int height = 0;
        int format = -1;
        bool fullRange = false;
    } swsSource; // the pictures swsContext was made for
    PacketPtr packet;
    int64_t nextPts = 0;
    int frameCount = 0;
    bool opened = false;

    SysSem subscriberLock = nullptr;
    std::vector<Subscriber> subscribers;
};
