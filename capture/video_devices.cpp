// The shared camera objects, one per index, and the cameras found under
// /dev: counting, listing, and finding one by index or card name.
#include "capture/video_capture.h"

#include "base/log.h"

#include <cstdio>
#include <string>
#include <strings.h>
#include <vector>

#include <linux/videodev2.h>

namespace {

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

} // namespace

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
