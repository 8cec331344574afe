#pragma once
// What the screen and window captures share: the picture size and format,
// the rates, the encoder with its subscribers, the paced capture thread and
// the failure verdict, and the steps of opening, grabbing and closing. The
// platform classes open their drawable, grab it and close it again.
//
// Use: getInstance → initCapture → addCallback (and addFailureCallback) →
// startCapture ... delCallback, delFailureCallback → freeInstance. Every
// registered callback receives every encoded frame on the capture thread.

#include "capture/capture_common.h"
#include "media/video_encoder.h"

#include <atomic>
#include <functional>
#include <mutex>

// What the platform class found of its drawable.
struct GrabSource {
    int width = 0;
    int height = 0;
    int depth = 0;
    int pixFmt = -1; // -1: the depth has no supported format
};
// Opens the encoder for the drawable found; false when it cannot.
using OpenGrabEncoder = std::function<bool(const GrabSource& source)>;

class CGrabCapture : public CaptureFailures {
public:
    using Callback = VideoEncoderCallback;

    CGrabCapture() = default;
    virtual ~CGrabCapture();
    CGrabCapture(const CGrabCapture&) = delete;
    CGrabCapture& operator=(const CGrabCapture&) = delete;

    // codec: VIDEO_CODEC_*. width/height: the output size,
    // 0 for the grabbed size. The first caller's settings stay for every
    // later sharer. Opens the source (openSource) and the encoder for it.
    virtual bool initCapture(int codec, int width, int height, int bitrate, double framerate);
    virtual bool startCapture();
    virtual void addCallback(Callback callback, void* userData) { m_encoder.addCallback(callback, userData); }
    virtual void delCallback(Callback callback, void* userData) { m_encoder.delCallback(callback, userData); }
    virtual int getWidth() const { return m_width; }
    virtual int getHeight() const { return m_height; }
    // malloc'd "a=fmtp:" line or null; the caller frees it.
    virtual char* getAuxSDPLine(int payloadType) { return m_encoder.getAuxSDPLine(payloadType); }
    // Grabs and encodes one picture (grab); false when none was encoded.
    virtual bool capture();
    // Stops the thread and closes the source (closeSource).
    virtual void stopCapture();

    bool isCapturing() const { return m_loop.running(); }
    int getPixelFormat() const { return m_pixFmt; }

    // failed() and the failure listeners (CaptureFailures): a capture whose
    // display or window is gone fails for good: its thread ends, failed()
    // turns true and every failure listener is called once.

protected:
    // The platform's steps. openSource (under the object's lock) opens the
    // drawable and, through `openEncoder`, the encoder for it; false, with
    // nothing left open, when either fails. grab (on the capture thread)
    // grabs one picture into the encoder. closeSource (under the lock, the
    // thread stopped) closes what openSource opened.
    virtual bool openSource(const OpenGrabEncoder& openEncoder);
    virtual bool grab() { return false; }
    virtual void closeSource() {}

    // Takes the source's geometry and the rates and opens the encoder for
    // them; refuses (with a log line under `tag`) a depth that gave no
    // pixel format.
    bool openEncoder(const char* tag, const GrabSource& source, int codec, int width, int height, int bitrate,
        double framerate);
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
    // Last member: the thread ends before anything it uses goes.
    CaptureLoop m_loop;
};
