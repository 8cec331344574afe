#pragma once
// Capture of a whole X11 screen of the default display (the one the
// environment names).

#include "capture/grab_capture.h"
#include "capture/x11_grabber.h"
#include "capture/x11_owners.h"

#include <memory>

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
    bool initCapture(int codec, int width, int height, int bitrate, double framerate) override;
    bool capture() override;
    void stopCapture() override;

    // MIT-SHM is used where the server offers it unless turned off here
    // (before initCapture).
    void setUseShm(bool use) { m_useShm = use; }
    bool usingShm() const { return m_grabber && m_grabber->usingShm(); }

private:
    bool m_useShm = true;
    // The grabber uses the connection: declared after it, released first.
    XcbConnectionPtr m_conn;
    std::unique_ptr<X11Grabber> m_grabber;
    char m_what[32] = "";
};
