#pragma once
// Capture of one top-level application window of the default display,
// chosen by name: the first client window whose name begins with the
// configured name, ignoring case (see capture/x11_windows.h).
//
// Moving and resizing: the window is grabbed at its current size every time
// and the encoder scales each picture to the output size fixed at
// initCapture. While the window is unmapped or not wholly on the screen the
// server refuses its image: no picture goes out and the thread retries every
// 10 ms. A window that is closed fails the capture for good (failed()).

#include "capture/grab_capture.h"
#include "capture/x11_capture.h"

#include <cstddef>
#include <string_view>

class CWindowCapture : public CGrabCapture {
public:
    static constexpr size_t kNameSize = 256;

    // Drops one reference on the family's table entry for `name`.
    virtual void freeInstance(const char* name) = 0;
    // The name the object was requested under (at most 255 bytes).
    std::string_view getName() const { return {m_name, m_nameLength}; }

protected:
    void setName(const char* name);

    char m_name[kNameSize] = "";
    size_t m_nameLength = 0;
};

class CLWindowCapture : public CWindowCapture {
public:
    // Shared object of the window named `name`; null for a null name.
    static CLWindowCapture* getInstance(const char* name);
    // References held on `name` (0: no object).
    static int instanceRefs(const char* name);
    // Prints the names of the client windows.
    static void listWindow();

    CLWindowCapture() = default;
    ~CLWindowCapture() override;

    void freeInstance(const char* name) override;

    // MIT-SHM is used where the server offers it unless turned off here
    // (before initCapture).
    void setUseShm(bool use) { m_useShm = use; }
    bool usingShm() const { return m_x11.usingShm(); }
    xcb_window_t getWindow() const { return m_window; }

protected:
    bool openSource(const OpenGrabEncoder& openEncoder) override;
    bool grab() override { return m_x11.grab(m_encoder, m_health); }
    void closeSource() override;

private:
    // Finds the window on `conn`; false (logged) when none matches.
    bool initWindow(xcb_connection_t* conn);

    bool m_useShm = true;
    xcb_window_t m_window = 0;
    X11Capture m_x11;
};
