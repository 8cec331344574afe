#pragma once
// What the screen and window captures share: the picture size and format,
// the rates, the encoder with its subscribers, the paced capture thread and
// the failure verdict. The platform classes choose the drawable and grab.
//
// Use: getInstance → initCapture → addCallback (and addFailureCallback) →
// startCapture ... delCallback, delFailureCallback → freeInstance. Every
// registered callback receives every encoded frame on the capture thread.

#include "capture/capture_common.h"
#include "media/video_encoder.h"

#include <atomic>
#include <mutex>

class CGrabCapture {
public:
    using Callback = VideoEncoderCallback;

    CGrabCapture() = default;
    virtual ~CGrabCapture();
    CGrabCapture(const CGrabCapture&) = delete;
    CGrabCapture& operator=(const CGrabCapture&) = delete;

    // codec: VIDEO_CODEC_*. width/height: the output size,
    // 0 for the grabbed size. The first caller's settings stay for every
    // later sharer.
    virtual bool initCapture(int codec, int width, int height, int bitrate, double framerate);
    virtual bool startCapture();
    virtual void addCallback(Callback callback, void* userData) { m_encoder.addCallback(callback, userData); }
    virtual void delCallback(Callback callback, void* userData) { m_encoder.delCallback(callback, userData); }
    virtual int getWidth() const { return m_width; }
    virtual int getHeight() const { return m_height; }
    // malloc'd "a=fmtp:" line or null; the caller frees it.
    virtual char* getAuxSDPLine(int payloadType) { return m_encoder.getAuxSDPLine(payloadType); }
    // Grabs and encodes one picture; false when none was encoded.
    virtual bool capture();
    virtual void stopCapture();

    bool isCapturing() const { return m_loop.running(); }
    int getPixelFormat() const { return m_pixFmt; }

    // A capture whose display or window is gone fails for good: its thread
    // ends, failed() turns true and every failure listener is called once.
    bool failed() const { return m_health.failed(); }
    void addFailureCallback(CaptureFailureCallback callback, void* userData) { m_health.addListener(callback, userData); }
    void delFailureCallback(CaptureFailureCallback callback, void* userData) { m_health.delListener(callback, userData); }

protected:
    // What the platform class found of its drawable.
    struct Source {
        int width = 0;
        int height = 0;
        int depth = 0;
        int pixFmt = -1; // -1: the depth has no supported format
    };
    // Takes the source's geometry and the rates and opens the encoder for
    // them; refuses (with a log line under `tag`) a depth that gave no
    // pixel format.
    bool openEncoder(const char* tag, const Source& source, int codec, int width, int height, int bitrate,
        double framerate);
    // Everything is open: the capture may start.
    void markReady()
    {
        m_health.reset();
        m_initialized.store(true);
    }
    bool startCaptureThread();
    void stopCaptureThread() { m_loop.stop(); }

    int m_width = 0;
    int m_height = 0;
    int m_pixFmt = -1;
    double m_frameRate = 15.0;
    int m_bitrate = 0;
    CVideoEncoder m_encoder;
    std::mutex m_lock;
    std::atomic<bool> m_initialized{false};
    CaptureHealth m_health;
    // Last member: the thread ends before anything it uses goes.
    CaptureLoop m_loop;
};
