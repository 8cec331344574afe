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
#include "support/media_tools.h"
#include "support/test_util.h"
#include "support/x11_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The limit for one command, wide enough for cpack and for apt, which may itself wait up to 120
// seconds for the package lock.
constexpr auto kCommandLimit = 300s;

// Runs a shell command line; what it prints on both streams comes back.
vxtest::RunResult sh(const std::string& command)
{
    return vxtest::run({ "sh", "-c", command + " 2>&1" }, kCommandLimit);
}

// Within single quotes the shell leaves spaces and dollar signs alone. The text itself must not
// contain a single quote.
std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

bool on_path(const std::string& tool) { return sh("command -v " + tool).status == 0; }

class PackageTest : public ::testing::Test {
protected:
    // One package for all cases: cpack is the slow part.
    static void SetUpTestSuite()
    {
        scratch_ = std::make_unique<vxtest::TempDir>();
        const std::string out = scratch_->file("out");
        // The cpack program and its configuration come in as compile-time strings from the build,
        // so the package is made from the same tree as this test.
        const auto built = sh(std::string(VOXTREL_CPACK) + " -G DEB --config " + shell_quoted(VOXTREL_CPACK_CONFIG)
            + " -B " + shell_quoted(out));
        ASSERT_EQ(built.status, 0) << built.out;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            // The output directory can hold cpack's working files as well, so both the prefix and
            // the extension have to match.
            if (name.rfind("voxtrel_", 0) == 0 && entry.path().extension() == ".deb") {
                deb_ = entry.path().string();
            }
        }
        ASSERT_FALSE(deb_.empty()) << "no voxtrel_*.deb in " << out << "\n" << built.out;
        root_ = scratch_->file("root");
        // -x unpacks the installed files and -e the control files; with the latter under DEBIAN,
        // one root directory serves both kinds of checks.
        const auto unpacked = sh("dpkg-deb -x " + shell_quoted(deb_) + " " + shell_quoted(root_) + " && dpkg-deb -e "
            + shell_quoted(deb_) + " " + shell_quoted(root_ + "/DEBIAN"));
        ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    }
    static void TearDownTestSuite() { scratch_.reset(); }

    // A failed ASSERT in SetUpTestSuite just leaves that function. When cpack fails or no package
    // is found, root_ is still empty and each case stops here instead of looking at paths of the
    // real system.
    void SetUp() override { ASSERT_FALSE(root_.empty()) << "the package was not built"; }

    // Plain concatenation, so path has to begin with a slash.
    static std::string in_root(const std::string& path) { return root_ + path; }

    // deb_ and root_ are paths below this directory and can be used just as long as it exists.
    static inline std::unique_ptr<vxtest::TempDir> scratch_;
    static inline std::string deb_;
    static inline std::string root_;
};

TEST_F(PackageTest, FileNameFollowsDebianConvention)
{
    std::string arch = sh("dpkg --print-architecture").out;
    // Cuts the trailing newline: in "amd64\n" the last other character is at 4, so erasing starts
    // at 5. For output without any other character npos + 1 is 0 and everything goes.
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
        { "/lib/systemd/system/voxtrel@.service", false },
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
    // Compared as a whole, so a second entry would fail too. dpkg keeps an administrator's changes
    // to the files listed here on an upgrade.
    EXPECT_EQ(vxtest::read_file(in_root("/DEBIAN/conffiles")), "/etc/voxtrel/voxtrel.cfg\n");
}

// It may hold passwords: not world-readable from the moment it is unpacked.
TEST_F(PackageTest, ConfigurationIsNotWorldReadable)
{
    const auto listed = sh("dpkg-deb -c " + shell_quoted(deb_) + " | grep ' ./etc/voxtrel/voxtrel.cfg$'");
    EXPECT_EQ(listed.out.rfind("-rw-r----- ", 0), 0u) << listed.out;
    const std::string postinst = vxtest::read_file(in_root("/DEBIAN/postinst"));
    EXPECT_NE(postinst.find("chown root:voxtrel /etc/voxtrel/voxtrel.cfg"), std::string::npos) << postinst;
}

TEST_F(PackageTest, ShippedConfigurationLogsAndStartsNoPusher)
{
    // The settings are global to the process: cleared first so that nothing from another test
    // counts, and again at the end so that nothing is left for the next.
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
    for (const char* lib :
        { "libc6 (>= ", "libavcodec", "libavformat", "libsrtp2", "libsrt", "libssl", "libasound2", "libxcb1" }) {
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
    // The order of the redirections matters: stderr is first joined to the captured stdout, and
    // then stdout alone is discarded. The page path is passed as $0, so it needs no quoting.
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
    // The exit status has eight bits, so 255 is also how an exit value of -1 appears.
    EXPECT_EQ(help.status, 255);
    EXPECT_EQ(help.out.rfind("Usage : voxtrel {option}", 0), 0u) << help.out;
}

// The units give the daemon a /run of its own (a directory of the real one
// bound onto it): the pid file systemd reads is the locked one, seen from
// outside.
TEST_F(PackageTest, UnitNamesTheLockedPidFile)
{
    // /var/run is a link to /run; systemd wants the resolved path.
    std::string pid_file = kPidFilePath;
    if (pid_file.rfind("/var/run/", 0) == 0) {
        pid_file.erase(0, 4);
    }
    ASSERT_EQ(pid_file.rfind("/run/", 0), 0u) << pid_file;
    for (const char* name : { "voxtrel.service", "voxtrel@.service" }) {
        SCOPED_TRACE(name);
        const std::string unit = vxtest::read_file(in_root(std::string("/lib/systemd/system/") + name));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nBindPaths=(/run/[^ :\n]+):/run\n"))) << unit;
        const std::string own_run = m[1];
        EXPECT_NE(unit.find("\nPIDFile=" + own_run + pid_file.substr(4) + "\n"), std::string::npos) << unit;
        // Made for the daemon's user before the start, gone after the stop.
        EXPECT_NE(unit.find("\nExecStartPre=+/usr/bin/install -d -o voxtrel -g voxtrel -m 0755 " + own_run + "\n"),
            std::string::npos)
            << unit;
        EXPECT_NE(unit.find("\nExecStopPost=+/bin/rm -rf " + own_run + "\n"), std::string::npos) << unit;
    }
}

// What the units must say whatever else changes: the user, no privilege,
// the foreground start with its readiness note, the checked reload.
TEST_F(PackageTest, UnitsRunUnprivilegedInTheForeground)
{
    const struct {
        const char* name;
        const char* cfg;
        const char* logs;
    } units[] = {
        { "voxtrel.service", "/etc/voxtrel/voxtrel.cfg", "voxtrel" },
        { "voxtrel@.service", "/etc/voxtrel/%i.cfg", "voxtrel/%i" },
    };
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        const std::string unit = vxtest::read_file(in_root(std::string("/lib/systemd/system/") + u.name));
        const std::string cfg = u.cfg;
        for (const std::string& line : { std::string("Type=notify"), "ExecStart=/usr/bin/voxtrel -f -c " + cfg,
                 "ExecReload=/usr/bin/voxtrel -t -c " + cfg, std::string("ExecReload=/bin/kill -HUP $MAINPID"),
                 std::string("User=voxtrel"), std::string("SupplementaryGroups=video audio"),
                 std::string("LogsDirectory=") + u.logs, std::string("WorkingDirectory=/var/log/") + u.logs,
                 std::string("CapabilityBoundingSet="), std::string("AmbientCapabilities="),
                 std::string("ProtectSystem=strict"), std::string("ProtectHome=yes"), std::string("PrivateTmp=yes"),
                 std::string("ProtectKernelTunables=yes"), std::string("ProtectKernelModules=yes"),
                 std::string("ProtectControlGroups=yes"),
                 std::string("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK"),
                 std::string("RestrictNamespaces=yes"), std::string("LockPersonality=yes"),
                 std::string("SystemCallArchitectures=native"), std::string("DeviceAllow=char-video4linux rw"),
                 std::string("DeviceAllow=char-alsa rw") }) {
            EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
        }
    }
}

// systemd's own rating of the sandbox, 0 (locked down) to 10 (exposed).
TEST_F(PackageTest, SandboxRatesOk)
{
    if (!on_path("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    for (const char* name : { "voxtrel.service", "voxtrel@.service" }) {
        SCOPED_TRACE(name);
        const std::string copy = scratch_->file(name);
        vxtest::write_file(copy, vxtest::read_file(in_root(std::string("/lib/systemd/system/") + name)));
        const auto rated = sh("cd " + shell_quoted(scratch_->path())
            + " && SYSTEMD_LOG_COLOR=0 systemd-analyze security" + " --offline=yes --no-pager ./" + shell_quoted(name));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rated.out, m, std::regex("Overall exposure level for [^:]+: ([0-9.]+) ([A-Z]+)")))
            << rated.out;
        const double level = std::stod(m[1]);
        std::printf("%s: exposure %s %s\n", name, m[1].str().c_str(), m[2].str().c_str());
        EXPECT_LE(level, 2.5) << rated.out;
        EXPECT_EQ(m[2], "OK") << rated.out;
    }
}

TEST_F(PackageTest, UnitVerifies)
{
    if (!on_path("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // The template is verified as one of its instances.
    for (const auto& [name, as] :
        { std::pair { "voxtrel.service", "voxtrel.service" }, { "voxtrel@.service", "voxtrel@lobby.service" } }) {
        SCOPED_TRACE(name);
        // verify checks that the programs exist: point it at the unpacked one.
        std::string unit = vxtest::read_file(in_root(std::string("/lib/systemd/system/") + name));
        const std::string bin = "/usr/bin/voxtrel";
        for (auto at = unit.find(bin); at != std::string::npos; at = unit.find(bin, at + 1)) {
            unit.replace(at, bin.size(), in_root(bin));
            at += in_root(bin).size() - 1;
        }
        const std::string copy = scratch_->file(as);
        vxtest::write_file(copy, unit);
        // It also looks up the Documentation= pages: those of the package.
        const auto verified = sh("SYSTEMD_LOG_COLOR=0 MANPATH=" + shell_quoted(in_root("/usr/share/man"))
            + " systemd-analyze verify " + shell_quoted(copy));
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_EQ(verified.out, "");
    }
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
    EXPECT_TRUE(fs::exists("/lib/systemd/system/voxtrel@.service"));
    // The service's user, in the groups of the devices; the configuration
    // readable by it and root only.
    const auto groups = sh("id -nG voxtrel");
    EXPECT_EQ(groups.status, 0) << groups.out;
    EXPECT_NE((" " + groups.out).find(" video"), std::string::npos) << groups.out;
    EXPECT_NE((" " + groups.out).find(" audio"), std::string::npos) << groups.out;
    EXPECT_EQ(sh("stat -c '%a %U:%G' /etc/voxtrel/voxtrel.cfg").out, "640 root:voxtrel\n");

    const auto purged = sh(apt + "purge voxtrel");
    EXPECT_EQ(purged.status, 0) << purged.out;
    EXPECT_FALSE(fs::exists("/usr/bin/voxtrel"));
    EXPECT_FALSE(fs::exists("/etc/voxtrel"));
    EXPECT_NE(sh("getent passwd voxtrel").status, 0) << "the user outlives the purge";
}

// The daemon as the service runs it, without systemd: as the voxtrel user
// with its groups and no capability, in the foreground, with a /run of its
// own that only that user may write. It streams a file (decoded at the
// receiver) and an X screen, and may open what its groups allow.
class ServiceUser {
public:
    ServiceUser()
    {
        if (sh("getent passwd voxtrel").status != 0) {
            // The package's postinst wants a whole installation; this makes
            // the same user by hand and removes it afterwards.
            made_ = sh("useradd --system --user-group --no-create-home --home-dir /nonexistent"
                       " --shell /usr/sbin/nologin --groups video,audio voxtrel")
                        .status
                == 0;
            ok_ = made_;
        } else {
            const std::string groups = " " + sh("id -nG voxtrel").out;
            ok_ = groups.find(" video") != std::string::npos && groups.find(" audio") != std::string::npos;
        }
    }
    ~ServiceUser()
    {
        if (made_) {
            sh("userdel voxtrel; getent group voxtrel >/dev/null && groupdel voxtrel");
        }
    }
    ServiceUser(const ServiceUser&) = delete;
    ServiceUser& operator=(const ServiceUser&) = delete;
    bool ok() const { return ok_; }

private:
    bool made_ = false;
    bool ok_ = false;
};

// The command prefix that becomes the service's user as the unit does.
std::vector<std::string> as_service_user()
{
    return { "setpriv", "--reuid=voxtrel", "--regid=voxtrel", "--init-groups", "--inh-caps=-all", "--bounding-set=-all",
        "--no-new-privs" };
}

TEST_F(PackageTest, StreamsAsTheServiceUserWithoutCapabilities)
{
    if (::geteuid() != 0 || !on_path("setpriv") || !on_path("useradd") || !vxtest::have_tool("Xvfb")) {
        GTEST_SKIP() << "needs root, setpriv, useradd and Xvfb";
    }
    ServiceUser user;
    ASSERT_TRUE(user.ok()) << "no voxtrel user in the video and audio groups";
    // The unpacked tree must be reachable by that user.
    for (fs::path p = in_root("/usr/bin"); p.string().size() >= scratch_->path().size(); p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
    }
    vxtest::TempDir work;
    ::chmod(work.path().c_str(), 0755);
    const std::string run_dir = work.file("run");
    const std::string log_dir = work.file("log");
    ASSERT_EQ(
        sh("install -d -o voxtrel -g voxtrel -m 0755 " + shell_quoted(run_dir) + " " + shell_quoted(log_dir)).status,
        0);

    const std::string clip = work.file("clip.mp4");
    ASSERT_TRUE(vxtest::ffmpeg(
        "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 25 -g 25 -c:v libx264 -pix_fmt yuv420p '" + clip + "'"));
    ::chmod(clip.c_str(), 0644);
    vxtest::XServer x(320, 240, 24);
    ASSERT_TRUE(x.ok());

    const int file_port = vxtest::free_port(true);
    const int screen_port = vxtest::free_port(true);
    vxtest::UdpCapture file_rx(file_port);
    vxtest::UdpCapture screen_rx(screen_port);
    auto pusher = [](const std::string& src, int port, const std::string& video) {
        return "<pusher><src>" + src + "</src><transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>"
            + std::to_string(port) + "</vport><aport>" + std::to_string(port + 10) + "</aport></transfer>" + video
            + "</pusher>";
    };
    const std::string cfg = work.file("voxtrel.cfg");
    vxtest::write_file(cfg,
        "<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>1</loop_nums>"
            + pusher(clip, file_port, "<video><codec>H264</codec></video>")
            + pusher("screenlive", screen_port,
                "<video><codec>H264</codec><framerate>10</framerate><bitrate>500</bitrate></video>")
            + "</config>");
    // As the package ships it: root's file, readable by the group.
    ASSERT_EQ(sh("chown root:voxtrel " + shell_quoted(cfg) + " && chmod 0640 " + shell_quoted(cfg)).status, 0);

    std::vector<std::string> argv = as_service_user();
    for (const std::string& a : { in_root("/usr/bin/voxtrel"), std::string("-f"), std::string("-c"), cfg }) {
        argv.push_back(a);
    }
    vxtest::Child::Options opts;
    opts.cwd = log_dir;
    opts.stdout_path = work.file("stdout");
    opts.stderr_path = work.file("stderr");
    opts.private_run = run_dir;
    opts.env = { "DISPLAY=" + x.display() };
    vxtest::Child daemon(argv, opts);

    // The pid file is written as that user, in its own /run.
    const std::string pid_file = run_dir + "/" + fs::path(kPidFilePath).filename().string();
    ASSERT_TRUE(vxtest::wait_until(
        [&] { return vxtest::read_file(pid_file).rfind(std::to_string(daemon.pid()) + "\n", 0) == 0; }, 10s))
        << vxtest::read_file(work.file("stdout")) << vxtest::read_file(work.file("stderr"));
    const std::string status = vxtest::read_file("/proc/" + std::to_string(daemon.pid()) + "/status");
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapBnd:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_EQ(sh("stat -c %U " + shell_quoted(pid_file)).out, "voxtrel\n");

    // The file plays once; the screen goes on.
    EXPECT_TRUE(vxtest::wait_until(
        [&] {
            return vxtest::read_file(work.file("stdout")).find("end pusher") != std::string::npos
                && screen_rx.count() > 10;
        },
        30s))
        << vxtest::read_file(work.file("stdout")) << vxtest::read_file(work.file("stderr"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for(20s), 0);

    auto packets = file_rx.packets();
    ASSERT_FALSE(packets.empty());
    vxtest::send_rtp_trailer(file_port, packets.back(), "h264");
    vxtest::wait_until([&] { return file_rx.count() > packets.size(); }, 2s);
    const auto decode = [&](const std::vector<vxtest::RtpPacket>& p, const std::string& name) {
        const std::vector<uint8_t> es = vxtest::depacketize_h26x(p, false);
        const std::string path = work.file(name);
        vxtest::write_file(path, std::string(es.begin(), es.end()));
        return vxtest::frame_crcs(
            vxtest::shell("ffmpeg -nostdin -v error -f h264 -i '" + path + "' -fps_mode passthrough -f framecrc -"));
    };
    EXPECT_EQ(decode(file_rx.packets(), "file.h264"), vxtest::decode_file_crcs(clip));
    EXPECT_GT(decode(screen_rx.packets(), "screen.h264").size(), 5u);
    // The log went to its directory, as that user's file.
    EXPECT_EQ(sh("stat -c %U " + shell_quoted(log_dir + "/voxtrel-1.log")).out, "voxtrel\n");
}

// There is no camera here: the part of opening /dev/video* that the service
// decides, the permission check on a node of the video group, is tried on
// nodes of the test's own (a character device without a driver says "No such
// device", which is past the check).
TEST_F(PackageTest, OpensVideoNodesOnlyThroughItsGroup)
{
    if (::geteuid() != 0 || !on_path("setpriv") || !on_path("useradd")) {
        GTEST_SKIP() << "needs root, setpriv and useradd";
    }
    ServiceUser user;
    ASSERT_TRUE(user.ok()) << "no voxtrel user in the video and audio groups";
    vxtest::TempDir work;
    ::chmod(work.path().c_str(), 0755);
    // The V4L2 major number with a minor no driver serves.
    const dev_t dev = makedev(81, 250);
    const struct {
        const char* name;
        const char* group;
        mode_t mode;
        const char* expected;
    } nodes[] = {
        { "video-group", "video", 0660, "No such device" },
        { "audio-group", "audio", 0660, "No such device" },
        { "root-only", "root", 0600, "Permission denied" },
    };
    for (const auto& n : nodes) {
        SCOPED_TRACE(n.name);
        const std::string path = work.file(n.name);
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | n.mode, dev), 0) << std::strerror(errno);
        ASSERT_EQ(sh("chgrp " + std::string(n.group) + " " + shell_quoted(path)).status, 0);
        ::chmod(path.c_str(), n.mode);
        std::vector<std::string> argv = as_service_user();
        for (const std::string& a : { std::string("sh"), std::string("-c"), std::string("exec 3<>\"$0\""), path }) {
            argv.push_back(a);
        }
        std::string cmd;
        for (const auto& a : argv) {
            cmd += shell_quoted(a) + " ";
        }
        const auto r = sh(cmd);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(n.expected), std::string::npos) << r.out;
    }
}

// The system calls named by a filter line's words (groups expanded by
// systemd-analyze, which knows them for this system).
std::set<std::string> syscalls_of(const std::string& words)
{
    std::set<std::string> names;
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        if (word[0] != '@') {
            names.insert(word);
            continue;
        }
        std::istringstream listed(sh("systemd-analyze syscall-filter --no-pager " + shell_quoted(word)).out);
        std::getline(listed, word); // the group's own name
        for (std::string line; std::getline(listed, line);) {
            const auto at = line.find_first_not_of(' ');
            if (at == std::string::npos || line[at] == '#') {
                continue;
            }
            line.erase(0, at);
            if (line[0] == '@') {
                const auto inner = syscalls_of(line);
                names.insert(inner.begin(), inner.end());
            } else {
                names.insert(line);
            }
        }
    }
    return names;
}

// The unit's SystemCallFilter= (and MemoryDenyWriteExecute=) admits every
// call the daemon makes while it streams a file (H.264 copied, audio encoded
// to Opus) and encodes an X screen to H.265: the daemon's calls are traced
// and compared.
TEST_F(PackageTest, SystemCallFilterAdmitsStreamingAndCapture)
{
    if (!on_path("strace") || !on_path("systemd-analyze") || !vxtest::have_tool("Xvfb")) {
        GTEST_SKIP() << "needs strace, systemd-analyze and Xvfb";
    }
    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::istringstream unit(vxtest::read_file(in_root("/lib/systemd/system/voxtrel.service")));
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("SystemCallFilter=", 0) != 0) {
            continue;
        }
        line.erase(0, std::strlen("SystemCallFilter="));
        const bool deny = !line.empty() && line[0] == '~';
        const auto names = syscalls_of(deny ? line.substr(1) : line);
        (deny ? denied : allowed).insert(names.begin(), names.end());
    }
    ASSERT_FALSE(allowed.empty());

    vxtest::TempDir work;
    const std::string clip = work.file("clip.mp4");
    ASSERT_TRUE(vxtest::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=f=440 -t 1 -g 25"
                               " -c:v libx264 -pix_fmt yuv420p -c:a aac '"
        + clip + "'"));
    vxtest::XServer x(320, 240, 24);
    ASSERT_TRUE(x.ok());
    const int file_port = vxtest::free_port(true);
    const int screen_port = vxtest::free_port(true);
    vxtest::UdpCapture file_rx(file_port);
    vxtest::UdpCapture screen_rx(screen_port);
    auto udp = [](int port) {
        return "<transfer><mode>UDP</mode><ip>127.0.0.1</ip><vport>" + std::to_string(port) + "</vport><aport>"
            + std::to_string(port + 10) + "</aport></transfer>";
    };
    const std::string cfg = work.file("voxtrel.cfg");
    vxtest::write_file(cfg,
        "<config><log_enable>1</log_enable><log_level>2</log_level><loop_nums>1</loop_nums><pusher><src>" + clip
            + "</src>" + udp(file_port)
            + "<video><codec>H264</codec></video><audio><codec>OPUS</codec></audio></pusher>"
              "<pusher><src>screenlive</src>"
            + udp(screen_port)
            + "<video><codec>H265</codec><framerate>10</framerate><bitrate>500</bitrate></video></pusher></config>");
    const std::string run_dir = work.file("run");
    fs::create_directory(run_dir);
    const std::string trace = work.file("trace");
    vxtest::Child::Options opts;
    opts.cwd = work.path();
    opts.stdout_path = work.file("stdout");
    opts.stderr_path = work.file("stderr");
    opts.private_run = run_dir;
    opts.env = { "DISPLAY=" + x.display() };
    vxtest::Child tracer({ "strace", "-f", "-qq", "-o", trace, in_root("/usr/bin/voxtrel"), "-f", "-c", cfg }, opts);
    const std::string pid_file = run_dir + "/" + fs::path(kPidFilePath).filename().string();
    pid_t daemon = 0;
    ASSERT_TRUE(vxtest::wait_until([&] { return (daemon = std::atoi(vxtest::read_file(pid_file).c_str())) > 0; }, 20s));
    EXPECT_TRUE(vxtest::wait_until(
        [&] {
            return vxtest::read_file(work.file("stdout")).find("end pusher") != std::string::npos
                && screen_rx.count() > 10 && file_rx.count() > 10;
        },
        30s))
        << vxtest::read_file(work.file("stdout"));
    ::kill(daemon, SIGTERM);
    EXPECT_EQ(tracer.wait_for(30s), 0);

    std::set<std::string> used;
    std::istringstream lines(vxtest::read_file(trace));
    const std::regex call("^[0-9]+ +(<\\.\\.\\. )?([a-z0-9_]+)[( ]");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call)) {
            used.insert(m[2]);
        }
        // MemoryDenyWriteExecute=: no mapping both writable and executable,
        // none made executable later.
        EXPECT_FALSE(line.find("PROT_WRITE|PROT_EXEC") != std::string::npos
            || (line.find("mprotect(") != std::string::npos && line.find("PROT_EXEC") != std::string::npos))
            << line;
    }
    EXPECT_GT(used.size(), 20u) << "nothing traced";
    used.erase("execve"); // strace's own start of the program
    for (const auto& name : used) {
        EXPECT_TRUE(allowed.count(name) && !denied.count(name)) << name << " is refused by the unit";
    }
}

} // namespace
