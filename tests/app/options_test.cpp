/*
 * Runs OptionScanner over a table of command lines and compares the letters, arguments and final
 * index it reports with the expected ones. The helper drives one scanner until it returns -1 and
 * flattens the results into plain data, so that a table row is checked with three comparisons.
 * Rows hold the arguments without a program name, because the helper puts one in front.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Scan {
    std::string letters; // option letters in order, '?' for errors
    std::vector<std::string> args; // optarg per letter ("" for none)
    int optind = 0;
};

Scan scan(std::vector<std::string> argv)
{
    // Index 0 is the program name, so an empty command line ends at optind 1 and "-c my.cfg" at 3.
    argv.insert(argv.begin(), "voxtrel");
    std::vector<char*> ptrs;
    for (auto& a : argv) {
        // These pointers lead into the strings of argv, so argv must not change once they are
        // taken.
        ptrs.push_back(a.data());
    }
    OptionScanner s(static_cast<int>(ptrs.size()), ptrs.data(), "c:l:h");
    Scan out;
    // A scanner that never returned -1 would hang the test; the guard stops it after 32 results
    // and the comparison fails instead.
    for (int c = s.next(), guard = 0; c != -1 && guard < 32; c = s.next(), ++guard) {
        out.letters += static_cast<char>(c);
        out.args.emplace_back(s.optarg() ? s.optarg() : "");
    }
    out.optind = s.optind();
    return out;
}

TEST(OptionScanner, Table)
{
    struct Case {
        std::vector<std::string> argv;
        std::string letters;
        std::vector<std::string> args;
        int optind;
    };
    const Case cases[] = {
        { {}, "", {}, 1 },
        { { "-c", "my.cfg" }, "c", { "my.cfg" }, 3 },
        { { "-cmy.cfg" }, "c", { "my.cfg" }, 2 },
        { { "-c" }, "?", { "" }, 2 },
        { { "/h" }, "h", { "" }, 2 },
        { { "-hc", "x.cfg" }, "hc", { "", "x.cfg" }, 3 },
        { { "-x" }, "?", { "" }, 2 },
        { { "-:" }, "?", { "" }, 2 },
        { { "file.cfg" }, "", {}, 1 },
        { { "--", "-h" }, "", {}, 2 },
        { { "-", "-h" }, "", {}, 2 },
        { { "-c", "a.cfg", "-c", "b.cfg" }, "cc", { "a.cfg", "b.cfg" }, 5 },
        { { "-l", "DEVICE" }, "l", { "DEVICE" }, 3 },
        { { "/" }, "?", { "" }, 2 },
    };
    for (const auto& c : cases) {
        const Scan s = scan(c.argv);
        std::string joined;
        for (const auto& a : c.argv) {
            joined += a + " ";
        }
        EXPECT_EQ(s.letters, c.letters) << joined;
        EXPECT_EQ(s.args, c.args) << joined;
        EXPECT_EQ(s.optind, c.optind) << joined;
    }
}

} // namespace
