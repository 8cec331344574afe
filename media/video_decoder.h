#pragma once
// Decodes one video stream with libavcodec, on a GPU through a VAAPI or
// OpenCL device when the host has one (pictures are copied back to system
// memory), otherwise on the CPU. Each picture goes to one callback on the
// thread that feeds the decoder.

#include "media/av_owners.h"

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

// The frame is lent for the call; its buffers are released afterwards.
using VideoDecoderCallback = void (*)(AVFrame* frame, void* userData);

// Hardware choice of CVideoDecoder::init.
enum : int {
    HW_DECODE_NONE = -1,  // software only
    HW_DECODE_AUTO = 0,   // VAAPI, then OpenCL, then software
    HW_DECODE_VAAPI = 3,
    HW_DECODE_OPENCL = 4,
};

class CVideoDecoder {
public:
    CVideoDecoder();
    ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;

    // By libavcodec id, or by system video codec number. The extradata is
    // copied (start-code form for H.264/H.265 lets the picture size be read).
    bool init(AVCodecID codecId, const uint8_t* extradata, int extradataLen, int hwChoice);
    bool init(int codec, const uint8_t* extradata, int extradataLen, int hwChoice);

    // Decodes one encoded frame; the timestamp becomes its pts and dts.
    // 1 on success, 0 on failure (the packet is lost, the next call starts
    // afresh). The bytes are copied into the decoder's own padded buffer.
    int decode(const uint8_t* data, int len, int64_t timestamp);

    // Drains pictures still held to the callback and makes the decoder ready
    // for a new stream that starts with a key frame; the codec stays open.
    void flush();

    // Drains pictures still held to the callback, then releases everything.
    void close();

    bool isOpened() const { return opened; }
    bool isHardware() const { return hwDeviceContext != nullptr; }

    // Set before the first decode.
    VideoDecoderCallback callback = nullptr;
    void* userData = nullptr;

private:
    int hwDecoderInit(int choice);
    int tryHwDevice(const char* name, bool quiet);
    int sendPacket(const AVPacket* pkt);
    int readFrame();
    static AVPixelFormat getHWFormat(AVCodecContext* ctx, const AVPixelFormat* formats);

    bool opened = false;
    const AVCodec* m_pCodec = nullptr;
    CodecContextPtr codecContext;
    FramePtr frame;
    FramePtr swFrame;
    PacketPtr packet;
    AVPixelFormat hwPixFmt = AV_PIX_FMT_NONE;
    BufferRefPtr hwDeviceContext;
    // libavcodec may read past the end of the input: frames are copied here
    // with zeroed padding. Grown when a larger frame comes, never shrunk.
    std::vector<uint8_t> inputBuffer;
};
