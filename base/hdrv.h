#pragma once
// One header or body line of an RTSP or HTTP message, a unit of the
// process-wide hdrv_buf pool.

struct HDRV {
    char header[32];    // the line's name, at most 31 characters; empty for a body line
    char* value_string; // points into the owning message's text, NUL-terminated there
};

static_assert(sizeof(HDRV) == 40, "HDRV is a 40-byte pool unit");
