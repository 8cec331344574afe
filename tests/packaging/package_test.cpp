// The Debian package as an operator gets it: built with cpack from this
// build tree, unpacked with dpkg-deb, and looked at file by file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/single_instance.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCommandLimit = 300s;

// Runs a shell command line; what it prints on both streams comes back.
vxtest::RunResult sh(const std::string& command)
{
    return vxtest::run({ "sh", "-c", command + " 2>&1" }, kCommandLimit);
}

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

bool on_path(const std::string& tool) { return sh("command -v " + tool).status == 0; }

class PackageTest : public ::testing::Test {
protected:
    // One package for all cases: cpack is the slow part.
    static void SetUpTestSuite()
    {
        scratch_ = std::make_unique<vxtest::TempDir>();
        const std::string out = scratch_->file("out");
        const auto built = sh(std::string(VOXTREL_CPACK) + " -G DEB --config " + shell_quoted(VOXTREL_CPACK_CONFIG)
            + " -B " + shell_quoted(out));
        ASSERT_EQ(built.status, 0) << built.out;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("voxtrel_", 0) == 0 && entry.path().extension() == ".deb") {
                deb_ = entry.path().string();
            }
        }
        ASSERT_FALSE(deb_.empty()) << "no voxtrel_*.deb in " << out << "\n" << built.out;
        root_ = scratch_->file("root");
        const auto unpacked = sh("dpkg-deb -x " + shell_quoted(deb_) + " " + shell_quoted(root_) + " && dpkg-deb -e "
            + shell_quoted(deb_) + " " + shell_quoted(root_ + "/DEBIAN"));
        ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    }
    static void TearDownTestSuite() { scratch_.reset(); }

    void SetUp() override { ASSERT_FALSE(root_.empty()) << "the package was not built"; }

    static std::string in_root(const std::string& path) { return root_ + path; }

    static inline std::unique_ptr<vxtest::TempDir> scratch_;
    static inline std::string deb_;
    static inline std::string root_;
};

TEST_F(PackageTest, FileNameFollowsDebianConvention)
{
    std::string arch = sh("dpkg --print-architecture").out;
    arch.erase(arch.find_last_not_of("\n") + 1);
    EXPECT_EQ(fs::path(deb_).filename().string(), "voxtrel_" VOXTREL_VERSION "_" + arch + ".deb");
}

TEST_F(PackageTest, ShipsEveryFile)
{
    const struct {
        const char* path;
        bool executable;
    } files[] = {
        { "/usr/bin/voxtrel", true },
        { "/etc/voxtrel/voxtrel.cfg", false },
        { "/lib/systemd/system/voxtrel.service", false },
        { "/usr/share/man/man8/voxtrel.8.gz", false },
        { "/usr/share/man/man5/voxtrel.cfg.5.gz", false },
        { "/usr/share/doc/voxtrel/copyright", false },
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const fs::path p = in_root(f.path);
        ASSERT_TRUE(fs::is_regular_file(p));
        EXPECT_EQ(::access(p.c_str(), X_OK) == 0, f.executable);
    }
}

TEST_F(PackageTest, ConfigurationIsAConffile)
{
    EXPECT_EQ(vxtest::read_file(in_root("/DEBIAN/conffiles")), "/etc/voxtrel/voxtrel.cfg\n");
}

TEST_F(PackageTest, ShippedConfigurationLogsAndStartsNoPusher)
{
    rtsp_config_reset();
    ASSERT_TRUE(rtsp_read_config(in_root("/etc/voxtrel/voxtrel.cfg").c_str()));
    EXPECT_NE(pusher_settings().log_enable, 0);
    EXPECT_EQ(pusher_settings().pushers, nullptr);
    rtsp_config_reset();
}

TEST_F(PackageTest, DependsComeFromTheLinkedLibraries)
{
    const auto depends = sh("dpkg-deb -f " + shell_quoted(deb_) + " Depends");
    ASSERT_EQ(depends.status, 0) << depends.out;
    for (const char* lib : { "libc6 (>= ", "libavcodec", "libavformat", "libsrtp2", "libsrt", "libssl",
             "libasound2", "libxcb1" }) {
        EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " missing in: " << depends.out;
    }
    // RTMP is spoken by our own code: librtmp is no dependency any more.
    EXPECT_EQ(depends.out.find("librtmp"), std::string::npos) << depends.out;
}

TEST_F(PackageTest, ManPagesFormatWithoutWarnings)
{
    if (!on_path("man")) {
        GTEST_SKIP() << "man is not installed";
    }
    for (const char* page : { "/usr/share/man/man8/voxtrel.8.gz", "/usr/share/man/man5/voxtrel.cfg.5.gz" }) {
        SCOPED_TRACE(page);
        // The page itself goes away; what is left are the formatter's
        // warnings (and man's own complaints, should it fail to read it).
        const auto warnings = vxtest::run(
            { "sh", "-c", "MANWIDTH=80 man --warnings -l \"$0\" 2>&1 >/dev/null", in_root(page) }, kCommandLimit);
        EXPECT_EQ(warnings.status, 0);
        EXPECT_EQ(warnings.out, "");
    }
}

TEST_F(PackageTest, ShippedBinaryPrintsUsage)
{
    const auto help = vxtest::run({ in_root("/usr/bin/voxtrel"), "-h" }, 10s);
    EXPECT_EQ(help.status, 255);
    EXPECT_EQ(help.out.rfind("Usage : voxtrel {option}", 0), 0u) << help.out;
}

TEST_F(PackageTest, UnitNamesTheLockedPidFile)
{
    // /var/run is a link to /run; systemd wants the resolved path.
    std::string pid_file = kPidFilePath;
    if (pid_file.rfind("/var/run/", 0) == 0) {
        pid_file.erase(0, 4);
    }
    const std::string unit = vxtest::read_file(in_root("/lib/systemd/system/voxtrel.service"));
    EXPECT_NE(unit.find("\nPIDFile=" + pid_file + "\n"), std::string::npos) << unit;
}

TEST_F(PackageTest, UnitVerifies)
{
    if (!on_path("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // verify checks that the programs exist: point it at the unpacked one.
    std::string unit = vxtest::read_file(in_root("/lib/systemd/system/voxtrel.service"));
    const std::string bin = "/usr/bin/voxtrel";
    for (auto at = unit.find(bin); at != std::string::npos; at = unit.find(bin, at + 1)) {
        unit.replace(at, bin.size(), in_root(bin));
        at += in_root(bin).size() - 1;
    }
    const std::string copy = scratch_->file("voxtrel.service");
    vxtest::write_file(copy, unit);
    // It also looks up the Documentation= pages: those of the package.
    const auto verified = sh("SYSTEMD_LOG_COLOR=0 MANPATH=" + shell_quoted(in_root("/usr/share/man"))
        + " systemd-analyze verify " + shell_quoted(copy));
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(verified.out, "");
}

// A real installation with apt, where this runs as root and apt has
// nothing else to fetch; purged afterwards, so the machine is as before.
TEST_F(PackageTest, InstallsAndPurgesWithApt)
{
    if (::geteuid() != 0 || !on_path("apt-get")) {
        GTEST_SKIP() << "needs root and apt-get";
    }
    if (sh("dpkg-query -W -f='${Status}' voxtrel | grep -q installed").status == 0 || fs::exists("/usr/bin/voxtrel")
        || fs::exists("/etc/voxtrel")) {
        GTEST_SKIP() << "voxtrel is installed on this machine already";
    }
    const std::string apt = "DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 -y -q ";
    const auto plan = sh(apt + "-s install " + shell_quoted(deb_));
    ASSERT_EQ(plan.status, 0) << plan.out;
    if (plan.out.find(" 1 newly installed") == std::string::npos) {
        GTEST_SKIP() << "installing would bring other packages:\n" << plan.out;
    }
    struct Purge {
        std::string apt;
        ~Purge() { sh(apt + "purge voxtrel"); }
    } purge { apt };

    const auto installed = sh(apt + "install " + shell_quoted(deb_));
    ASSERT_EQ(installed.status, 0) << installed.out;
    const auto help = vxtest::run({ "/usr/bin/voxtrel", "-h" }, 10s);
    EXPECT_EQ(help.status, 255);
    EXPECT_NE(sh("dpkg-query -W -f='${Conffiles}' voxtrel").out.find("/etc/voxtrel/voxtrel.cfg"), std::string::npos);
    EXPECT_TRUE(fs::exists("/lib/systemd/system/voxtrel.service"));

    const auto purged = sh(apt + "purge voxtrel");
    EXPECT_EQ(purged.status, 0) << purged.out;
    EXPECT_FALSE(fs::exists("/usr/bin/voxtrel"));
    EXPECT_FALSE(fs::exists("/etc/voxtrel"));
}

} // namespace
