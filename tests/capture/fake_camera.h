/*
 * Emulates the driver side of V4L2 memory-mapped streaming behind the V4l2Device interface. A
 * descriptor from open stands for an index into nodes; S_FMT stores the format, REQBUFS allocates
 * buffers for it and makes that descriptor the streaming one, QBUF puts a buffer index in queued_,
 * and DQBUF moves it to held_ and fills the buffer, until QBUF takes it back. S_FMT has to come
 * before REQBUFS, which sizes the buffers by the format current then. One set of buffers serves
 * the whole object, so one stream runs at a time. lock_ guards the driver state, while nodes and
 * pictures are set up by the tests without it.
 */
#pragma once
// An in-process V4L2 driver: cameras under a fake "/dev" that answer the
// format requests with what they can do, grant buffers, fill each dequeued
// buffer with the next picture, and stall, say EAGAIN or vanish on demand.
// It counts what the capture did to it (opens, closes, mappings, queueing).

#include "capture/v4l2_device.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

namespace vxtest {

// The first character lands in the lowest byte, the order V4L2 uses for its pixel format codes:
// "YUYV" gives 0x56595559. Four characters are read, so a shorter string must not be passed.
constexpr uint32_t fourcc_of(const char* s)
{
    return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) | (static_cast<uint32_t>(s[2]) << 16)
        | (static_cast<uint32_t>(s[3]) << 24);
}

// Fills one buffer for frame `n` of `width` x `height` in `fourcc`; returns
// the bytes used.
using PictureSource = std::function<size_t(uint64_t n, uint32_t fourcc, int width, int height, uint8_t* out,
    size_t capacity)>;

struct FakeNode {
    std::string name;            // entry under /dev, e.g. "video0"
    std::string card = "Fake Camera";
    bool streaming = true;       // offers streaming I/O
    // S_FMT falls back to the first entry when the asked code is not listed. With an empty list
    // S_FMT fails and G_FMT reports format 0.
    std::vector<uint32_t> formats = {fourcc_of("YUYV")}; // what it can deliver, first is its answer
    bool rejectAll = false;      // S_FMT fails whatever is asked
    int maxWidth = 1920;
    int maxHeight = 1080;
    // G_FMT reports these two. An accepted S_FMT overwrites them, and they stay changed after the
    // descriptor is closed.
    int width = 640;             // current format
    int height = 480;
    // An upper bound: REQBUFS gives the smaller of this and the count asked for.
    uint32_t grant = 4;          // buffers granted
    // Any other value replaces the computed size, so 1000 makes buffers too small for a 640x480
    // YUYV picture of 614400 bytes.
    size_t bufferSize = 0;       // 0: the picture size (plus headroom for compressed frames)
};

class FakeCamera : public V4l2Device {
public:
    // Stall lets poll run into its time-out and DQBUF say EAGAIN. Vanish makes poll report POLLERR
    // and POLLHUP and an ioctl on an open descriptor fail with ENODEV. close and munmap ignore the
    // mode, so a capture can still release everything after losing its camera.
    enum class Mode { Deliver, Stall, Vanish };

    // Open descriptors hold indexes into this vector, so it must not change while a capture has a
    // node open.
    std::vector<FakeNode> nodes;
    // Called from dequeueBuffer with lock_ held, so it must not call the locking methods of this
    // object. Without a source, frames are dequeued with 0 bytes used.
    PictureSource pictures;

    // ---- knobs
    void setMode(Mode m)
    {
        std::lock_guard<std::mutex> g(lock_);
        // changed_ is not notified, so a poll that is already waiting usually sees the new mode
        // only on its next call.
        mode_ = m;
    }
    // The next n DQBUF calls fail although poll has announced a frame. No buffer leaves the queue
    // for them.
    void eagainNext(int n)
    {
        std::lock_guard<std::mutex> g(lock_);
        eagain_ = n;
    }

    // ---- observations
    int opens() const { return locked([&] { return opens_; }); }
    int openFds() const { return locked([&] { return static_cast<int>(fds_.size()); }); }
    // Counts distinct buffer addresses: the same buffer mapped twice counts once.
    int mapped() const { return locked([&] { return static_cast<int>(maps_.size()); }); }
    int sFmtCalls() const { return locked([&] { return sfmt_; }); }
    uint64_t dequeued() const { return locked([&] { return dequeued_; }); }
    // Buffers the capture holds (dequeued and not given back).
    int outstanding() const { return locked([&] { return static_cast<int>(held_.size()); }); }
    bool streamingOn() const { return locked([&] { return streamOn_; }); }

    // ---- V4l2Device
    bool listDir(const char* dir, std::vector<std::string>& names) override
    {
        if (std::strcmp(dir, "/dev") != 0) {
            return false;
        }
        // These two entries are no cameras, and a lister has to cope with them. open knows only
        // the nodes, so "/dev/null" gives ENOENT here.
        names.push_back(".");
        names.push_back("null");
        for (const FakeNode& n : nodes) {
            names.push_back(n.name);
        }
        return true;
    }

    int open(const char* path, int) override
    {
        std::lock_guard<std::mutex> g(lock_);
        for (size_t i = 0; i < nodes.size(); ++i) {
            if ("/dev/" + nodes[i].name == path) {
                // Numbers are not reused, so an ioctl on a closed descriptor fails with EBADF
                // instead of reaching a node opened later.
                const int fd = nextFd_++;
                fds_[fd] = i;
                ++opens_;
                return fd;
            }
        }
        errno = ENOENT;
        return -1;
    }

    int close(int fd) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (fds_.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
        // Only the descriptor that requested the buffers ends the stream. maps_ is left alone, so
        // a mapping the capture forgot to undo still shows in mapped().
        if (fd == streamFd_) {
            streamFd_ = -1;
            streamOn_ = false;
            queued_.clear();
            held_.clear();
        }
        return 0;
    }

    void* mmap(size_t length, int fd, off_t offset) override
    {
        std::lock_guard<std::mutex> g(lock_);
        // Undoes the offset from queryBuffer, which is the index times 4096: offset 8192 means
        // buffer 2. It is only a token, since a buffer may be larger than a page.
        const size_t i = static_cast<size_t>(offset) / kPage;
        if (fd != streamFd_ || i >= buffers_.size() || length > buffers_[i].size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        maps_.insert(buffers_[i].data());
        return buffers_[i].data();
    }

    int munmap(void* addr, size_t) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (maps_.erase(addr) == 0) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }

    int poll(int fd, int timeoutMs, short& revents) override
    {
        std::unique_lock<std::mutex> g(lock_);
        revents = 0;
        if (fds_.count(fd) == 0) {
            revents = POLLNVAL;
            return 1;
        }
        if (mode_ == Mode::Vanish) {
            revents = POLLERR | POLLHUP;
            return 1;
        }
        if (mode_ == Mode::Deliver && streamOn_ && !queued_.empty()) {
            revents = POLLIN;
            return 1;
        }
        // Nothing to deliver: the caller waits its time-out, like a driver.
        changed_.wait_for(g, std::chrono::milliseconds(timeoutMs));
        // Also returned when QBUF or STREAMON ended the wait early; the next poll finds what
        // changed.
        return 0;
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        std::lock_guard<std::mutex> g(lock_);
        const auto it = fds_.find(fd);
        if (it == fds_.end()) {
            errno = EBADF;
            return -1;
        }
        if (mode_ == Mode::Vanish) {
            errno = ENODEV;
            return -1;
        }
        FakeNode& node = nodes[it->second];
        switch (request) {
        case VIDIOC_QUERYCAP: return queryCap(node, static_cast<v4l2_capability*>(arg));
        case VIDIOC_G_FMT: fillFormat(node, static_cast<v4l2_format*>(arg)); return 0;
        case VIDIOC_S_FMT: return setFormat(node, static_cast<v4l2_format*>(arg));
        case VIDIOC_REQBUFS: return requestBuffers(fd, node, static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF: return queryBuffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF: return queueBuffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF: return dequeueBuffer(node, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON: streamOn_ = true; changed_.notify_all(); return 0;
        case VIDIOC_STREAMOFF: streamOn_ = false; return 0;
        default: errno = ENOTTY; return -1;
        }
    }

private:
    static constexpr size_t kPage = 4096;

    // For the getters only: lock_ is not recursive, so a method that already holds it would
    // deadlock here.
    template <class F>
    auto locked(F f) const -> decltype(f())
    {
        std::lock_guard<std::mutex> g(lock_);
        return f();
    }

    // For 640x480, which is 307200 pixels, the packed 4:2:2 kinds need 614400 bytes, the 4:2:0
    // kinds 460800 and everything else gets 1228800.
    static size_t pictureSize(uint32_t code, int w, int h)
    {
        const size_t px = static_cast<size_t>(w) * static_cast<size_t>(h);
        if (code == fourcc_of("YUYV") || code == fourcc_of("UYVY") || code == fourcc_of("422P")) {
            return px * 2;
        }
        if (code == fourcc_of("YU12") || code == fourcc_of("YV12") || code == fourcc_of("NV12")) {
            return px * 3 / 2;
        }
        return px * 4; // compressed frames and the RGB kinds fit in this
    }

    int queryCap(const FakeNode& node, v4l2_capability* cap)
    {
        std::memset(cap, 0, sizeof(*cap));
        std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "%s", node.card.c_str());
        cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | (node.streaming ? V4L2_CAP_STREAMING : 0);
        return 0;
    }

    void fillFormat(const FakeNode& node, v4l2_format* fmt) const
    {
        fmt->fmt.pix.width = static_cast<uint32_t>(node.width);
        fmt->fmt.pix.height = static_cast<uint32_t>(node.height);
        fmt->fmt.pix.pixelformat = node.formats.empty() ? 0 : node.formats.front();
        fmt->fmt.pix.field = V4L2_FIELD_NONE;
        fmt->fmt.pix.sizeimage = static_cast<uint32_t>(
            pictureSize(fmt->fmt.pix.pixelformat, node.width, node.height));
    }

    int setFormat(FakeNode& node, v4l2_format* fmt)
    {
        ++sfmt_;
        if (node.rejectAll || node.formats.empty()) {
            errno = EINVAL;
            return -1;
        }
        // A format that is not offered or a size that is too large is answered with a substitute
        // and success, so the caller must read back what it got.
        uint32_t code = node.formats.front();
        for (const uint32_t f : node.formats) {
            if (f == fmt->fmt.pix.pixelformat) {
                code = f;
            }
        }
        node.width = std::min(static_cast<int>(fmt->fmt.pix.width), node.maxWidth);
        node.height = std::min(static_cast<int>(fmt->fmt.pix.height), node.maxHeight);
        current_ = code;
        fillFormat(node, fmt);
        // fillFormat reports the first format of the node, while the accepted one may be a later
        // entry.
        fmt->fmt.pix.pixelformat = code;
        return 0;
    }

    int requestBuffers(int fd, const FakeNode& node, v4l2_requestbuffers* req)
    {
        req->count = std::min(req->count, node.grant);
        const size_t size = node.bufferSize != 0 ? node.bufferSize : pictureSize(current_, node.width, node.height);
        // This frees the earlier buffers, so pointers from earlier mmap calls must no longer be
        // used.
        buffers_.assign(req->count, std::vector<uint8_t>(size));
        streamFd_ = fd;
        frame_ = 0; // a new stream starts with its first picture
        queued_.clear();
        held_.clear();
        return 0;
    }

    int queryBuffer(v4l2_buffer* buf)
    {
        if (buf->index >= buffers_.size()) {
            errno = EINVAL;
            return -1;
        }
        buf->length = static_cast<uint32_t>(buffers_[buf->index].size());
        buf->m.offset = static_cast<uint32_t>(buf->index * kPage);
        return 0;
    }

    int queueBuffer(const v4l2_buffer* buf)
    {
        if (buf->index >= buffers_.size()) {
            errno = EINVAL;
            return -1;
        }
        held_.erase(buf->index);
        queued_.push_back(buf->index);
        changed_.notify_all();
        return 0;
    }

    int dequeueBuffer(const FakeNode& node, v4l2_buffer* buf)
    {
        if (eagain_ > 0) {
            --eagain_;
            errno = EAGAIN;
            return -1;
        }
        if (mode_ != Mode::Deliver || !streamOn_ || queued_.empty()) {
            errno = EAGAIN;
            return -1;
        }
        const uint32_t i = queued_.front();
        queued_.pop_front();
        held_.insert(i);
        std::vector<uint8_t>& b = buffers_[i];
        // frame_ restarts at 0 with each REQBUFS and advances only when a source is set, while
        // dequeued_ runs on over all streams.
        const size_t used = pictures ? pictures(frame_++, current_, node.width, node.height, b.data(), b.size()) : 0;
        ++dequeued_;
        buf->index = i;
        buf->bytesused = static_cast<uint32_t>(used);
        buf->length = static_cast<uint32_t>(b.size());
        return 0;
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    Mode mode_ = Mode::Deliver;
    int eagain_ = 0;
    int nextFd_ = 100;
    int opens_ = 0;
    int sfmt_ = 0;
    std::map<int, size_t> fds_;
    // The descriptor whose REQBUFS made buffers_, or -1. mmap refuses the others.
    int streamFd_ = -1;
    bool streamOn_ = false;
    uint32_t current_ = 0;
    std::vector<std::vector<uint8_t>> buffers_;
    std::set<void*> maps_;
    std::deque<uint32_t> queued_;
    std::set<uint32_t> held_;
    uint64_t dequeued_ = 0;
    uint64_t frame_ = 0;
};

} // namespace vxtest
