#include "capture/video_capture.h"

#include "base/codec_ids.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "rtp/rtp_jpeg_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/mman.h>

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16)
        | (static_cast<uint32_t>(d) << 24);
}

struct PreferredFormat {
    int format;
    uint32_t fourcc;
};

// Tried in this order; the camera's answer must be one of these too.
constexpr PreferredFormat kPreferredFormats[] = {
    {VIDEO_FMT_YUV420P, fourcc('Y', 'U', '1', '2')},
    {VIDEO_FMT_YUV420P, fourcc('Y', 'V', '1', '2')},
    {VIDEO_FMT_YUV422P, fourcc('4', '2', '2', 'P')},
    {VIDEO_FMT_YUYV, fourcc('Y', 'U', 'Y', 'V')},
    {VIDEO_FMT_UYVY, fourcc('U', 'Y', 'V', 'Y')},
    {VIDEO_FMT_BGR24, fourcc('B', 'G', 'R', '3')},
    {VIDEO_FMT_RGB24, fourcc('R', 'G', 'B', '3')},
    {VIDEO_FMT_BGR32, fourcc('B', 'G', 'R', '4')},
    {VIDEO_FMT_RGB32, fourcc('R', 'G', 'B', '4')},
    {VIDEO_FMT_NV12, fourcc('N', 'V', '1', '2')},
    {VIDEO_FMT_MJPEG, fourcc('M', 'J', 'P', 'G')},
    {VIDEO_FMT_MJPEG, fourcc('J', 'P', 'E', 'G')},
    {VIDEO_FMT_H264, fourcc('H', '2', '6', '4')},
};

constexpr uint32_t kFourccYV12 = fourcc('Y', 'V', '1', '2');
constexpr int kRequestedBuffers = 4;
constexpr int kPollSliceMs = 200;

InstanceTable<int, CLVideoCapture>& instances()
{
    static InstanceTable<int, CLVideoCapture> table;
    return table;
}

// v4l2_capability::card is not always terminated.
void card_name(const v4l2_capability& cap, char* out, size_t size)
{
    std::snprintf(out, size, "%.*s", static_cast<int>(sizeof(cap.card)), reinterpret_cast<const char*>(cap.card));
}

bool query_card(const V4l2Fd& fd, char* out, size_t size)
{
    v4l2_capability cap{};
    if (fd.ioctl(VIDIOC_QUERYCAP, &cap) == -1) {
        return false;
    }
    card_name(cap, out, size);
    return true;
}

// Sets the format; width, height and fourcc become what the driver took.
int v4l2_init_device(const V4l2Fd& fd, int& width, int& height, uint32_t& pixelFormat)
{
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(width);
    fmt.fmt.pix.height = static_cast<uint32_t>(height);
    fmt.fmt.pix.pixelformat = pixelFormat;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (fd.ioctl(VIDIOC_S_FMT, &fmt) == -1) {
        log_print(LL_ERROR, "ioctl(VIDIOC_S_FMT) failed\r\n");
        return -1;
    }
    const int gotWidth = static_cast<int>(fmt.fmt.pix.width);
    const int gotHeight = static_cast<int>(fmt.fmt.pix.height);
    if (gotWidth != width || gotHeight != height) {
        log_print(LL_INFO, "The V4L2 driver changed the video from %dx%d to %dx%d\n", width, height, gotWidth,
            gotHeight);
        width = gotWidth;
        height = gotHeight;
    }
    if (fmt.fmt.pix.pixelformat != pixelFormat) {
        log_print(LL_DEBUG, "The V4L2 driver changed the pixel format from 0x%08X to 0x%08X\n", pixelFormat,
            fmt.fmt.pix.pixelformat);
        pixelFormat = fmt.fmt.pix.pixelformat;
    } else {
        log_print(LL_DEBUG, "%s, pixelformat = 0x%08X\r\n", "v4l2_init_device", pixelFormat);
    }
    if (fmt.fmt.pix.field == V4L2_FIELD_INTERLACED) {
        log_print(LL_DEBUG, "The V4L2 driver is using the interlaced mode\n");
    }
    return 0;
}

} // namespace

int video_format_pix_fmt(int format)
{
    switch (format) {
    case VIDEO_FMT_YUYV: return AV_PIX_FMT_YUYV422;
    case VIDEO_FMT_YUV420P:
    case VIDEO_FMT_YUV420P_2: return AV_PIX_FMT_YUV420P;
    case VIDEO_FMT_YVYU: return AV_PIX_FMT_YVYU422;
    case VIDEO_FMT_UYVY: return AV_PIX_FMT_UYVY422;
    case VIDEO_FMT_NV12: return AV_PIX_FMT_NV12;
    case VIDEO_FMT_NV21: return AV_PIX_FMT_NV21;
    case VIDEO_FMT_RGB24: return AV_PIX_FMT_RGB24;
    case VIDEO_FMT_RGB32:
    case VIDEO_FMT_BGRA: return AV_PIX_FMT_BGRA;
    case VIDEO_FMT_ARGB: return AV_PIX_FMT_ARGB;
    case VIDEO_FMT_BGR24: return AV_PIX_FMT_BGR24;
    case VIDEO_FMT_BGR32: return AV_PIX_FMT_RGBA;
    case VIDEO_FMT_YUV422P: return AV_PIX_FMT_YUV422P;
    default: return AV_PIX_FMT_NONE;
    }
}

int video_format_of_fourcc(uint32_t code)
{
    for (const PreferredFormat& f : kPreferredFormats) {
        if (f.fourcc == code) {
            return f.format;
        }
    }
    return VIDEO_FMT_NONE;
}

// ---------------------------------------------------------------- CVideoCapture

CVideoCapture::CVideoCapture() = default;

CVideoCapture::~CVideoCapture() { m_loop.stop(); }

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

void CVideoCapture::decodedFrame(AVFrame* picture, void* userData)
{
    static_cast<CVideoCapture*>(userData)->onDecodedFrame(picture);
}

void CVideoCapture::addCallback(Callback callback, void* userData) { m_encoder.addCallback(callback, userData); }

void CVideoCapture::delCallback(Callback callback, void* userData) { m_encoder.delCallback(callback, userData); }

bool CVideoCapture::startCaptureThread()
{
    if (m_health.failed()) {
        return false;
    }
    return m_loop.start(m_frameRate, [this] { return capture(); }, [this] { return m_health.failed(); });
}

// ---------------------------------------------------------------- CLVideoCapture

CLVideoCapture::MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : device(other.device)
    , addr(other.addr)
    , length(other.length)
{
    other.addr = nullptr;
}

CLVideoCapture::MappedBuffer::~MappedBuffer()
{
    if (addr != nullptr) {
        device->munmap(addr, length);
    }
}

CLVideoCapture::Stream::~Stream()
{
    if (streaming) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fd.ioctl(VIDIOC_STREAMOFF, &type);
    }
    buffers.clear();
    fd.reset();
}

CLVideoCapture::CLVideoCapture(V4l2Device& device) : m_device(device) {}

CLVideoCapture::~CLVideoCapture() { stopCapture(); }

CLVideoCapture* CLVideoCapture::getInstance(int index)
{
    if (index < 0 || index >= kMaxDevices) {
        return nullptr;
    }
    return instances().acquire(index, [index] {
        auto object = std::make_unique<CLVideoCapture>(v4l2_current_device());
        object->m_index = index;
        return object;
    });
}

int CLVideoCapture::instanceRefs(int index) { return instances().refs(index); }

void CLVideoCapture::freeInstance(int index)
{
    if (index < 0 || index >= kMaxDevices) {
        return;
    }
    instances().release(index);
}

template <class Visit>
bool CLVideoCapture::enumerate(V4l2Device& device, const char* tag, Visit&& visit)
{
    std::vector<std::string> names;
    if (!device.listDir("/dev", names)) {
        log_print(LL_ERROR, "%s, opendir failed\r\n", tag);
        return false;
    }
    int index = 0;
    for (const std::string& name : names) {
        if (name.compare(0, 5, "video") != 0) {
            continue;
        }
        char path[512];
        std::snprintf(path, sizeof(path), "/dev/%s", name.c_str());
        const V4l2Fd fd = v4l2_open_device(device, path);
        if (!fd.valid()) {
            continue;
        }
        if (!visit(index, static_cast<const char*>(path), fd)) {
            break;
        }
        ++index;
    }
    return true;
}

int CLVideoCapture::getDeviceNums()
{
    int count = 0;
    enumerate(v4l2_current_device(), "getDeviceNums", [&](int, const char*, const V4l2Fd&) {
        ++count;
        return count < kMaxDevices;
    });
    return count;
}

void CLVideoCapture::listDevice()
{
    bool headed = false;
    enumerate(v4l2_current_device(), "listDevice", [&](int index, const char*, const V4l2Fd& fd) {
        if (!headed) {
            std::printf("\r\nAvailable video capture device : \r\n\r\n");
            headed = true;
        }
        char card[64] = "";
        query_card(fd, card, sizeof(card));
        std::printf("index : %d, name : %s\r\n", index, card);
        return index < kMaxDevices;
    });
    if (!headed) {
        std::printf("\r\nAvailable video capture device : \r\n\r\n");
    }
}

int CLVideoCapture::getDeviceIndex(const char* name)
{
    int found = -1;
    if (name != nullptr) {
        enumerate(v4l2_current_device(), "getDeviceIndex", [&](int index, const char*, const V4l2Fd& fd) {
            char card[64] = "";
            if (query_card(fd, card, sizeof(card)) && strcasecmp(card, name) == 0) {
                found = index;
                return false;
            }
            return index < kMaxDevices;
        });
    }
    if (found < 0) {
        log_print(LL_ERROR, "%s, no video capture device named %s\r\n", "getDeviceIndex", name ? name : "");
    }
    return found;
}

bool CLVideoCapture::deviceName(V4l2Device& device, int index, char* path, int size)
{
    bool found = false;
    enumerate(device, "getDeviceName", [&](int i, const char* p, const V4l2Fd&) {
        if (i != index) {
            return true;
        }
        if (size > 0) {
            std::snprintf(path, static_cast<size_t>(size), "%s", p);
        }
        found = true;
        return false;
    });
    return found;
}

bool CLVideoCapture::getDeviceName(int index, char* path, int size)
{
    return deviceName(v4l2_current_device(), index, path, size);
}

bool CLVideoCapture::initCapture(int codec, int width, int height, int bitrate, double framerate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialized.load()) {
        return true;
    }
    m_bitrate = bitrate;
    m_frameRate = framerate;

    char path[512];
    if (!deviceName(m_device, m_index, path, sizeof(path))) {
        log_print(LL_ERROR, "%s, no video capture device with index %d\r\n", "initCapture", m_index);
        return false;
    }
    // Everything opened from here on is released when `stream` goes, unless
    // the whole set-up succeeds.
    auto stream = std::make_unique<Stream>();
    stream->fd = v4l2_open_device(m_device, path);
    if (!stream->fd.valid()) {
        return false;
    }
    if (width != 0 && height != 0) {
        m_width = width;
        m_height = height;
    } else {
        log_print(LL_DEBUG, "Querying the device for the current frame size\r\n");
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (stream->fd.ioctl(VIDIOC_G_FMT, &fmt) == -1) {
            log_print(LL_ERROR, "ioctl(VIDIOC_G_FMT) failed\r\n");
            return false;
        }
        m_width = static_cast<int>(fmt.fmt.pix.width);
        m_height = static_cast<int>(fmt.fmt.pix.height);
        log_print(LL_DEBUG, "Setting frame size to %dx%d\r\n", m_width, m_height);
    }
    if (!initDevice(*stream) || m_srcFormat == VIDEO_FMT_NONE) {
        return false;
    }
    if (initMmap(*stream) < 0) {
        return false;
    }
    setTargetCodec(codec);
    if (!initCodecs(codec, width, height)) {
        m_decoder.close();
        m_encoder.close();
        return false;
    }
    m_stream = std::move(stream);
    m_health.reset();
    m_initialized.store(true);
    return true;
}

bool CLVideoCapture::initDevice(Stream& stream)
{
    uint32_t accepted = 0;
    for (const PreferredFormat& row : kPreferredFormats) {
        int width = m_width;
        int height = m_height;
        uint32_t code = row.fourcc;
        if (v4l2_init_device(stream.fd, width, height, code) == 0 && video_format_of_fourcc(code) != VIDEO_FMT_NONE) {
            accepted = code;
            m_width = width;
            m_height = height;
            break;
        }
    }
    if (accepted == 0) {
        log_print(LL_ERROR, "Cannot find a proper format\r\n");
    }
    log_print(LL_INFO, "%s, desired_format = 0x%08X\r\n", "initDevice", accepted);
    m_srcFormat = video_format_of_fourcc(accepted);
    m_swapChroma = accepted == kFourccYV12;
    return accepted != 0;
}

int CLVideoCapture::initMmap(Stream& stream)
{
    v4l2_requestbuffers req{};
    req.count = kRequestedBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    int ret = stream.fd.ioctl(VIDIOC_REQBUFS, &req);
    if (ret == -1) {
        log_print(LL_ERROR, "ioctl(VIDIOC_REQBUFS) failed %d\r\n", ret);
        return ret;
    }
    if (req.count < 2) {
        log_print(LL_ERROR, "Insufficient buffer memory\r\n");
        return -1;
    }
    // The encoder reads a whole picture straight from each buffer.
    const int pixFmt = video_format_pix_fmt(m_srcFormat);
    const int pictureSize = pixFmt == AV_PIX_FMT_NONE
        ? 0
        : av_image_get_buffer_size(static_cast<AVPixelFormat>(pixFmt), m_width, m_height, 1);
    stream.buffers.reserve(req.count);
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        ret = stream.fd.ioctl(VIDIOC_QUERYBUF, &buf);
        if (ret == -1) {
            log_print(LL_ERROR, "ioctl(VIDIOC_QUERYBUF failed) %d\r\n", ret);
            return ret;
        }
        if (pictureSize < 0 || buf.length < static_cast<uint32_t>(pictureSize)) {
            log_print(LL_ERROR, "Insufficient buffer memory\r\n");
            return -1;
        }
        void* addr = m_device.mmap(buf.length, stream.fd.get(), static_cast<off_t>(buf.m.offset));
        if (addr == MAP_FAILED) {
            log_print(LL_ERROR, "mmap (%d) failed: %s\r\n", static_cast<int>(i), std::strerror(errno));
            return -1;
        }
        stream.buffers.emplace_back(m_device, addr, buf.length);
        ret = stream.fd.ioctl(VIDIOC_QBUF, &buf);
        if (ret == -1) {
            log_print(LL_ERROR, "VIDIOC_QBUF (%d) failed (%d)\r\n", static_cast<int>(i), ret);
            return ret;
        }
        log_print(LL_INFO, "buffer %d: addr=0x%ul, len=%d\r\n", static_cast<int>(i),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(addr)), static_cast<int>(buf.length));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ret = stream.fd.ioctl(VIDIOC_STREAMON, &type);
    if (ret == -1) {
        log_print(LL_ERROR, "VIDIOC_STREAMON failed (%d)\r\n", ret);
        return ret;
    }
    stream.streaming = true;
    return 0;
}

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
        VideoEncodeParam param{};
        param.srcWidth = m_width;
        param.srcHeight = m_height;
        param.srcPixFmt = video_format_pix_fmt(m_srcFormat);
        param.flip = 0;
        param.codec = codec;
        param.width = width != 0 ? width : m_width;
        param.height = height != 0 ? height : m_height;
        param.frameRate = m_frameRate;
        param.bitrate = m_bitrate;
        if (!m_encoder.init(&param)) {
            return false;
        }
    }
    return true;
}

bool CLVideoCapture::startCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!isCapturing()) {
        m_lastFrameMs = sys_os_get_mono_ms();
    }
    return startCaptureThread();
}

void CLVideoCapture::stopCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    stopCaptureThread();
    releaseDevice();
}

void CLVideoCapture::releaseDevice()
{
    m_stream.reset();
    m_initialized.store(false);
}

void CLVideoCapture::failForGood(const char* what, int err)
{
    log_print(LL_ERROR, "%s, video capture device %d failed: %s. %s\r\n", "capture", m_index, what,
        std::strerror(err));
    m_health.fail();
}

bool CLVideoCapture::waitFrame()
{
    const int timeout = m_frameTimeoutMs.load();
    const uint64_t waited = sys_os_get_mono_ms() - m_lastFrameMs;
    const int remaining = waited >= static_cast<uint64_t>(timeout) ? 0 : timeout - static_cast<int>(waited);
    // Waited for in slices: between them the capture thread can see a stop.
    short revents = 0;
    const int r = m_device.poll(m_stream->fd.get(), std::min(remaining, kPollSliceMs), revents);
    if (r < 0 && errno != EINTR) {
        log_print(LL_ERROR, "%s, poll failed. %s\r\n", "capture", std::strerror(errno));
    }
    return r > 0;
}

bool CLVideoCapture::capture()
{
    if (!m_initialized.load() || !m_stream) {
        return false;
    }
    if (waitFrame()) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        const int ret = m_stream->fd.ioctl(VIDIOC_DQBUF, &buf);
        if (ret == 0) {
            return processBuffer(buf);
        }
        const int err = errno;
        if (err == ENODEV) {
            failForGood("VIDIOC_DQBUF", err);
            return false;
        }
        // EAGAIN: woken without a filled buffer, which is no fault.
        if (err != EAGAIN) {
            log_print(LL_ERROR, "VIDIOC_DQBUF failed (%d)\r\n", ret);
        }
    }
    if (sys_os_get_mono_ms() - m_lastFrameMs >= static_cast<uint64_t>(m_frameTimeoutMs.load())) {
        failForGood("no frame within the time-out", ETIMEDOUT);
    }
    return false;
}

bool CLVideoCapture::processBuffer(v4l2_buffer& buf)
{
    if (buf.index >= m_stream->buffers.size()) {
        log_print(LL_ERROR, "Invalid buffer index received.\r\n");
        return false;
    }
    m_lastFrameMs = sys_os_get_mono_ms();
    // The buffer goes back to the driver only once the encoder is done with it.
    const bool routed = routeFrame(static_cast<uint8_t*>(m_stream->buffers[buf.index].addr),
        static_cast<int>(buf.bytesused));
    const int ret = m_stream->fd.ioctl(VIDIOC_QBUF, &buf);
    if (ret == -1) {
        const int err = errno;
        if (err == ENODEV) {
            failForGood("VIDIOC_QBUF", err);
        } else {
            log_print(LL_ERROR, "VIDIOC_QBUF failed (%d)\r\n", ret);
        }
        return false;
    }
    return routed;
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
