/*
 * Runs a Python server as a child process and learns its state from the files it writes. The
 * constructor fixes the command line and starts the child at once. Readiness and the number of
 * records come from searching its standard output, the decode counts from its JSON summary.
 * Calling stop() and then start() runs the same command again, with the same port and paths.
 */
#pragma once
// The GStreamer RTSP recording server (tests/peers/rtsp_record_server.py)
// as a publishing target: a child process that counts what it decoded.

#include "support/test_util.h"

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vxtest {

class GstRecorder {
public:
    static inline const std::string kScript = std::string(VOXTREL_SOURCE_DIR) + "/tests/peers/rtsp_record_server.py";

    GstRecorder(const std::string& dir, int port, int streams, const std::vector<std::string>& extra = {})
        : dir_(dir), port_(port), summary_(dir + "/summary.json"), log_(dir + "/gst.log")
    {
        argv_ = { "/usr/bin/python3", kScript, "--port", std::to_string(port), "--streams",
            std::to_string(streams), "--summary", summary_ };
        argv_.insert(argv_.end(), extra.begin(), extra.end());
        start();
    }
    void start()
    {
        Child::Options opts;
        opts.stdout_path = log_;
        opts.stderr_path = log_ + ".err";
        child_ = std::make_unique<Child>(argv_, opts);
        // Blocks until the log holds READY or 60 seconds pass. A timeout shows only in ready()
        // being false, so callers check that before they publish.
        ready_ = wait_until([&] { return read_file(log_).find("READY") != std::string::npos; }, std::chrono::seconds(60));
    }
    void stop() { child_->stop(); }
    bool ready() const { return ready_; }
    int records() const
    {
        const std::string text = read_file(log_);
        int n = 0;
        // The search resumes one character past the last match, so a log with two such marks gives
        // 2.
        for (size_t at = text.find("] record"); at != std::string::npos; at = text.find("] record", at + 1)) {
            ++n;
        }
        return n;
    }
    // The counts of the last summary: decoded buffers and RTP packets of stream 0.
    std::pair<int, int> counts(int stream = 0) const
    {
        const std::string s = read_file(summary_);
        auto grab = [&](const std::string& key) {
            // For "sink" and stream 0 this matches "sink0": 12 and yields 12; a key that is not
            // found yields 0.
            const std::regex re("\"" + key + std::to_string(stream) + "\": ([0-9]+)");
            std::smatch m;
            return std::regex_search(s, m, re) ? std::stoi(m[1]) : 0;
        };
        return { grab("sink"), grab("depay") };
    }
    std::string log() const { return read_file(log_) + read_file(log_ + ".err"); }

private:
    std::string dir_;
    int port_;
    std::string summary_;
    std::string log_;
    std::vector<std::string> argv_;
    bool ready_ = false;
    std::unique_ptr<Child> child_;
};

} // namespace vxtest
