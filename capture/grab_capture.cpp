/*
 * Gives grabbing captures their common order of opening, running and closing, with the platform's
 * part left to virtual steps. initCapture passes openSource a function, so the drawable is found
 * first and the encoder is then opened for its size and format. Init, start and stop exclude one
 * another through m_lock.
 */
#include "capture/grab_capture.h"

#include "base/log.h"
#include "capture/encoder_params.h"

// A derived class must call stopCapture in its own destructor: by now its grab and closeSource can
// no longer be reached.
CGrabCapture::~CGrabCapture() { m_loop.stop(); }

bool CGrabCapture::initCapture(int codec, int width, int height, int bitrate, double framerate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialized.load()) {
        return true;
    }
    const bool opened = openSource([&](const GrabSource& source) {
        return openEncoder("initCapture", source, codec, width, height, bitrate, framerate);
    });
    if (!opened) {
        return false;
    }
    // Everything is open: the capture may start.
    m_health.reset();
    m_initialized.store(true);
    return true;
}

bool CGrabCapture::openSource(const OpenGrabEncoder&) { return false; }

bool CGrabCapture::startCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_initialized.load() && startCaptureThread();
}

// Takes no lock, because stopCapture joins the capture thread while holding m_lock and would wait
// for ever.
bool CGrabCapture::capture() { return m_initialized.load() && grab(); }

void CGrabCapture::stopCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The thread is stopped first, as grab uses what closeSource closes.
    stopCaptureThread();
    closeSource();
    m_initialized.store(false);
}

bool CGrabCapture::openEncoder(const char* tag, const GrabSource& source, int codec, int width, int height, int bitrate,
    double framerate)
{
    m_width = source.width;
    m_height = source.height;
    m_pixFmt = source.pixFmt;
    m_frameRate = framerate;
    m_bitrate = bitrate;
    if (m_pixFmt < 0) {
        // Never hand the encoder pictures it would misread.
        log_print(LL_ERROR, "%s, no supported pixel format for depth %d\r\n", tag, source.depth);
        return false;
    }
    const VideoEncodeParam param
        = capture_encode_param({m_width, m_height, m_pixFmt}, codec, width, height, m_frameRate, m_bitrate);
    return m_encoder.init(&param);
}

bool CGrabCapture::startCaptureThread()
{
    return capture_start_until_failed(m_loop, m_health, m_frameRate, [this] { return capture(); });
}
