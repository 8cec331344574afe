#include "app/options.h"

#include <cstring>

const char* const kUsageText = "Usage : voxtrel {option}\r\n\r\n"
                               "-c config\t\t\t\tspecify the configuration file\r\n"
                               "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
                               "-l [window]\t\t\t\tlist available application window\r\n"
                               "-h \t\t\t\t\tprint this information\r\n"
                               "-f \t\t\t\t\trun in the foreground, log to standard error too\r\n"
                               "-t \t\t\t\t\tcheck the configuration file and exit\r\n"
                               "-V \t\t\t\t\tprint the version\r\n\r";

int OptionScanner::next()
{
    if (!pending_ || *pending_ == '\0') {
        if (optind_ >= argc_) {
            return -1;
        }
        const char* arg = argv_[optind_];
        if (arg[0] != '-' && arg[0] != '/') {
            return -1;
        }
        if (std::strcmp(arg, "-") == 0 || std::strcmp(arg, "--") == 0) {
            ++optind_;
            return -1;
        }
        ++optind_;
        pending_ = arg + 1;
    }

    const char c = *pending_++;
    if (c == ':') {
        return '?';
    }
    // A lone "/" arrives here with c zero. strchr would match the terminator of optstring_, so
    // zero is turned into '?' first.
    const char* spec = c ? std::strchr(optstring_, c) : nullptr;
    if (!spec) {
        optarg_ = nullptr;
        pending_ = nullptr;
        return '?';
    }
    if (spec[1] != ':') {
        optarg_ = nullptr;
        return c;
    }
    // With "c:" in optstring_, "-cfile" yields "file" from the same argument, while "-c file"
    // consumes the next one.
    if (*pending_ != '\0') {
        optarg_ = pending_;
    } else if (optind_ < argc_) {
        optarg_ = argv_[optind_++];
    } else {
        optarg_ = nullptr;
        pending_ = nullptr;
        return '?';
    }
    pending_ = nullptr;
    return c;
}
