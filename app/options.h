#pragma once
// The command-line option scanner. It accepts '-' and '/' as option
// prefixes and stops at the first argument that is not an option.

class OptionScanner {
public:
    OptionScanner(int argc, char* const* argv, const char* optstring)
        : argc_(argc), argv_(argv), optstring_(optstring)
    {
    }

    // The next option letter, '?' for an unknown option or a missing
    // argument, -1 at the end of the options.
    int next();

    const char* optarg() const { return optarg_; }
    int optind() const { return optind_; }

private:
    int argc_;
    char* const* argv_;
    const char* optstring_;
    const char* pending_ = nullptr; // next character inside the current argument
    const char* optarg_ = nullptr;
    int optind_ = 1;
};

extern const char* const kUsageText;
