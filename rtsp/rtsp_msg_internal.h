#pragma once
// Helpers shared by the RTSP message files: ASCII case folding (header names
// and media types must not depend on the process locale) and walking the
// line-unit lists of a message.

#include "base/hdrv.h"
#include "base/pps.h"

#include <cstddef>
#include <string_view>

namespace rtsp_detail {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Units of a message list in order. The lists of a message have no lock, so
// the lookup calls only read the links.
inline HDRV* first_unit(const PPSN_CTX* list)
{
    auto* l = const_cast<PPSN_CTX*>(list);
    void* p = pps_lookup_start(l);
    pps_lookup_end(l);
    return static_cast<HDRV*>(p);
}

inline HDRV* next_unit(const PPSN_CTX* list, const HDRV* unit)
{
    return static_cast<HDRV*>(pps_lookup_next(const_cast<PPSN_CTX*>(list), const_cast<HDRV*>(unit)));
}

inline std::string_view value_of(const HDRV* unit)
{
    return unit->value_string ? std::string_view(unit->value_string) : std::string_view();
}

} // namespace rtsp_detail
