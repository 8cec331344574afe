#pragma once
// Fixture of the end-to-end suites: each test gets a working directory of
// its own, runs the real daemon there with a configuration it writes, and
// reads back the daemon's standard output and log.

#include "support/daemon.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vxtest {

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        become_subreaper();
        ASSERT_TRUE(wait_no_daemon()) << "another voxtrel instance holds the pid file";
    }

    // Writes `config` as push.cfg and starts the daemon with it.
    std::unique_ptr<Daemon> start(const std::string& config)
    {
        const std::string cfg = dir.file("push.cfg");
        write_file(cfg, config);
        auto d = std::make_unique<Daemon>(std::vector<std::string> { "-c", cfg }, dir.path(), dir.file("stdout"));
        EXPECT_GT(d->wait_started(), 0);
        return d;
    }

    std::string out() const { return read_file(dir.file("stdout")); }
    std::string log() const { return read_file(dir.file("voxtrel-1.log")); }

    bool wait_pusher_end(std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return out().find("end pusher") != std::string::npos; }, timeout);
    }

    TempDir dir;
};

} // namespace vxtest
