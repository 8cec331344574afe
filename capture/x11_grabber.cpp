/*
 * Fetches pictures of an X drawable and hands them to a video encoder in place, wrapped in an
 * AVFrame. The free functions turn the server's description of a drawable into an FFmpeg pixel
 * format and a row size; grab() then asks for the current size, fetches the image through a shared
 * memory segment or inside the reply, checks its length and encodes it. A segment that cannot be
 * made switches the grabber to plain images for the rest of its life. Missed means try again,
 * while Gone makes x11_capture_step fail the capture for good.
 */
#include "capture/x11_grabber.h"

#include "base/log.h"
#include "capture/capture_common.h"
#include "media/video_encoder.h"

#include <algorithm>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/shm.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// X protocol error codes that say the drawable no longer exists.
constexpr uint8_t kBadWindow = 3;
constexpr uint8_t kBadDrawable = 9;

// Other errors count as passing: an unmapped or partly off-screen window is refused with BadMatch
// (8), and may be back for the next try.
bool drawable_gone(const xcb_generic_error_t& error)
{
    return error.error_code == kBadWindow || error.error_code == kBadDrawable;
}

void log_image_error(const xcb_generic_error_t& e)
{
    log_print(LL_ERROR,
        "Cannot get the image data event_error: response_type:%u error_code:%u sequence:%u resource_id:%u "
        "minor_code:%u major_code:%u\r\n",
        e.response_type, e.error_code, e.sequence, e.resource_id, e.minor_code, e.major_code);
}

} // namespace

// Both numbers must match a listed pair. Depth 24 in 32 bits gives BGRA for a window and BGR0
// otherwise, so only a window's fourth byte is taken as alpha; depth 30 gives AV_PIX_FMT_NONE.
int x11_pix_fmt(int depth, int bitsPerPixel, bool window)
{
    switch (depth) {
    case 8: return bitsPerPixel == 8 ? AV_PIX_FMT_RGB8 : AV_PIX_FMT_NONE;
    case 15: return bitsPerPixel == 16 ? AV_PIX_FMT_RGB555LE : AV_PIX_FMT_NONE;
    case 16: return bitsPerPixel == 16 ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_NONE;
    case 24:
        if (bitsPerPixel == 32) {
            return window ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
        }
        return bitsPerPixel == 24 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_NONE;
    case 32:
        if (bitsPerPixel == 32) {
            return window ? AV_PIX_FMT_BGRA : AV_PIX_FMT_0RGB;
        }
        return AV_PIX_FMT_NONE;
    default: return AV_PIX_FMT_NONE;
    }
}

X11PixmapFormat x11_pixmap_format(const xcb_setup_t* setup, int depth, bool window)
{
    xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup);
    for (; it.rem > 0; xcb_format_next(&it)) {
        const xcb_format_t& f = *it.data;
        if (f.depth != depth) {
            continue;
        }
        const int pixFmt = x11_pix_fmt(depth, f.bits_per_pixel, window);
        // A format of the right depth but an unsupported pixel size does not end the search; a
        // later entry may still fit.
        if (pixFmt != AV_PIX_FMT_NONE) {
            return {pixFmt, f.bits_per_pixel, f.scanline_pad};
        }
    }
    return {};
}

// True only says that the geometry was read: for an unsupported depth out.format is the empty
// format, which the caller has to deal with. On false, out is left untouched.
bool x11_read_drawable(xcb_connection_t* conn, xcb_drawable_t drawable, bool window, const char* tag, X11Drawable& out)
{
    XcbError error;
    const auto geometry = xcb_take(xcb_get_geometry_reply, conn, xcb_get_geometry(conn, drawable), error);
    if (!geometry) {
        log_print(LL_ERROR, "%s, xcb_get_geometry_reply failed\r\n", tag);
        return false;
    }
    out.width = geometry->width;
    out.height = geometry->height;
    out.depth = geometry->depth;
    out.format = x11_pixmap_format(xcb_get_setup(conn), geometry->depth, window);
    return true;
}

size_t x11_row_bytes(int width, int bitsPerPixel, int scanlinePad)
{
    const size_t pad = scanlinePad > 0 ? static_cast<size_t>(scanlinePad) : 8;
    const size_t bits = static_cast<size_t>(width) * static_cast<size_t>(bitsPerPixel);
    // Rounds up to whole scanline units, counted in bits. With 101 pixels of 24 bits and a pad of
    // 32, 2424 bits become 76 units or 304 bytes, one more than the 303 of pixel data.
    return (bits + pad - 1) / pad * pad / 8;
}

// A System V segment attached both here and in the server; detached from
// both and removed when its owner goes.
class X11Grabber::ShmSegment {
public:
    static std::unique_ptr<ShmSegment> create(xcb_connection_t* conn, size_t bytes)
    {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) {
            return nullptr;
        }
        // Read-only on this side, as only the server writes pixels. A failed shmat returns -1, not
        // null.
        void* addr = shmat(id, nullptr, SHM_RDONLY);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        // From here the destructor undoes the local attachment on every return. m_attached stays
        // false until the server has agreed, so a refused segment sends no detach request.
        std::unique_ptr<ShmSegment> segment(new ShmSegment(conn, addr, bytes));
        segment->m_seg = xcb_generate_id(conn);
        // Waits for the server's answer. The server has to attach by id before the id is removed
        // below, because a later attachment may be refused. The last argument, 0, lets the server
        // write to the segment.
        XcbError error(xcb_request_check(conn, xcb_shm_attach_checked(conn, segment->m_seg, id, 0)));
        // Marked for removal at once: the segment goes with its last
        // attachment, even if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            return nullptr; // a server on another host, or one that refuses
        }
        segment->m_attached = true;
        return segment;
    }

    ~ShmSegment()
    {
        if (m_attached) {
            xcb_shm_detach(m_conn, m_seg);
            // The detach request is only queued until the flush; without it the server could hold
            // on to the memory until something else is sent. The connection must therefore outlive
            // the segment.
            xcb_flush(m_conn);
        }
        shmdt(m_addr);
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    xcb_shm_seg_t seg() const { return m_seg; }
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_addr); }
    size_t size() const { return m_size; }

private:
    ShmSegment(xcb_connection_t* conn, void* addr, size_t size) : m_conn(conn), m_addr(addr), m_size(size) {}

    xcb_connection_t* m_conn;
    void* m_addr;
    size_t m_size;
    xcb_shm_seg_t m_seg = 0;
    bool m_attached = false;
};

X11Grabber::X11Grabber(xcb_connection_t* conn, xcb_drawable_t drawable, const X11PixmapFormat& format, bool useShm)
    : m_conn(conn)
    , m_drawable(drawable)
    , m_format(format)
    , m_shmWanted(useShm)
    , m_frame(av_frame_alloc())
{
    if (m_shmWanted) {
        // Asked before any shared memory request, because xcb shuts the whole connection down when
        // a request of an absent extension is sent.
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_conn, &xcb_shm_id);
        m_shmWanted = ext != nullptr && ext->present != 0;
    }
}

// Defined here because ShmSegment is a complete type only in this file, and deleting the owned
// segment needs that.
X11Grabber::~X11Grabber() = default;

bool X11Grabber::ensureSegment(size_t bytes)
{
    // Segments only grow. At 4 bytes a pixel, one made for 800x600 (1,920,000 bytes) also serves
    // 640x480, while 1024x768 (3,145,728 bytes) needs a new one. The old one is released first, so
    // the two never exist together.
    if (m_shm && m_shm->size() >= bytes) {
        return true;
    }
    m_shm.reset();
    m_shm = ShmSegment::create(m_conn, bytes);
    if (!m_shm) {
        // Not offered after all (e.g. a display on another host): plain
        // GetImage from now on.
        log_print(LL_WARN, "%s, MIT-SHM unusable, using plain images\r\n", "capture");
        m_shmWanted = false;
    }
    return m_shm != nullptr;
}

GrabResult X11Grabber::imageRefused(const xcb_generic_error_t& error)
{
    // A window off the screen is refused every 10 ms: one line per spell.
    if (!m_refusing) {
        log_image_error(error);
        m_refusing = true;
    }
    return drawable_gone(error) ? GrabResult::Gone : GrabResult::Missed;
}

GrabResult X11Grabber::grabShm(int width, int height, Picture& picture, XcbReply<xcb_get_image_reply_t>& holder)
{
    const size_t bytes = x11_row_bytes(width, m_format.bitsPerPixel, m_format.scanlinePad) * height;
    if (!ensureSegment(bytes)) {
        // Falls back within the same call, so losing shared memory costs no picture. This is the
        // only use of `holder` here.
        return grabPlain(width, height, picture, holder);
    }
    const auto cookie = xcb_shm_get_image(m_conn, m_drawable, 0, 0, static_cast<uint16_t>(width),
        static_cast<uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_shm->seg(), 0);
    XcbError error;
    const auto reply = xcb_take(xcb_shm_get_image_reply, m_conn, cookie, error);
    if (error) {
        return imageRefused(*error);
    }
    if (!reply) {
        // With neither reply nor error the connection itself is the suspect; a broken one cannot
        // recover, so it counts as Gone.
        return xcb_connection_has_error(m_conn) != 0 ? GrabResult::Gone : GrabResult::Missed;
    }
    // The segment may be larger than this picture, so the length comes from the reply, capped at
    // what is mapped here. The data stays valid only until the segment is written again or
    // replaced.
    picture = {m_shm->data(), std::min<size_t>(reply->size, m_shm->size()), width, height};
    return GrabResult::Encoded;
}

GrabResult X11Grabber::grabPlain(int width, int height, Picture& picture, XcbReply<xcb_get_image_reply_t>& holder)
{
    const auto cookie = xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_drawable, 0, 0,
        static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u);
    XcbError error;
    // The pixels lie inside the reply, so the caller owns it through `holder` and must keep it
    // until the encoder is done.
    holder = xcb_take(xcb_get_image_reply, m_conn, cookie, error);
    if (error) {
        return imageRefused(*error);
    }
    if (!holder) {
        return xcb_connection_has_error(m_conn) != 0 ? GrabResult::Gone : GrabResult::Missed;
    }
    picture = {xcb_get_image_data(holder.get()), static_cast<size_t>(xcb_get_image_data_length(holder.get())), width,
        height};
    return GrabResult::Encoded;
}

GrabResult X11Grabber::grab(CVideoEncoder& encoder)
{
    if (!m_frame) {
        return GrabResult::Missed;
    }
    XcbError error;
    // A window that shrinks between this answer and the image request can make the server refuse
    // the image; that picture is missed and the next call sees the new size.
    const auto geometry = xcb_take(xcb_get_geometry_reply, m_conn, xcb_get_geometry(m_conn, m_drawable), error);
    if (!geometry) {
        if ((error && drawable_gone(*error)) || xcb_connection_has_error(m_conn) != 0) {
            return GrabResult::Gone;
        }
        log_print(LL_ERROR, "%s, xcb_get_geometry_reply failed\r\n", "capture");
        return GrabResult::Missed;
    }
    const int width = geometry->width;
    const int height = geometry->height;
    if (width == 0 || height == 0) {
        return GrabResult::Missed;
    }

    Picture picture;
    XcbReply<xcb_get_image_reply_t> plainImage; // released on every path
    const GrabResult got = m_shmWanted ? grabShm(width, height, picture, plainImage)
                                       : grabPlain(width, height, picture, plainImage);
    // Encoded only means here that a picture was fetched; the encoder has not seen it yet.
    if (got != GrabResult::Encoded) {
        return got;
    }
    // The server pads each row to its scanline unit, so the stride is not
    // always width times the pixel size.
    const size_t stride = x11_row_bytes(width, m_format.bitsPerPixel, m_format.scanlinePad);
    // Keeps the encoder from reading past the end: 640x480 at 32 bits has a stride of 2560 and
    // needs 1,228,800 bytes.
    if (picture.data == nullptr || picture.length < stride * static_cast<size_t>(height)) {
        log_print(LL_ERROR, "%s, short image: %zu bytes for %dx%d\r\n", "capture", picture.length, width, height);
        return GrabResult::Missed;
    }
    AVFrame* f = m_frame.get();
    // The encoder only reads the picture (it scales into its own frame).
    f->data[0] = const_cast<uint8_t*>(picture.data);
    f->linesize[0] = static_cast<int>(stride);
    f->width = width;
    f->height = height;
    f->format = m_format.pixFmt;
    // A full picture ends the spell of refusals, so the next refusal is logged again.
    m_refusing = false;
    const int encoded = encoder.encode(f);
    // The frame only borrowed the pixels. A plain image is freed on return, and the frame, which
    // is reused, must not keep pointing at it.
    f->data[0] = nullptr;
    return encoded == 1 ? GrabResult::Encoded : GrabResult::Missed;
}

// False covers both a missed picture and a lost drawable; only the second also marks `health` as
// failed, which tells a caller whether trying again makes sense.
bool x11_capture_step(X11Grabber* grabber, CVideoEncoder& encoder, CaptureHealth& health, const char* what)
{
    if (grabber == nullptr) {
        return false;
    }
    const GrabResult result = grabber->grab(encoder);
    if (result == GrabResult::Gone) {
        log_print(LL_ERROR, "%s, %s is gone\r\n", "capture", what);
        health.fail();
    }
    return result == GrabResult::Encoded;
}
