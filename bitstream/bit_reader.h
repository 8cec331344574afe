#pragma once
// A bounded MSB-first bit reader for parameter sets and headers. Reading past
// the end yields zero bits, so a cut header reads as if padded with zeros;
// Exp-Golomb codes are capped so that a run of zeros can neither loop nor
// shift out of range.

#include <cstddef>
#include <cstdint>
#include <limits>

class BitReader {
public:
    // Longest prefix of zeros an ue(v) code may have; longer runs saturate.
    static constexpr int kMaxLeadingZeros = 31;
    // Value returned for a code whose prefix exceeds kMaxLeadingZeros.
    static constexpr uint32_t kUeSaturated = std::numeric_limits<uint32_t>::max();

    BitReader(const uint8_t* data, size_t len)
        : data_(data)
        , bits_(data != nullptr ? len * 8 : 0)
    {
    }

    // Next `n` bits (n <= 32) as an unsigned value.
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n && i < 32; ++i) {
            v = (v << 1) | bit();
        }
        return v;
    }

    bool flag() { return bit() != 0; }

    void skip(size_t n)
    {
        if (n > bits_left()) {
            pos_ = bits_ + 1;
        } else {
            pos_ += n;
        }
    }

    // ue(v). A code whose prefix runs off the end of the data counts as 0,
    // like any other missing value.
    uint32_t ue()
    {
        int zeros = 0;
        while (bit() == 0) {
            if (overrun()) {
                return 0;
            }
            if (++zeros > kMaxLeadingZeros) {
                return kUeSaturated;
            }
        }
        if (zeros == 0) {
            return 0;
        }
        // zeros <= 31: (2^zeros - 1) + suffix stays below 2^32 - 1.
        return ((uint32_t { 1 } << zeros) - 1) + u(zeros);
    }

    // se(v), saturated to the int32 range.
    int32_t se()
    {
        const uint64_t k = ue();
        const int64_t magnitude = static_cast<int64_t>((k + 1) / 2);
        const int64_t v = (k & 1) != 0 ? magnitude : -magnitude;
        if (v > std::numeric_limits<int32_t>::max()) {
            return std::numeric_limits<int32_t>::max();
        }
        return static_cast<int32_t>(v);
    }

    // True once a read has gone past the end of the data.
    bool overrun() const { return pos_ > bits_; }
    size_t bits_left() const { return pos_ < bits_ ? bits_ - pos_ : 0; }

private:
    uint32_t bit()
    {
        if (pos_ >= bits_) {
            pos_ = bits_ + 1;
            return 0;
        }
        const uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        ++pos_;
        return b;
    }

    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
};
