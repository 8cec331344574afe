// Sound capture: the card enumeration against a stand-in card list, the
// listing of this host, names that open nothing, sharing by name; and real
// capture through ALSA's PulseAudio plugin from a private sound server whose
// null sink plays a 1 kHz tone, in every audio codec, including a server
// that dies mid-capture; and a PCM whose reads never come back.

#include "capture/alsa_cards.h"
#include "capture/audio_capture.h"
#include "capture/device_list.h"
#include "media/audio_decoder.h"
#include "support/audio_checks.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- cards

struct FakeCard {
    int card;
    const char* name;
    bool controlOpens;
};

class FakeProbe final : public AlsaCardProbe {
public:
    explicit FakeProbe(std::vector<FakeCard> cards) : cards_(std::move(cards)) {}
    int next(int card) override
    {
        for (const FakeCard& c : cards_) {
            if (c.card > card) {
                return c.card;
            }
        }
        return -1;
    }
    bool describe(int card, std::string& name) override
    {
        for (const FakeCard& c : cards_) {
            if (c.card == card && c.controlOpens) {
                name = c.name;
                return true;
            }
        }
        return false;
    }

private:
    std::vector<FakeCard> cards_;
};

// Installs a stand-in card list for the life of the object.
class ProbeScope {
public:
    explicit ProbeScope(std::vector<FakeCard> cards) : probe_(std::move(cards)) { CLAudioCapture::setCardProbe(&probe_); }
    ~ProbeScope() { CLAudioCapture::setCardProbe(nullptr); }

private:
    FakeProbe probe_;
};

std::string captured_listing()
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    CLAudioCapture::listDevice();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::vector<FakeCard> ten_cards()
{
    static const char* const kNames[] = {"C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9"};
    std::vector<FakeCard> cards;
    for (int i = 0; i < 10; ++i) {
        cards.push_back({i, kNames[i], true});
    }
    return cards;
}

const std::string kHeading = "\r\nAvailable audio capture device : \r\n\r\n";

TEST(AlsaCards, UsableCardsTakeIndexesInCardOrder)
{
    struct Case {
        const char* what;
        std::vector<FakeCard> cards;
        int nums;
        std::string listing;
        const char* indexOneDevice; // null: index 1 has no card
        const char* lookup;
        int lookupIndex;
    };
    const Case cases[] = {
        {"none", {}, 0, kHeading, nullptr, "anything", -1},
        {"a broken control takes no index",
            {{0, "Onboard", true}, {2, "Broken", false}, {5, "USB Mic", true}}, 2,
            kHeading + "index : 0, name : Onboard\r\nindex : 1, name : USB Mic\r\n", "hw:5", "usb mic", 1},
        {"ten cards list eight", ten_cards(), 8,
            kHeading + "index : 0, name : C0\r\nindex : 1, name : C1\r\nindex : 2, name : C2\r\nindex : 3, name : C3\r\n"
                "index : 4, name : C4\r\nindex : 5, name : C5\r\nindex : 6, name : C6\r\nindex : 7, name : C7\r\n",
            "hw:1", "c8", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeScope scope(c.cards);
        EXPECT_EQ(CLAudioCapture::getDeviceNums(), c.nums);
        EXPECT_EQ(captured_listing(), c.listing);
        char device[32] = "";
        EXPECT_EQ(CLAudioCapture::getDeviceName(1, device, sizeof(device)), c.indexOneDevice != nullptr);
        if (c.indexOneDevice != nullptr) {
            EXPECT_STREQ(device, c.indexOneDevice);
        }
        EXPECT_EQ(CLAudioCapture::getDeviceIndex(c.lookup), c.lookupIndex);
    }
}

TEST(AlsaCards, ListingOfThisHostPrintsTheHeadingWithoutError)
{
    if (!alsa_usable_cards(alsa_system_probe(), 8).empty()) {
        GTEST_SKIP() << "this host has sound cards";
    }
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    audio_capture_list_devices();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kHeading);
    if (!vxtest::file_exists(VOXTREL_BIN)) {
        return; // a test-only build has no program to ask
    }
    const vxtest::RunResult r = vxtest::run({VOXTREL_BIN, "-l", "audiodevice"}, 10s);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kHeading);
}

TEST(AlsaCapture, MissingCardOrPcmFailsNamingIt)
{
    struct Case {
        const char* name; // null: card index 0
        const char* logged;
    };
    const Case cases[] = {
        {"voxtrel_no_such_pcm", "open device (voxtrel_no_such_pcm) failed"},
        {"plughw:CARD=VoxtrelNone,DEV=0", "open device (plughw:CARD=VoxtrelNone,DEV=0) failed"},
        {nullptr, "get device name failed. 0"},
    };
    ProbeScope noCards({});
    for (const Case& c : cases) {
        vxtest::LogCapture log;
        CLAudioCapture* cap = c.name ? CLAudioCapture::getInstance(c.name) : CLAudioCapture::getInstance(0);
        ASSERT_NE(cap, nullptr);
        EXPECT_FALSE(cap->initCapture(1, 8000, 1, 0));
        EXPECT_FALSE(cap->startCapture());
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        if (c.name) {
            cap->freeInstance(c.name);
            EXPECT_EQ(CLAudioCapture::instanceRefs(c.name), 0);
        } else {
            cap->freeInstance(0);
            EXPECT_EQ(CLAudioCapture::instanceRefs(0), 0);
        }
    }
}

TEST(AlsaCapture, OneObjectPerNameAndPerCard)
{
    CLAudioCapture* a = CLAudioCapture::getInstance("default");
    CLAudioCapture* b = CLAudioCapture::getInstance("default");
    CLAudioCapture* other = CLAudioCapture::getInstance("pulse");
    CLAudioCapture* card = CLAudioCapture::getInstance(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(CLAudioCapture::instanceRefs("default"), 2);
    EXPECT_NE(a, other);
    EXPECT_NE(a, card);
    EXPECT_EQ(CLAudioCapture::getInstance(""), nullptr);
    EXPECT_EQ(CLAudioCapture::getInstance(8), nullptr);
    EXPECT_EQ(CLAudioCapture::getInstance(-1), nullptr);
    a->freeInstance("default");
    EXPECT_EQ(CLAudioCapture::instanceRefs("default"), 1);
    b->freeInstance("default");
    EXPECT_EQ(CLAudioCapture::instanceRefs("default"), 0);
    card->freeInstance(0);
    EXPECT_EQ(CLAudioCapture::instanceRefs(0), 0);
    other->freeInstance(0); // an empty entry: nothing happens
    other->freeInstance("voxtrel_never_named");
    EXPECT_EQ(CLAudioCapture::instanceRefs("pulse"), 1);
    other->freeInstance("pulse");
}

// ---------------------------------------------------------------- a device that never answers

// What the capture delivered: every packet with its arrival time.
struct Sink {
    struct Packet {
        std::vector<uint8_t> data;
        Clock::time_point at;
    };
    std::mutex lock;
    std::vector<Packet> packets;

    static void onFrame(uint8_t* data, int size, int, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->packets.push_back({std::vector<uint8_t>(data, data + size), Clock::now()});
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return packets.size();
    }
};


// ALSA's file plugin reads each captured period from its infile: with a FIFO
// whose writer stays silent, snd_pcm_readi blocks in read() for as long as
// the test likes, as a sound server's client library or a driver may.
class SilentFifoPcm {
public:
    static constexpr const char* kName = "voxtrel_silent_fifo";

    SilentFifoPcm()
    {
        fifo_ = dir_.file("fifo");
        ::mkfifo(fifo_.c_str(), 0600);
        // Opening the infile waits for a writer, so there is one first.
        writer_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        vxtest::write_file(dir_.file(".asoundrc"),
            std::string("pcm.") + kName + " {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \""
                + fifo_ + "\"\n format \"raw\"\n}\n");
        if (const char* home = std::getenv("HOME")) {
            home_ = home;
        }
        // The default configuration reads $HOME/.asoundrc when it is loaded.
        setenv("HOME", dir_.path().c_str(), 1);
        snd_config_update_free_global();
    }
    ~SilentFifoPcm()
    {
        closeWriter();
        setenv("HOME", home_.c_str(), 1);
        snd_config_update_free_global();
    }
    SilentFifoPcm(const SilentFifoPcm&) = delete;
    SilentFifoPcm& operator=(const SilentFifoPcm&) = delete;

    bool ready() const { return writer_ >= 0; }
    // Gives every blocked read this many bytes to return with.
    bool speak(size_t bytes)
    {
        const std::vector<uint8_t> data(bytes, 0x55);
        return ::write(writer_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    void closeWriter()
    {
        if (writer_ >= 0) {
            ::close(writer_);
            writer_ = -1;
        }
    }
    // Some PCM still has the FIFO open for reading (a writer could join).
    bool hasReader() const
    {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        return errno != ENXIO;
    }

private:
    vxtest::TempDir dir_;
    std::string fifo_;
    std::string home_;
    int writer_ = -1;
};

// Runs `work` on a thread of its own; false when it has not finished within
// `limit` (the thread is then left to it, so a hang fails instead of stalling
// the whole run).
bool finishes_within(std::function<void()> work, std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work = std::move(work), done] {
        work();
        done->store(true);
    }).detach();
    return vxtest::wait_until([&] { return done->load(); }, limit);
}

void note_failure(void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

TEST(AlsaCapture, DeviceThatNeverAnswersFailsAndIsLeftBehindOnStop)
{
    constexpr auto kPassBound = std::chrono::milliseconds(CLAudioCapture::kReadPassTimeoutMs);
    constexpr auto kStopBound = std::chrono::milliseconds(CLAudioCapture::kStopWaitMs);
    const char* const name = SilentFifoPcm::kName;
    SilentFifoPcm device;
    ASSERT_TRUE(device.ready());
    vxtest::LogCapture log;
    Sink sink;
    std::atomic<int> told{0};
    CLAudioCapture* cap = CLAudioCapture::getInstance(name);
    ASSERT_TRUE(cap->initCapture(1, 8000, 1, 0)) << log.text();
    cap->addCallback(&Sink::onFrame, &sink);
    cap->addFailureCallback(note_failure, &told);
    ASSERT_TRUE(cap->startCapture());

    // The watch notices the pass that does not come back (it looks once a
    // second), while the capture thread itself still waits.
    EXPECT_TRUE(vxtest::wait_until([&] { return told.load() > 0; }, kPassBound + 2s)) << log.text();
    EXPECT_TRUE(cap->failed());
    EXPECT_TRUE(log.has(std::string("capture, audio capture device ") + name + " failed: the device does not answer"))
        << log.text();
    cap->delFailureCallback(note_failure, &told);
    cap->delCallback(&Sink::onFrame, &sink);
    ASSERT_TRUE(finishes_within([cap, name] { cap->freeInstance(name); }, kStopBound + 1s)) << "the stop is bounded";
    EXPECT_EQ(CLAudioCapture::instanceRefs(name), 0);
    EXPECT_TRUE(log.has(std::string("stopCapture, the capture of ") + name
        + " was left behind: its device does not answer"))
        << log.text();
    EXPECT_TRUE(device.hasReader()) << "the thread left behind still has its PCM";

    // The same name opens a PCM of its own, and works once the device
    // speaks; the thread left behind takes at most one period of it and ends.
    Sink again;
    CLAudioCapture* next = CLAudioCapture::getInstance(name);
    ASSERT_TRUE(next->initCapture(1, 8000, 1, 0)) << log.text();
    next->addCallback(&Sink::onFrame, &again);
    ASSERT_TRUE(next->startCapture());
    for (int i = 0; i < 20 && again.count() < 5; ++i) {
        ASSERT_TRUE(device.speak(4096));
        vxtest::wait_until([&] { return again.count() >= 5; }, 100ms);
    }
    EXPECT_GE(again.count(), 5u) << log.text();
    next->delCallback(&Sink::onFrame, &again);
    device.closeWriter();
    EXPECT_TRUE(finishes_within([next, name] { next->freeInstance(name); }, kStopBound + 1s));
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(sink.count(), 0u) << "the thread left behind delivered nothing";
    // Both PCMs are closed: the thread left behind ended on its own.
    EXPECT_TRUE(vxtest::wait_until([&] { return !device.hasReader(); }, 3s));
}

// ---------------------------------------------------------------- a private sound server

bool have_program(const char* name)
{
    return vxtest::run({"sh", "-c", std::string("command -v ") + name}, 5s).status == 0;
}

// A sound server on a socket of its own, whose default source is the
// monitor of a null sink fed a 1 kHz tone by ffmpeg. This process talks to it
// through ALSA's "default" and "pulse" PCMs.
class ToneServer {
public:
    ToneServer()
    {
        const std::string dir = dir_.path();
        vxtest::write_file(dir_.file("default.pa"),
            "load-module module-native-protocol-unix auth-anonymous=1 socket=" + dir + "/native\n"
            "load-module module-null-sink sink_name=testsink\n"
            "set-default-source testsink.monitor\n");
        env_ = {"PULSE_SERVER=unix:" + dir + "/native", "PULSE_RUNTIME_PATH=" + dir + "/runtime",
            "PULSE_STATE_PATH=" + dir + "/state", "HOME=" + dir};
        // The plugin inside this process reads these when a PCM opens.
        setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (dir + "/runtime").c_str(), 1);
        setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
        // libpulse deadlocks when its server dies while this process holds
        // audio it imported through shared memory (its mainloop waits for
        // the blocks with the lock held, the reader waits for the lock), so
        // the sound goes over the socket; and no server is spawned in the
        // test's stead.
        vxtest::write_file(dir_.file("client.conf"), "enable-shm = no\nautospawn = no\n");
        setenv("PULSE_CLIENTCONFIG", dir_.file("client.conf").c_str(), 1);
        // ALSA decides once per process, when it first reads its
        // configuration, whether "default" goes to a running sound server;
        // earlier tests read it with no server up.
        snd_config_update_free_global();
        vxtest::Child::Options opts;
        opts.stderr_path = dir_.file("server.log");
        opts.env = env_;
        server_ = std::make_unique<vxtest::Child>(std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no",
                                                      "--exit-idle-time=-1", "-F", dir_.file("default.pa"),
                                                      "--use-pid-file=no"},
            opts);
        if (!vxtest::wait_until([&] { return vxtest::file_exists(dir + "/native") || !server_->running(); }, 10s)
            || !server_->running()) {
            return;
        }
        vxtest::Child::Options feedOpts;
        feedOpts.stderr_path = dir_.file("feed.log");
        feedOpts.env = env_;
        feed_ = std::make_unique<vxtest::Child>(std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error",
                                                    "-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                                                    "-ac", "2", "-f", "pulse", "-device", "testsink", "tone"},
            feedOpts);
        // The feed has joined once the sink has an input.
        ready_ = vxtest::wait_until(
            [&] {
                return vxtest::run({"env", env_[0], "pactl", "list", "short", "sink-inputs"}, 5s).out.find("\t")
                    != std::string::npos;
            },
            10s);
    }
    ~ToneServer()
    {
        if (feed_) {
            feed_->stop(2000ms);
        }
        if (server_) {
            server_->stop(2000ms);
        }
        unsetenv("PULSE_SERVER");
        unsetenv("PULSE_RUNTIME_PATH");
        unsetenv("PULSE_STATE_PATH");
        unsetenv("PULSE_CLIENTCONFIG");
    }
    ToneServer(const ToneServer&) = delete;
    ToneServer& operator=(const ToneServer&) = delete;

    bool ready() const { return ready_; }
    std::string log() const { return vxtest::read_file(dir_.file("server.log")) + vxtest::read_file(dir_.file("feed.log")); }
    void kill() { server_->signal(SIGKILL); }

private:
    vxtest::TempDir dir_;
    std::vector<std::string> env_;
    std::unique_ptr<vxtest::Child> server_;
    std::unique_ptr<vxtest::Child> feed_;
    bool ready_ = false;
};

double process_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
        + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_program("pulseaudio") || !have_program("pactl")) {
            GTEST_SKIP() << "pulseaudio and pactl are needed to serve the test tone (scripts/setup.sh installs them)";
        }
        if (!have_program("ffmpeg")) {
            GTEST_SKIP() << "ffmpeg is needed to play the test tone";
        }
        server_ = std::make_unique<ToneServer>();
        ASSERT_TRUE(server_->ready()) << server_->log();
    }
    void TearDown() override { server_.reset(); }

    vxtest::LogCapture log_;
    std::unique_ptr<ToneServer> server_;
};

struct CodecCase {
    const char* name;
    int codec;
    int rate;
    int channels;
    int bitrate;
    int bitsPerSample; // G.726 code word size for the decoder
};

class PulseCodecCapture : public PulseCapture, public ::testing::WithParamInterface<CodecCase> {};

void collect_pcm(AVFrame* frame, void* user)
{
    auto* pcm = static_cast<vxtest::Pcm*>(user);
    const auto* s = reinterpret_cast<const int16_t*>(frame->data[0]);
    pcm->samples.insert(pcm->samples.end(), s, s + static_cast<size_t>(frame->nb_samples) * pcm->channels);
}

TEST_P(PulseCodecCapture, ToneArrivesWholeAtTheDevicePace)
{
    const CodecCase& c = GetParam();
    Sink sink;
    CLAudioCapture* cap = CLAudioCapture::getInstance("default");
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(cap->initCapture(c.codec, c.rate, c.channels, c.bitrate)) << log_.text();
    EXPECT_EQ(cap->getSampleRate(), c.rate); // the sound server takes any rate
    cap->addCallback(&Sink::onFrame, &sink);
    ASSERT_TRUE(cap->startCapture());
    // The null sink hands its first block to the monitor late (up to 2 s).
    ASSERT_TRUE(vxtest::wait_until([&] { return sink.count() > 0; }, 6s)) << log_.text();
    const auto started = Clock::now();
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(cap->failed());
    cap->delCallback(&Sink::onFrame, &sink);
    const auto stopAsked = Clock::now();
    cap->freeInstance("default");
    EXPECT_LT(Clock::now() - stopAsked, 3s);
    EXPECT_EQ(CLAudioCapture::instanceRefs("default"), 0);

    // Decoded packet by packet, each packet's samples placed at its arrival.
    vxtest::Pcm pcm;
    pcm.rate = c.rate;
    pcm.channels = c.channels;
    CAudioDecoder dec;
    ASSERT_TRUE(dec.init(c.codec, c.rate, c.channels, c.bitsPerSample));
    dec.setCallback(collect_pcm, &pcm);
    std::lock_guard<std::mutex> guard(sink.lock);
    ASSERT_GT(sink.packets.size(), 10u) << log_.text();
    // The pace: samples that arrive after the first half second against
    // the wall clock.
    const auto from = started + 500ms;
    size_t framesBefore = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    for (const Sink::Packet& p : sink.packets) {
        if (p.at < from) {
            dec.decodeBuffer(p.data.data(), static_cast<int>(p.data.size()), 0);
            framesBefore = pcm.frames();
            continue;
        }
        if (first == Clock::time_point{}) {
            first = p.at;
            framesBefore = pcm.frames();
        }
        dec.decodeBuffer(p.data.data(), static_cast<int>(p.data.size()), 0);
        last = p.at;
    }
    const double wall = std::chrono::duration<double>(last - first).count();
    ASSERT_GT(wall, 2.0);
    const double pace = static_cast<double>(pcm.frames() - framesBefore) / wall / c.rate;
    EXPECT_NEAR(pace, 1.0, 0.15) << "samples per wall second against the rate";

    const vxtest::ToneReport tone = vxtest::analyse_tone(pcm, 0, 1000.0, 0.4);
    EXPECT_GT(tone.windows, 15);
    EXPECT_NEAR(tone.peak_hz, 1000.0, 25.0);
    EXPECT_GT(tone.rms, 1000.0) << "the tone's level";
    // A gap leaves a 100 ms window without the tone.
    EXPECT_GT(tone.min_fraction, 0.5) << "every window holds the tone";
}

INSTANTIATE_TEST_SUITE_P(Codecs, PulseCodecCapture,
    ::testing::Values(CodecCase{"alaw", 1, 8000, 1, 0, 0}, CodecCase{"mulaw", 2, 8000, 1, 0, 0},
        CodecCase{"g726", 3, 8000, 1, 32, 4}, CodecCase{"aac", 4, 44100, 2, 0, 0},
        CodecCase{"g722", 5, 16000, 1, 0, 0}, CodecCase{"opus", 6, 48000, 2, 64, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseCapture, TwoUsersOfOneNameShareOneCapture)
{
    Sink first;
    Sink second;
    CLAudioCapture* a = CLAudioCapture::getInstance("pulse");
    ASSERT_TRUE(a->initCapture(1, 8000, 1, 0)) << log_.text();
    a->addCallback(&Sink::onFrame, &first);
    ASSERT_TRUE(a->startCapture());
    CLAudioCapture* b = CLAudioCapture::getInstance("pulse");
    ASSERT_EQ(a, b);
    EXPECT_TRUE(b->initCapture(6, 48000, 2, 64)); // the first user's settings stay
    EXPECT_EQ(b->getSampleRate(), 8000);
    b->addCallback(&Sink::onFrame, &second);
    EXPECT_TRUE(b->startCapture());
    EXPECT_TRUE(vxtest::wait_until([&] { return second.count() > 10; }, 5s));
    b->delCallback(&Sink::onFrame, &second);
    b->freeInstance("pulse");
    EXPECT_TRUE(a->isCapturing()) << "one user left keeps it running";
    const size_t seen = first.count();
    EXPECT_TRUE(vxtest::wait_until([&] { return first.count() > seen + 5; }, 5s));
    a->delCallback(&Sink::onFrame, &first);
    a->freeInstance("pulse");
    EXPECT_EQ(CLAudioCapture::instanceRefs("pulse"), 0);
}

TEST_F(PulseCapture, ServerThatDiesEndsInFailureWithoutSpinning)
{
    Sink sink;
    std::atomic<int> told{0};
    CLAudioCapture* cap = CLAudioCapture::getInstance("default");
    ASSERT_TRUE(cap->initCapture(1, 8000, 1, 0)) << log_.text();
    cap->addCallback(&Sink::onFrame, &sink);
    cap->addFailureCallback(note_failure, &told);
    ASSERT_TRUE(cap->startCapture());
    ASSERT_TRUE(vxtest::wait_until([&] { return sink.count() > 10; }, 5s));

    const double cpuBefore = process_cpu_seconds();
    const auto killedAt = Clock::now();
    server_->kill();
    // Time-out of 2 s without samples, plus slack.
    EXPECT_TRUE(vxtest::wait_until([&] { return cap->failed(); }, 6s));
    EXPECT_TRUE(vxtest::wait_until([&] { return !cap->isCapturing(); }, 3s)) << "the thread ends";
    // Failing must not cost the process its CPU: the thread waits and
    // sleeps between errors instead of retrying at once.
    std::this_thread::sleep_for(500ms);
    const double wall = std::chrono::duration<double>(Clock::now() - killedAt).count();
    const double cpu = process_cpu_seconds() - cpuBefore;
    EXPECT_LT(cpu / wall, 0.25) << cpu << " s of CPU in " << wall << " s";
    EXPECT_EQ(told.load(), 1) << log_.text();
    EXPECT_FALSE(cap->startCapture());

    cap->delFailureCallback(note_failure, &told);
    cap->delCallback(&Sink::onFrame, &sink);
    const auto stopAsked = Clock::now();
    cap->freeInstance("default");
    EXPECT_LT(Clock::now() - stopAsked, 3s);
}

} // namespace
