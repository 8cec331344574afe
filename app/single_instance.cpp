#include "app/single_instance.h"

#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int single_ins_chk_linux(const char* path, int* error)
{
    int unused = 0;
    int& err = error ? *error : unused;
    err = 0;
    // O_CLOEXEC: programs the daemon starts must not inherit (and so keep)
    // the lock.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
        log_print(LL_ERROR, "%s, can't open %s: %m\r\n", "single_ins_chk_linux", path);
        return 1;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) < 0) {
        if (errno == EAGAIN || errno == EACCES) {
            log_print(LL_ERROR, "%s, file: %s already locked\r\n", "single_ins_chk_linux", path);
        } else {
            err = errno;
            log_print(LL_ERROR, "%s, can't lock %s: %m\r\n", "single_ins_chk_linux", path);
        }
        ::close(fd);
        return 1;
    }
    if (ftruncate(fd, 0) != 0) {
        log_print(LL_ERROR, "%s, can't truncate %s: %m\r\n", "single_ins_chk_linux", path);
    }
    char buf[32];
    const int n = std::snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(getpid()));
    // The file holds the decimal pid, a line feed and the terminating zero.
    if (::write(fd, buf, static_cast<size_t>(n) + 1) != n + 1) {
        log_print(LL_ERROR, "%s, can't write %s: %m\r\n", "single_ins_chk_linux", path);
    }
    // The descriptor stays open: the lock lasts as long as the process.
    return 0;
}
