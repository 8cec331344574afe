// Camera frame routing: whether a camera's frames pass on as they come, are
// decoded and encoded again or are encoded from raw pictures, the codecs
// set up for that, and the way each frame takes.
#include "capture/video_capture.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "capture/encoder_params.h"
#include "rtp/rtp_jpeg_scan.h"

CVideoCapture::CVideoCapture() = default;

CVideoCapture::~CVideoCapture() { m_loop.stop(); }

// The base class opens no device, so its initCapture, startCapture and capture report failure
// until a subclass overrides them.
bool CVideoCapture::initCapture(int, int, int, int, double) { return false; }

bool CVideoCapture::startCapture() { return false; }

bool CVideoCapture::capture() { return false; }

void CVideoCapture::stopCapture() {}

char* CVideoCapture::getAuxSDPLine(int payloadType) { return m_encoder.getAuxSDPLine(payloadType); }

void CVideoCapture::setTargetCodec(int codec)
{
    if (m_srcFormat == VIDEO_FMT_NONE) {
        return;
    }
    const int sourceCodec = getDecoderCodec(m_srcFormat);
    if (sourceCodec == VIDEO_CODEC_NONE) { // a raw picture
        m_needDecode = false;
        m_needEncode = true;
        return;
    }
    // Compressed frames already in the target codec go out as they come;
    // JPEG only when RTP/JPEG can describe it, which its first frame tells.
    const bool passThrough = sourceCodec == codec;
    m_needDecode = !passThrough;
    m_needEncode = !passThrough;
    m_jpegUndecided = passThrough && sourceCodec == VIDEO_CODEC_JPEG;
}

int CVideoCapture::getDecoderCodec(int format) const
{
    switch (format) {
    case VIDEO_FMT_MJPEG: return VIDEO_CODEC_JPEG;
    case VIDEO_FMT_H264: return VIDEO_CODEC_H264;
    default: return VIDEO_CODEC_NONE;
    }
}

void CVideoCapture::onDecodedFrame(AVFrame* picture)
{
    if (m_needEncode) {
        m_encoder.encode(picture);
    }
}

// Static, so the decoder can call it without an object; initCodecs stores the object in the
// decoder's userData.
void CVideoCapture::decodedFrame(AVFrame* picture, void* userData)
{
    static_cast<CVideoCapture*>(userData)->onDecodedFrame(picture);
}

void CVideoCapture::addCallback(Callback callback, void* userData) { m_encoder.addCallback(callback, userData); }

void CVideoCapture::delCallback(Callback callback, void* userData) { m_encoder.delCallback(callback, userData); }

bool CVideoCapture::startCaptureThread()
{
    return capture_start_until_failed(m_loop, m_health, m_frameRate, [this] { return capture(); });
}

// ---------------------------------------------------------------- CLVideoCapture

bool CLVideoCapture::initCodecs(int codec, int width, int height)
{
    if (m_needDecode) {
        m_decoder.callback = &CVideoCapture::decodedFrame;
        m_decoder.userData = this;
        if (!m_decoder.init(getDecoderCodec(m_srcFormat), nullptr, 0, HW_DECODE_AUTO)) {
            return false;
        }
    }
    if (m_needEncode) {
        const VideoEncodeParam param = capture_encode_param(
            {m_width, m_height, video_format_pix_fmt(m_srcFormat)}, codec, width, height, m_frameRate, m_bitrate);
        if (!m_encoder.init(&param)) {
            return false;
        }
    }
    return true;
}

// Decided once per capture session: a camera whose JPEG RTP/JPEG cannot
// describe would have every frame refused, so its frames are made baseline
// JPEGs of the same size instead.
void CLVideoCapture::decideJpegPassThrough(const uint8_t* data, int size)
{
    m_jpegUndecided = false;
    const RtpJpegVerdict verdict = rtp_jpeg_check(data, size);
    if (verdict.fit != RtpJpegFit::Reencode) {
        return; // carried as it is, or refused by the sender as before
    }
    log_print(LL_INFO, "%s, video%d: RTP/JPEG cannot carry its pictures (%s), re-encoding them to baseline jpeg at %dx%d\r\n",
        "routeFrame", m_index, verdict.reason, m_width, m_height);
    m_needDecode = true;
    m_needEncode = true;
    if (!initCodecs(VIDEO_CODEC_JPEG, 0, 0)) {
        log_print(LL_ERROR, "%s, jpeg re-encoder could not be made\r\n", "routeFrame");
        m_decoder.close();
        m_needDecode = false;
        m_needEncode = false;
    }
}

bool CLVideoCapture::routeFrame(uint8_t* data, int size)
{
    if (m_jpegUndecided) {
        decideJpegPassThrough(data, size);
    }
    if (m_needDecode) {
        return m_decoder.decode(data, size, 0) == 1;
    }
    if (m_needEncode) {
        return m_encoder.encodeBuffer(data, m_swapChroma) == 1;
    }
    m_encoder.deliverPacket(data, size);
    return true;
}
