#pragma once
// Capture of a whole X11 screen of the default display (the one the
// environment names).

#include "capture/grab_capture.h"
#include "capture/x11_capture.h"

class CScreenCapture : public CGrabCapture {
public:
    // Drops one reference on the family's table entry for `index`.
    virtual void freeInstance(int index) = 0;
    int getIndex() const { return m_index; }

protected:
    int m_index = 0;
};

class CLScreenCapture : public CScreenCapture {
public:
    static constexpr int kMaxScreens = 8;

    // Shared object of screen `index` (0 to 7), null outside that range.
    static CLScreenCapture* getInstance(int index);
    // References held on screen `index` (0: no object).
    static int instanceRefs(int index);
    // Screens of the default display, at most 8; 0 when it cannot be opened.
    static int getDeviceNums();

    CLScreenCapture() = default;
    ~CLScreenCapture() override;

    void freeInstance(int index) override;

    // MIT-SHM is used where the server offers it unless turned off here
    // (before initCapture).
    void setUseShm(bool use) { m_useShm = use; }
    bool usingShm() const { return m_x11.usingShm(); }

protected:
    bool openSource(const OpenGrabEncoder& openEncoder) override;
    bool grab() override { return m_x11.grab(m_encoder, m_health); }
    void closeSource() override { m_x11.close(); }

private:
    bool m_useShm = true;
    X11Capture m_x11;
};
