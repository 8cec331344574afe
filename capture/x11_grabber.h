#pragma once
// Grabs pictures of one X drawable (a root window or a client window) and
// hands them to an encoder. Where the server offers MIT-SHM the picture is
// written by the server into a shared segment and encoded from there;
// otherwise it is encoded straight from the GetImage reply. Either way the
// capture side makes no copy.
//
// The geometry is read again for every picture, so a drawable that changes
// size is grabbed at its new size and the encoder scales it to its fixed
// output size.

#include "capture/x11_owners.h"
#include "media/av_owners.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CVideoEncoder;

// FFmpeg pixel format of X pictures of `depth` and `bitsPerPixel`, in the
// screen's or a window's reading (they differ for 32-bit pixels: a screen's
// fourth byte is padding, a window's is taken as alpha); -1 when the depth
// has no supported format.
int x11_pix_fmt(int depth, int bitsPerPixel, bool window);

// The pixmap format of the server for `depth`: the first listed format of
// that depth whose pixel size has a supported pixel format. bitsPerPixel and
// scanlinePad are 0 and the result -1 when there is none.
struct X11PixmapFormat {
    int pixFmt = -1;
    int bitsPerPixel = 0;
    int scanlinePad = 0;
};
X11PixmapFormat x11_pixmap_format(const xcb_setup_t* setup, int depth, bool window);

// What a capture must know of its drawable before it grabs.
struct X11Drawable {
    int width = 0;
    int height = 0;
    int depth = 0;
    X11PixmapFormat format;
};
// Reads the geometry of `drawable` and the server's pixmap format for its
// depth; false (logged under `tag`) when the server gives no geometry.
bool x11_read_drawable(xcb_connection_t* conn, xcb_drawable_t drawable, bool window, const char* tag, X11Drawable& out);

// Bytes of one Z-pixmap row of `width` pixels.
size_t x11_row_bytes(int width, int bitsPerPixel, int scanlinePad);

enum class GrabResult {
    Encoded,   // a picture went to the encoder
    Missed,    // no picture this time (image refused, encoder failure); retry
    Gone,      // the drawable or the display is gone for good
};

class X11Grabber {
public:
    // `conn` must outlive the grabber.
    X11Grabber(xcb_connection_t* conn, xcb_drawable_t drawable, const X11PixmapFormat& format, bool useShm);
    ~X11Grabber();
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    GrabResult grab(CVideoEncoder& encoder);
    // MIT-SHM is offered, wanted and has not failed.
    bool usingShm() const { return m_shmWanted; }

private:
    class ShmSegment;

    // The picture of the drawable's whole area: in the segment (valid until
    // the next grab) or in the plain reply's `holder`.
    struct Picture {
        const uint8_t* data = nullptr;
        size_t length = 0;
        int width = 0;
        int height = 0;
    };
    GrabResult grabShm(int width, int height, Picture& picture, XcbReply<xcb_get_image_reply_t>& holder);
    GrabResult grabPlain(int width, int height, Picture& picture, XcbReply<xcb_get_image_reply_t>& holder);
    bool ensureSegment(size_t bytes);
    GrabResult imageRefused(const xcb_generic_error_t& error);

    xcb_connection_t* m_conn;
    xcb_drawable_t m_drawable;
    X11PixmapFormat m_format;
    std::unique_ptr<ShmSegment> m_shm;
    bool m_shmWanted;
    bool m_refusing = false; // the last image was refused
    FramePtr m_frame;
};

class CaptureHealth;

// One step of a capture thread: grabs into `encoder`; when the drawable or
// the display is gone, logs it under `what` and fails `health` for good.
// True when a picture was encoded.
bool x11_capture_step(X11Grabber* grabber, CVideoEncoder& encoder, CaptureHealth& health, const char* what);
