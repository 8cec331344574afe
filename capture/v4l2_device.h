#pragma once
// The few system calls a V4L2 camera needs, behind an interface so that the
// capture code can be driven by an in-process camera in tests. The default
// implementation makes the real calls; every call reports failure the way
// the system call does (-1 or MAP_FAILED with errno set).

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class V4l2Device {
public:
    virtual ~V4l2Device() = default;

    // Names of the entries of `dir`, in directory order; false when the
    // directory cannot be read.
    virtual bool listDir(const char* dir, std::vector<std::string>& names) = 0;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    // Waits at most `timeoutMs` for the descriptor to become readable;
    // `revents` receives what poll reported. Result as poll's.
    virtual int poll(int fd, int timeoutMs, short& revents) = 0;
};

// The real system calls.
V4l2Device& v4l2_system_device();

// The device the camera family uses: the real one unless a test installed
// another with V4l2DeviceOverride.
V4l2Device& v4l2_current_device();

// Installs `device` for the family for the guard's lifetime. Objects made
// meanwhile keep using it; destroy them before the guard.
class V4l2DeviceOverride {
public:
    explicit V4l2DeviceOverride(V4l2Device& device);
    ~V4l2DeviceOverride();
    V4l2DeviceOverride(const V4l2DeviceOverride&) = delete;
    V4l2DeviceOverride& operator=(const V4l2DeviceOverride&) = delete;

private:
    V4l2Device* previous_;
};

// A descriptor opened through a V4l2Device, closed when the owner goes.
class V4l2Fd {
public:
    V4l2Fd() = default;
    V4l2Fd(V4l2Device& device, int fd) : device_(&device), fd_(fd) {}
    V4l2Fd(V4l2Fd&& other) noexcept { swap(other); }
    V4l2Fd& operator=(V4l2Fd&& other) noexcept
    {
        V4l2Fd(static_cast<V4l2Fd&&>(other)).swap(*this);
        return *this;
    }
    V4l2Fd(const V4l2Fd&) = delete;
    V4l2Fd& operator=(const V4l2Fd&) = delete;
    ~V4l2Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    V4l2Device* device() const { return device_; }
    // The driver's answer to one request (-1 and errno on failure).
    int ioctl(unsigned long request, void* arg) const { return device_->ioctl(fd_, request, arg); }
    void reset()
    {
        if (device_ != nullptr && fd_ >= 0) {
            device_->close(fd_);
        }
        fd_ = -1;
    }

private:
    void swap(V4l2Fd& other) noexcept
    {
        std::swap(device_, other.device_);
        std::swap(fd_, other.fd_);
    }

    V4l2Device* device_ = nullptr;
    int fd_ = -1;
};

// Opens `path` and checks that it is a streaming video capture device, with
// the messages of the camera family on failure. Non-blocking: frames are
// waited for with poll, so a stalled camera cannot hang its reader.
V4l2Fd v4l2_open_device(V4l2Device& device, const char* path);
