#pragma once
// A private sound server whose default source is the monitor of a null sink
// fed a 1 kHz tone (amplitude 1/8 of full scale) by ffmpeg. The variables
// that lead a client to it are set in this process's environment, so that
// the programs it starts (the daemon, through ALSA's "default" PCM) record
// the tone.

#include "support/test_util.h"

#include <memory>
#include <string>
#include <vector>

namespace vxtest {

constexpr double kToneServerHz = 1000.0;
constexpr double kToneServerAmplitude = 0.125; // of full scale

class ToneServer {
public:
    ToneServer();
    ~ToneServer();
    ToneServer(const ToneServer&) = delete;
    ToneServer& operator=(const ToneServer&) = delete;

    bool ready() const { return ready_; }
    std::string log() const;
    // The server dies at once (its clients lose their streams).
    void kill();
    // A new server and feed on the same socket; true once the tone plays.
    bool restart();
    // The server stops answering without going away (SIGSTOP), as a sound
    // server that hangs does; thaw (SIGCONT, also done on destruction)
    // lets it go on.
    void freeze();
    void thaw();

private:
    void stop();

    TempDir dir_;
    std::vector<std::string> env_;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> feed_;
    bool ready_ = false;
    bool frozen_ = false;
};

} // namespace vxtest
