#pragma once
// Reads the headers of a baseline JPEG picture far enough to tell whether
// RTP/JPEG (RFC 2435) can describe it, and collects what the RTP/JPEG
// headers carry: type, size in 8-pixel blocks, restart interval and the
// quantization tables of the luminance and chrominance components.

#include <cstdint>

// RFC 2435 types: 0 for 4:2:2 (luminance 2x1), 1 for 4:2:0 (luminance 2x2),
// each plus 64 when the scan carries restart markers.
constexpr uint8_t kRtpJpegType422 = 0;
constexpr uint8_t kRtpJpegType420 = 1;
constexpr uint8_t kRtpJpegTypeRestart = 64;
// Largest picture side the 8-bit width and height fields can describe.
constexpr int kRtpJpegMaxSide = 255 * 8;
// The fragment offset field is 24 bits wide.
constexpr int kRtpJpegMaxScan = 0xFFFFFF;

struct RtpJpegPicture {
    uint8_t type = 0;              // 0 or 1, plus 64 with restart markers
    uint8_t width8 = 0;            // width / 8, rounded up
    uint8_t height8 = 0;           // height / 8, rounded up
    uint16_t restart_interval = 0; // MCUs between restart markers, 0: none
    // Luminance table first, then the chrominance one (the same bytes twice
    // when both components use one table), in zig-zag order as in the file.
    uint8_t qtables[2][64] {};
    int scan_start = 0;            // first byte of entropy-coded data
    int scan_end = 0;              // one past its last byte (the EOI excluded)
};

// What RTP/JPEG can do with a picture.
enum class RtpJpegFit : uint8_t {
    Carried,  // sent as it is
    Reencode, // a well-formed JPEG of a kind RFC 2435 cannot name (its
              // Huffman tables, sampling, coding process, precision,
              // components or scans): a baseline JPEG of it at the same
              // size can be sent
    Refused,  // malformed or truncated, or too large for the headers
};

struct RtpJpegVerdict {
    RtpJpegFit fit = RtpJpegFit::Refused;
    char reason[128] {}; // why not Carried, as the scan's log line says it
    // The picture size in the frame header, of any coding process; 0 when
    // none was read.
    int width = 0;
    int height = 0;
};

// Scans `frame[0, length)`. False, with an ERROR log line naming the
// reason, when the picture is malformed, truncated, or of a kind RTP/JPEG
// cannot carry; nothing past `length` is ever read.
bool rtp_jpeg_scan(const uint8_t* frame, int length, RtpJpegPicture* pic);

// The same scan, quiet: what RTP/JPEG can do with the picture and why.
RtpJpegVerdict rtp_jpeg_check(const uint8_t* frame, int length);

// The standard Huffman tables of ITU-T T.81 Annex K.3, the only ones
// RTP/JPEG can signal: DC luminance (class/id byte 0x00), DC chrominance
// (0x01), AC luminance (0x10), AC chrominance (0x11).
struct RtpJpegHuffmanTable {
    uint8_t class_id;
    uint8_t counts[16];
    const uint8_t* values;
    int value_count;
};
extern const RtpJpegHuffmanTable kRtpJpegStdHuffman[4];
