#pragma once
// Routes the program log into a scratch directory at TRACE level for the
// life of the object, so a test can check what was logged.

#include "base/log.h"
#include "support/test_util.h"

#include <filesystem>
#include <string>

namespace vxtest {

class LogCapture {
public:
    LogCapture()
    {
        log_init(dir_.file("test.log").c_str());
        log_set_level(LL_TRACE);
    }
    ~LogCapture()
    {
        log_close();
        log_set_level(LL_ERROR);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The ring position carries over between log_init calls, so the numbered
    // file name is not fixed: read whatever the directory holds.
    std::string text() const
    {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            all += read_file(e.path().string());
        }
        return all;
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    TempDir dir_;
};

} // namespace vxtest
