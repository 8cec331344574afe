/*
 * Makes the real system calls for V4L2 cameras and opens camera nodes with the checks the capture
 * code relies on. v4l2_current_device picks the installed override or else the one system device.
 * v4l2_open_device does all its work through the device it is given and returns an owning
 * descriptor, which is invalid after any failure.
 */
#include "capture/v4l2_device.h"

#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <linux/videodev2.h>

namespace {

class SystemV4l2Device final : public V4l2Device {
public:
    bool listDir(const char* dir, std::vector<std::string>& names) override
    {
        DIR* d = ::opendir(dir);
        if (d == nullptr) {
            return false;
        }
        while (const dirent* e = ::readdir(d)) {
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        return true;
    }
    // O_CLOEXEC keeps the camera from staying open in programs this process starts.
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override
    {
        int r;
        // A signal can interrupt a request before it has done its work; repeating it spares
        // callers that case. poll below does not repeat, so its callers see EINTR as -1.
        do {
            r = ::ioctl(fd, request, arg);
        } while (r == -1 && errno == EINTR);
        return r;
    }
    void* mmap(size_t length, int fd, off_t offset) override
    {
        // Shared, so that the frames the driver writes show up in this mapping.
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
    int poll(int fd, int timeoutMs, short& revents) override
    {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        revents = p.revents;
        return r;
    }
};

std::atomic<V4l2Device*> g_override{nullptr};

} // namespace

V4l2Device& v4l2_system_device()
{
    static SystemV4l2Device device;
    return device;
}

V4l2Device& v4l2_current_device()
{
    V4l2Device* d = g_override.load();
    return d != nullptr ? *d : v4l2_system_device();
}

V4l2DeviceOverride::V4l2DeviceOverride(V4l2Device& device)
    : previous_(g_override.exchange(&device))
{
}

V4l2DeviceOverride::~V4l2DeviceOverride() { g_override.store(previous_); }

V4l2Fd v4l2_open_device(V4l2Device& device, const char* path)
{
    static const char* const tag = "v4l2_open_device";
    V4l2Fd fd(device, device.open(path, O_RDWR | O_NONBLOCK));
    if (!fd.valid()) {
        log_print(LL_ERROR, "%s, open device(%s) failed. %s\r\n", tag, path, std::strerror(errno));
        return fd;
    }
    v4l2_capability cap{};
    // Each early return below also closes the node, as fd goes out of scope.
    if (fd.ioctl(VIDIOC_QUERYCAP, &cap) == -1) {
        log_print(LL_ERROR, "%s, %s, ioctl(VIDIOC_QUERYCAP) failed. %s\r\n", tag, path, std::strerror(errno));
        return V4l2Fd();
    }
    // Drivers with per-node capabilities describe this node in device_caps.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    // One camera may own several nodes, for example one for pictures and one for metadata; testing
    // this node's own bits keeps the latter out.
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        log_print(LL_ERROR, "%s, %s, Not a video capture device.\r\n", tag, path);
        return V4l2Fd();
    }
    if ((caps & V4L2_CAP_STREAMING) == 0) {
        log_print(LL_ERROR, "%s, %s, The device does not support the streaming I/O method.\r\n", tag, path);
        return V4l2Fd();
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd.ioctl(VIDIOC_G_FMT, &fmt) == -1) {
        log_print(LL_ERROR, "%s, %s, ioctl(VIDIOC_G_FMT) failed\r\n", tag, path);
        return V4l2Fd();
    }
    return fd;
}
