#pragma once
// Camera capture: CVideoCapture holds what any camera needs (sizes, rates,
// the decoder and encoder, the capture thread, the failure verdict);
// CLVideoCapture drives a V4L2 camera through a V4l2Device.
//
// Use: getInstance(index) → initCapture → addCallback (and
// addFailureCallback) → startCapture ... delCallback, delFailureCallback →
// freeInstance(index). Every registered callback receives every encoded
// frame on the capture thread.
//
// Failure: a camera that vanishes (ENODEV) or delivers no frame within its
// frame time-out (2 s by default) fails for good: its thread ends, failed()
// turns true and every failure listener is called once. Its users should
// then drop their references and build their pipeline again.
//
// The code: video_capture.cpp routes the frames (pass on, decode, encode),
// video_devices.cpp keeps the shared objects and finds and lists the
// cameras, v4l2_stream.cpp streams from the device; video_format.h holds the
// picture formats.

#include "capture/capture_common.h"
#include "capture/v4l2_device.h"
#include "capture/video_format.h"
#include "media/video_decoder.h"
#include "media/video_encoder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct v4l2_buffer;

class CVideoCapture : public CaptureFailures {
public:
    using Callback = VideoEncoderCallback;

    CVideoCapture();
    virtual ~CVideoCapture();
    CVideoCapture(const CVideoCapture&) = delete;
    CVideoCapture& operator=(const CVideoCapture&) = delete;

    // Drops one reference on the family's table entry for `index`.
    virtual void freeInstance(int index) = 0;
    // codec: VIDEO_CODEC_*. width/height: the output size,
    // 0 for the size the device delivers. The first caller's settings stay
    // for every later sharer.
    virtual bool initCapture(int codec, int width, int height, int bitrate, double framerate);
    virtual bool startCapture();
    virtual int getWidth() const { return m_width; }
    virtual int getHeight() const { return m_height; }
    // malloc'd "a=fmtp:" line or null; the caller frees it.
    virtual char* getAuxSDPLine(int payloadType);
    virtual void setTargetCodec(int codec);
    virtual int getDecoderCodec(int format) const;
    virtual void onDecodedFrame(AVFrame* picture);
    virtual void addCallback(Callback callback, void* userData);
    virtual void delCallback(Callback callback, void* userData);
    // Grabs and processes one frame; false when none was processed.
    virtual bool capture();
    virtual void stopCapture();

    bool isCapturing() const { return m_loop.running(); }
    int getSourceFormat() const { return m_srcFormat; }
    bool needDecode() const { return m_needDecode; }
    bool needEncode() const { return m_needEncode; }

    // failed() and the failure listeners (CaptureFailures): see the failure
    // paragraph above.

protected:
    // Runs capture() on the object's thread, paced to the frame rate; the
    // thread ends by itself when the capture fails for good.
    bool startCaptureThread();
    void stopCaptureThread() { m_loop.stop(); }

    static void decodedFrame(AVFrame* picture, void* userData);

    int m_index = 0;
    int m_width = 640;
    int m_height = 480;
    double m_frameRate = 15.0;
    int m_bitrate = 0;
    int m_srcFormat = VIDEO_FMT_NONE;
    // Set at the start and, for JPEG RTP/JPEG cannot carry, by the capture
    // thread at the first frame; read from other threads.
    std::atomic<bool> m_needDecode{false};
    std::atomic<bool> m_needEncode{false};
    // JPEG passed through until its first frame shows whether RTP/JPEG can
    // carry it (capture thread only, once started).
    bool m_jpegUndecided = false;
    CVideoDecoder m_decoder;
    CVideoEncoder m_encoder;
    std::mutex m_lock;
    std::atomic<bool> m_initialized{false};
    // Last member: the thread ends before anything it uses goes.
    CaptureLoop m_loop;
};

class CLVideoCapture : public CVideoCapture {
public:
    static constexpr int kMaxDevices = 8;
    static constexpr int kDefaultFrameTimeoutMs = 2000;

    // Shared object of camera `index` (0 to 7), null outside that range.
    static CLVideoCapture* getInstance(int index);
    // References held on camera `index` (0: no object).
    static int instanceRefs(int index);
    // Usable cameras, at most 8.
    static int getDeviceNums();
    static void listDevice();
    // Index of the camera whose card name is `name` (case ignored), -1 when
    // no camera has that name.
    static int getDeviceIndex(const char* name);
    static bool getDeviceName(int index, char* path, int size);

    explicit CLVideoCapture(V4l2Device& device);
    ~CLVideoCapture() override;

    void freeInstance(int index) override;
    bool initCapture(int codec, int width, int height, int bitrate, double framerate) override;
    bool startCapture() override;
    bool capture() override;
    void stopCapture() override;

    // How long the camera may deliver nothing before it counts as failed.
    void setFrameTimeout(int ms) { m_frameTimeoutMs.store(ms); }

private:
    // One driver buffer mapped into this process, unmapped by its owner.
    struct MappedBuffer {
        MappedBuffer(V4l2Device& device, void* addr, size_t length) : device(&device), addr(addr), length(length) {}
        MappedBuffer(MappedBuffer&& other) noexcept;
        MappedBuffer& operator=(MappedBuffer&&) = delete;
        ~MappedBuffer();
        V4l2Device* device;
        void* addr;
        size_t length;
    };
    // An open, negotiated, streaming camera: released (stream off, buffers
    // unmapped, descriptor closed) when its owner goes, on any path.
    struct Stream {
        V4l2Fd fd;
        std::vector<MappedBuffer> buffers;
        bool streaming = false;
        ~Stream();
    };

    // Enumerates the usable cameras of `device`; `visit` (index, path, fd)
    // returns false to stop.
    template <class Visit>
    static bool enumerate(V4l2Device& device, const char* tag, Visit&& visit);
    static bool deviceName(V4l2Device& device, int index, char* path, int size);

    bool initDevice(Stream& stream);
    int initMmap(Stream& stream);
    bool initCodecs(int codec, int width, int height);
    void decideJpegPassThrough(const uint8_t* data, int size);
    bool processBuffer(v4l2_buffer& buf);
    bool routeFrame(uint8_t* data, int size);
    // Waits for a filled buffer; false when none came (failure marked when
    // it is for good).
    bool waitFrame();
    void releaseDevice();
    void failForGood(const char* what, int err);

    V4l2Device& m_device;
    std::unique_ptr<Stream> m_stream;
    // YV12 comes with its chroma planes in the other order than YU12.
    bool m_swapChroma = false;
    std::atomic<int> m_frameTimeoutMs{kDefaultFrameTimeoutMs};
    uint64_t m_lastFrameMs = 0; // capture thread only
};
