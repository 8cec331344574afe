/*
 * Holds the part of a grabbing capture that does not depend on the platform. A subclass finds its
 * drawable, passes it to openEncoder and calls markReady; startCapture then runs the subclass's
 * capture() on the loop's thread until a stop or a failure.
 */
#include "capture/grab_capture.h"

#include "base/log.h"

CGrabCapture::~CGrabCapture() { m_loop.stop(); }

bool CGrabCapture::initCapture(int, int, int, int, double) { return false; }

bool CGrabCapture::startCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_initialized.load() && startCaptureThread();
}

bool CGrabCapture::capture() { return false; }

void CGrabCapture::stopCapture()
{
    // Held while the thread is joined, so capture() must not take m_lock: the two would wait for
    // each other.
    std::lock_guard<std::mutex> guard(m_lock);
    stopCaptureThread();
}

bool CGrabCapture::openEncoder(const char* tag, const Source& source, int codec, int width, int height, int bitrate,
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
    VideoEncodeParam param{};
    param.srcWidth = m_width;
    param.srcHeight = m_height;
    param.srcPixFmt = m_pixFmt;
    param.flip = 0;
    param.codec = codec;
    param.width = width != 0 ? width : m_width;
    param.height = height != 0 ? height : m_height;
    param.frameRate = m_frameRate;
    param.bitrate = m_bitrate;
    return m_encoder.init(&param);
}

bool CGrabCapture::startCaptureThread()
{
    // After a failure the thread stays refused until markReady clears the verdict.
    if (m_health.failed()) {
        return false;
    }
    return m_loop.start(m_frameRate, [this] { return capture(); }, [this] { return m_health.failed(); });
}
