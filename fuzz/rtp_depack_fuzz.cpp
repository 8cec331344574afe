// Feeds arbitrary packet sequences to the depacketizers. The first byte
// picks the payload format, the next three set what the session would
// (AAC field widths, MJPEG default size, MPEG-4 configuration); then come
// packets, each a 16-bit big-endian length and that many bytes, copied to
// a buffer of exactly that size so that any read past a packet shows under
// the sanitizers. Every frame handed on must lie inside the frame bound
// and have the shape of its format.

#include "rtp_fuzz_stream.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "rtp/rtp_depack.h"

namespace {

using rtpfuzz::check;

enum Format { kH264, kH265, kH265Don, kAac, kMpeg4, kMjpeg, kPcm, kFormats };

constexpr int kMaxPackets = 2000;

struct Run {
    Format format;
    int frames = 0;
};

bool starts_with(const uint8_t* data, int size, std::initializer_list<uint8_t> prefix)
{
    return size >= static_cast<int>(prefix.size()) && std::memcmp(data, prefix.begin(), prefix.size()) == 0;
}

void on_frame(uint8_t* data, int size, uint32_t, uint16_t, void* user)
{
    Run& run = *static_cast<Run*>(user);
    check(data != nullptr && size > 0 && size <= kRtpDepackMaxFrame + 2);
    volatile uint8_t sink = data[0] ^ data[size - 1]; // the whole span must be readable
    (void)sink;
    switch (run.format) {
    case kH264:
    case kH265:
    case kH265Don:
        check(starts_with(data, size, { 0, 0, 0, 1 }));
        break;
    case kMjpeg:
        check(starts_with(data, size, { 0xFF, 0xD8 }) && data[size - 2] == 0xFF && data[size - 1] == 0xD9);
        break;
    case kAac:
    case kPcm:
        check(size <= kRtpDepackAudioAlloc - kRtpDepackHeadroom);
        break;
    default:
        break;
    }
    ++run.frames;
}

// One depacketizer of each kind; only the chosen one is set up.
struct Depacketizers {
    H264Depacketizer h264;
    H265Depacketizer h265;
    AacDepacketizer aac;
    Mpeg4Depacketizer mpeg4;
    MjpegDepacketizer mjpeg;
    PcmDepacketizer pcm;

    ~Depacketizers()
    {
        h264_depacketizer_release(&h264);
        h265_depacketizer_release(&h265);
        aac_depacketizer_release(&aac);
        mpeg4_depacketizer_release(&mpeg4);
        mjpeg_depacketizer_release(&mjpeg);
        pcm_depacketizer_release(&pcm);
    }

    bool init(Run& run, const uint8_t* cfg)
    {
        switch (run.format) {
        case kH264:
            return h264_depacketizer_init(&h264, on_frame, &run) == 0;
        case kH265:
        case kH265Don:
            if (h265_depacketizer_init(&h265, on_frame, &run) != 0) {
                return false;
            }
            h265.donlPresent = run.format == kH265Don;
            return true;
        case kAac:
            if (aac_depacketizer_init(&aac, on_frame, &run) != 1) {
                return false;
            }
            aac.sizeLength = cfg[0] % 40 - 2;
            aac.indexLength = cfg[1] % 20 - 1;
            aac.indexDeltaLength = cfg[2] % 20 - 1;
            return true;
        case kMpeg4: {
            if (mpeg4_depacketizer_init(&mpeg4, on_frame, &run) != 1) {
                return false;
            }
            const char* configs[] = { "", "000001B0F5", "000001b001000001B58913000001000000012", "zz" };
            mpeg4_depacketizer_set_config(&mpeg4, configs[cfg[0] % 4]);
            return true;
        }
        case kMjpeg:
            if (mjpeg_depacketizer_init(&mjpeg, on_frame, &run) != 1) {
                return false;
            }
            mjpeg.defaultWidth = cfg[0] * 16;
            mjpeg.defaultHeight = cfg[1] * 16;
            return true;
        case kPcm:
            return pcm_depacketizer_init(&pcm, on_frame, &run) == 1;
        default:
            return false;
        }
    }

    int feed(Format format, const uint8_t* p, int len)
    {
        switch (format) {
        case kH264:
            return h264_data_rx(&h264, p, len);
        case kH265:
        case kH265Don:
            return h265_data_rx(&h265, p, len);
        case kAac:
            return aac_data_rx(&aac, p, len);
        case kMpeg4:
            return mpeg4_data_rx(&mpeg4, p, len);
        case kMjpeg:
            return mjpeg_data_rx(&mjpeg, p, len);
        case kPcm:
            return pcm_data_rx(&pcm, p, len);
        default:
            return 0;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    Run run { static_cast<Format>(data[0] % kFormats) };
    Depacketizers d;
    check(d.init(run, data + 1));
    size_t pos = 4;
    for (int i = 0; i < kMaxPackets && size - pos >= 2; ++i) {
        const size_t len = std::min<size_t>((data[pos] << 8) | data[pos + 1], size - pos - 2);
        pos += 2;
        std::unique_ptr<uint8_t[]> packet(new uint8_t[len > 0 ? len : 1]);
        if (len > 0) {
            std::memcpy(packet.get(), data + pos, len);
        }
        const int r = d.feed(run.format, packet.get(), static_cast<int>(len));
        check(r == 0 || r == 1);
        pos += len;
    }
    return 0;
}
