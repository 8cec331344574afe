// A camera's V4L2 stream: opening and negotiating the device, mapping the
// driver's buffers, waiting for each filled buffer and handing it to the
// routing, and the verdict when the camera is gone.
#include "capture/video_capture.h"

#include "base/log.h"
#include "base/sys_os.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

namespace {

// Only a request: the driver may grant another number, and initMmap goes on with the count it
// reports back.
constexpr int kRequestedBuffers = 4;
// Upper bound of a single poll, so a thread waiting for a frame gets back to its caller at least
// about five times a second.
constexpr int kPollSliceMs = 200;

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
    // The driver may adjust a size or format it does not support instead of failing, and writes
    // its choice back into `fmt`. Asked for 1000x700 it may answer 960x720, so success alone does
    // not mean the request was met.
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

// The source is left with a null address, so exactly one object unmaps the memory when buffers are
// moved about.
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

// Tears down in a fixed order: streaming ends while the buffers are still mapped, and the mappings
// go before the descriptor closes. It also serves a half-built stream, since STREAMOFF is sent
// only after STREAMON has succeeded.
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

bool CLVideoCapture::initCapture(int codec, int width, int height, int bitrate, double framerate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A later sharer gets the running set-up; its own codec, size and rates are ignored.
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
    // Both sizes are needed, or the device's current one is used. A request of 640x0 is captured
    // at the device's size, while initCodecs still receives 640 and 0.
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
    // The format must be settled before the buffers are mapped, because initMmap checks them
    // against the size and format stored here.
    if (!initDevice(*stream) || m_srcFormat == VIDEO_FMT_NONE) {
        return false;
    }
    if (initMmap(*stream) < 0) {
        return false;
    }
    setTargetCodec(codec);
    // The decoder and encoder are members, so unlike the local stream they are not released by
    // returning and have to be closed by hand.
    if (!initCodecs(codec, width, height)) {
        m_decoder.close();
        m_encoder.close();
        return false;
    }
    // The stream is in place before m_initialized turns true, since capture() tests that flag
    // first and takes no lock.
    m_stream = std::move(stream);
    m_health.reset();
    m_initialized.store(true);
    return true;
}

// Tries the preferred formats in table order and keeps the first answer that maps to a known
// format. That answer need not be the row's own: if the driver substitutes another fourcc that is
// known, the substitute is accepted.
bool CLVideoCapture::initDevice(Stream& stream)
{
    uint32_t accepted = 0;
    for (const PreferredFormat& row : video_preferred_formats()) {
        // Fresh copies for each row, so a size changed by the driver for a rejected format does
        // not become the request for the next one.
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
    m_swapChroma = video_fourcc_swaps_chroma(accepted);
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
    // With a single buffer the driver would have nothing to fill while the picture in it is being
    // read.
    if (req.count < 2) {
        log_print(LL_ERROR, "Insufficient buffer memory\r\n");
        return -1;
    }
    // The encoder reads a whole picture straight from each buffer.
    const int pixFmt = video_format_pix_fmt(m_srcFormat);
    // A format without a pixel format has no fixed picture size, so 0 lets a buffer of any length
    // pass. For 640x480 in YUYV 4:2:2 the size is 640 * 480 * 2 = 614400 bytes, and a shorter
    // buffer is refused because the reader would run past its end.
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
        // Owned by the stream from here on, so a failure further down unmaps it when the caller
        // drops the stream.
        stream.buffers.emplace_back(m_device, addr, buf.length);
        // The driver fills only buffers that are queued, so each one is handed over before
        // streaming starts.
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

bool CLVideoCapture::startCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The time-out counts from the start of the thread, so time spent between initCapture and here
    // is not held against the camera. While a thread runs the value is left alone: that thread
    // updates it without the lock, and a second start must not extend the wait.
    if (!isCapturing()) {
        m_lastFrameMs = sys_os_get_mono_ms();
    }
    return startCaptureThread();
}

void CLVideoCapture::stopCapture()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Joined before the device is released, because the capture thread uses m_stream without
    // taking m_lock.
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
    // With a time-out of 5000 ms, 1000 ms waited leaves 4000 and the poll is cut to 200; 4900
    // waited leaves 100, which is polled in full. Past the time-out the poll gets 0 and returns at
    // once.
    const int remaining = waited >= static_cast<uint64_t>(timeout) ? 0 : timeout - static_cast<int>(waited);
    // Waited for in slices: between them the capture thread can see a stop.
    short revents = 0;
    const int r = m_device.poll(m_stream->fd.get(), std::min(remaining, kPollSliceMs), revents);
    // An interrupted poll is no fault; like an elapsed slice it just counts as no frame yet.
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
    // `revents` is not consulted: poll also returns a positive result for an error condition, and
    // the dequeue below then reports the cause through errno.
    if (waitFrame()) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        const int ret = m_stream->fd.ioctl(VIDIOC_DQBUF, &buf);
        if (ret == 0) {
            return processBuffer(buf);
        }
        // Saved at once, since later calls, logging among them, may overwrite errno.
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
    // Also reached when poll reported the device ready but the dequeue failed, so a camera that
    // keeps waking the thread without delivering a picture still runs into the time-out.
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
    // Noted on arrival, whatever the routing makes of the frame: the time-out judges the camera,
    // not the decoder or encoder.
    m_lastFrameMs = sys_os_get_mono_ms();
    // The buffer goes back to the driver only once the encoder is done with it.
    const bool routed = routeFrame(static_cast<uint8_t*>(m_stream->buffers[buf.index].addr),
        static_cast<int>(buf.bytesused));
    // Done even when the routing failed. A buffer that is not queued again is lost to the driver,
    // and with four granted, four such losses would leave it nothing to fill.
    const int ret = m_stream->fd.ioctl(VIDIOC_QBUF, &buf);
    if (ret == -1) {
        const int err = errno;
        // The frame may have been routed already, but the device is gone, so the verdict is set
        // here rather than at the next dequeue.
        if (err == ENODEV) {
            failForGood("VIDIOC_QBUF", err);
        } else {
            log_print(LL_ERROR, "VIDIOC_QBUF failed (%d)\r\n", ret);
        }
        return false;
    }
    return routed;
}
