// The transport stream parser on arbitrary bytes: packets, adaptation
// fields, PSI sections (joined across packets) and PES headers. The input
// is fed whole, in runs whose lengths the first byte chooses (so that
// packets split across runs and resynchronisation are exercised too), and
// packet by packet with each one sent twice, as a lossy link repeats them.
// Every PES handed over must lie within the bound.
#include "relay/ts_parser.h"

#include <algorithm>
#include <cstdlib>

namespace {

void check_pes(const uint8_t* payload, size_t size, int stream_type, uint64_t pts, void*)
{
    if (payload == nullptr || size == 0 || size > TsParser::kMaxPesSize || pts >= (uint64_t(1) << 33)) {
        std::abort();
    }
    if (stream_type != TS_STREAM_H264 && stream_type != TS_STREAM_H265 && stream_type != TS_STREAM_MPEG4_VIDEO
        && stream_type != TS_STREAM_AAC_ADTS) {
        std::abort();
    }
    // Touch every byte so that a payload reaching outside its buffer shows.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum = static_cast<uint8_t>(sum + payload[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t run = 1 + data[0];
    ++data;
    --size;
    {
        TsParser parser(check_pes, nullptr);
        parser.feed(data, size);
        parser.flush();
    }
    TsParser parser(check_pes, nullptr);
    for (size_t pos = 0; pos < size; pos += run) {
        parser.feed(data + pos, std::min(run, size - pos));
    }
    parser.flush();
    parser.reset();
    parser.feed(data, size);
    {
        TsParser twice(check_pes, nullptr);
        for (size_t pos = 0; pos + TsParser::kPacketSize <= size; pos += TsParser::kPacketSize) {
            twice.feed(data + pos, TsParser::kPacketSize);
            twice.feed(data + pos, TsParser::kPacketSize);
        }
        twice.flush();
    }
    return 0;
}
