#pragma once
// Decides, access unit by access unit, when an H.264/H.265 stream's
// parameter sets must go out ahead of it: a receiver can only start decoding
// at a key picture it has the parameter sets for, and one that joins late or
// lost them waits for the next key picture. The caller keeps the parameter
// sets (start-code form) and sends them when told to; one injector follows
// one receiver's stream.

#include <cstdint>
#include <span>

class ParamSetInjector {
public:
    enum class Rule : uint8_t {
        // Ahead of the first unit and of every key unit: for an encoder's
        // output, where each unit is one whole picture without parameter
        // sets of its own.
        EveryKeyUnit,
        // As EveryKeyUnit, but not ahead of a unit that is itself a
        // parameter set, nor of a key unit right after another (a stored
        // stream may carry its own parameter sets, or a key picture in
        // several units).
        SkipCarriedAndRepeated,
    };

    // `codec` is VIDEO_CODEC_H264 or VIDEO_CODEC_H265 (any other is taken as
    // H.264).
    ParamSetInjector(int codec, Rule rule);

    // The NAL type that decides for a unit in start-code form: that of its
    // first parameter set or slice (a whole picture may open with SEI or a
    // delimiter), else that of its first NAL unit.
    uint8_t unit_type(std::span<const uint8_t> unit) const;

    // Call once for each unit, in sending order, only while there are
    // parameter sets to send; true: send them ahead of this unit.
    bool before(std::span<const uint8_t> unit) { return before_type(unit_type(unit)); }
    bool before_type(uint8_t nal_type);

    // The next unit is a first one again (a new receiver, a new pass).
    void reset();

private:
    static constexpr uint8_t kNoUnit = 255;

    bool is_key(uint8_t nal_type) const;
    bool is_param_set(uint8_t nal_type) const;
    bool is_slice(uint8_t nal_type) const;

    bool h265_;
    Rule rule_;
    bool first_ = true;
    uint8_t last_type_ = kNoUnit;
};
