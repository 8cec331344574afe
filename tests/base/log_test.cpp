// The program log: repeated lines, a ring file that cannot be opened for a
// while, and held attempts.

#include "base/log.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

using vxtest::TempDir;
using vxtest::count_of;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_set_rotation(1024, 3);
        ASSERT_EQ(log_init(base().c_str()), 0);
        log_set_level(LL_TRACE);
    }
    void TearDown() override
    {
        log_close();
        log_set_level(LL_ERROR);
        log_set_rotation(1024, 3);
    }
    std::string base() const { return dir.file("t.log"); }
    std::string all() const
    {
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            if (e.is_regular_file()) {
                text += vxtest::read_file(e.path().string());
            }
        }
        return text;
    }

    TempDir dir;
};

TEST_F(LogTest, IdenticalLinesWithinASecondAreWrittenOnceWithTheirCount)
{
    for (int i = 0; i < 5000; ++i) {
        log_print(LL_DEBUG, "%s, unexpected %d bytes\r\n", "flood", 7);
    }
    log_print(LL_INFO, "%s, something else\r\n", "flood");
    log_close();
    const std::string text = all();
    // Five thousand lines would be about 300 KB; the window holds them to a
    // handful even on a slow machine.
    EXPECT_LT(text.size(), 2000u) << text.substr(0, 2000);
    EXPECT_GE(count_of(text, "flood, unexpected 7 bytes\r\n"), 1);
    // Every line is accounted for: written or counted.
    int counted = count_of(text, "flood, unexpected 7 bytes\r\n");
    for (size_t at = text.find("last message repeated "); at != std::string::npos;
         at = text.find("last message repeated ", at + 1)) {
        counted += std::stoul(text.substr(at + 22));
    }
    EXPECT_EQ(counted, 5000u);
    EXPECT_NE(text.find("[DEBUG] last message repeated "), std::string::npos);
    EXPECT_NE(text.find("flood, something else"), std::string::npos);
}

TEST_F(LogTest, DifferentLinesAreNeverFolded)
{
    for (int i = 0; i < 50; ++i) {
        log_print(LL_INFO, "line %d\r\n", i % 2);
    }
    log_print(LL_WARN, "line 1\r\n");
    log_close();
    const std::string text = all();
    EXPECT_EQ(count_of(text, "line 0\r\n"), 25);
    EXPECT_EQ(count_of(text, "line 1\r\n"), 26);
    EXPECT_EQ(text.find("repeated"), std::string::npos);
}

TEST_F(LogTest, ARotationThatFailsIsTriedAgainAtTheNextLine)
{
    log_close();
    log_set_rotation(1, 3);
    // The next ring file cannot be created while a directory has its name.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    ASSERT_EQ(log_init(base().c_str()), 0);
    // The ring position carries over between tests: the next name is the
    // one after the file just opened.
    int opened = 0;
    for (int i = 1; i <= 3; ++i) {
        if (vxtest::file_exists(dir.file("t-" + std::to_string(i) + ".log"))) {
            opened = i;
        }
    }
    ASSERT_GT(opened, 0);
    const std::string second = dir.file("t-" + std::to_string(opened % 3 + 1) + ".log");
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);

    // Fill the first file past 1 KB so the log rotates into the blocked name.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 30; ++i) {
        log_print(LL_INFO, "filler line %02d ........................................\r\n", i);
    }
    for (int i = 0; i < 20; ++i) {
        log_print(LL_INFO, "lost while the directory is in the way %d\r\n", i);
    }
    const std::string said = testing::internal::GetCapturedStdout();
    // The terminal hears of it once, not for every line.
    EXPECT_EQ(count_of(said, "log init fopen["), 1) << said;
    ASSERT_EQ(rmdir(second.c_str()), 0);

    log_print(LL_INFO, "written after the way is clear\r\n");
    log_close();
    const std::string text = vxtest::read_file(second);
    EXPECT_NE(text.find("written after the way is clear"), std::string::npos) << text;
}

// The name a message about the log hands the user is the ring file the
// lines went to, which moves on with every open.
TEST_F(LogTest, NamesTheFileItWrites)
{
    log_print(LL_INFO, "first\r\n");
    const std::string first = log_file_name();
    EXPECT_NE(vxtest::read_file(first).find("first"), std::string::npos) << first;
    EXPECT_EQ(first.rfind(dir.file("t-"), 0), 0u) << first;
    ASSERT_EQ(log_init(base().c_str()), 0);
    log_print(LL_INFO, "second\r\n");
    const std::string second = log_file_name();
    EXPECT_NE(second, first);
    EXPECT_NE(vxtest::read_file(second).find("second"), std::string::npos) << second;
    log_close();
    EXPECT_EQ(log_file_name(), second) << "the last file is still named after the close";
}

TEST_F(LogTest, HeldLinesAreWrittenOnReleaseAndDroppedOtherwise)
{
    {
        LogHold hold;
        log_print(LL_ERROR, "%s, kept back\r\n", "held");
        log_print(LL_DEBUG, "%s, detail\r\n", "held");
        EXPECT_EQ(hold.errors(), "held, kept back\r\n");
        EXPECT_EQ(all().find("kept back"), std::string::npos);
        hold.release();
    }
    {
        LogHold hold;
        log_print(LL_ERROR, "%s, dropped\r\n", "held");
    }
    log_print(LL_INFO, "%s, after\r\n", "free");
    log_close();
    const std::string text = all();
    const size_t kept = text.find("[ERROR] held, kept back");
    const size_t detail = text.find("[DEBUG] held, detail");
    ASSERT_NE(kept, std::string::npos) << text;
    ASSERT_NE(detail, std::string::npos) << text;
    EXPECT_LT(kept, detail);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("free, after"), std::string::npos);
}

TEST_F(LogTest, AHeldAttemptKnowsItsErrorsEvenBelowTheLevel)
{
    log_set_level(LL_FATAL);
    LogHold hold;
    log_print(LL_ERROR, "%s, not written\r\n", "quiet");
    log_print(LL_WARN, "%s, not an error\r\n", "quiet");
    EXPECT_EQ(hold.errors(), "quiet, not written\r\n");
    hold.release();
    log_close();
    EXPECT_EQ(all().find("quiet"), std::string::npos);
}

TEST_F(LogTest, EachThreadKnowsItsLastErrorEvenBelowTheLevel)
{
    log_set_level(LL_FATAL);
    log_print(LL_ERROR, "%s, first\r\n", "here");
    log_print(LL_ERROR, "%s, connect to %s failed\r\n", "here", "127.0.0.1:554");
    log_print(LL_WARN, "%s, only a warning\r\n", "here");
    EXPECT_STREQ(log_thread_last_error(), "here, connect to 127.0.0.1:554 failed");
    std::string other = "unset";
    std::thread([&] { other = log_thread_last_error(); }).join();
    EXPECT_EQ(other, "");
    log_close();
    EXPECT_EQ(all().find("here"), std::string::npos) << "noting an error writes nothing";
}

} // namespace
