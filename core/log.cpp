/*
 * The library's one diagnostic channel. The file is opened and closed for
 * every message so that a log deleted or emptied by someone else is simply
 * recreated or continued, and no descriptor is held across calls.
 *
 * The exact texts written here are an interface, not prose: other tools of
 * the controller watch this log and match on the lines, misspellings
 * included ("Library returend %d %p", "Did we init?", ...). Never reword,
 * re-case or correct an existing message, in any file; a new fact gets a
 * new line of its own.
 */
#include "zokfw/records.h"

#include "core/paths.h"
#include "core/unique.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

/* The log lives in a world-writable directory: never follow a link planted
 * under its name (that would let anyone make the library append to, or
 * empty, another file) and never leak the descriptor into a child. */
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

/* Mode 0666 whatever the caller's mask: every process of the chassis manager
 * writes to the same log. */
int open_with_mask(const std::string &path, int extraFlags)
{
    mode_t old = ::umask(0111);
    int fd = ::open(path.c_str(), kOpenFlags | extraFlags, 0666);
    ::umask(old);
    return fd;
}

} // namespace

extern "C" int zokfw_log(const char *fmt, ...)
{
    const std::string path = zokfw::paths::resolve(zokfw::paths::kLogFile);

    struct stat st;
    zokfw::UniqueFd fd;
    if (::stat(path.c_str(), &st) != 0)
        fd.reset(open_with_mask(path, O_APPEND));
    else
        fd.reset(::open(path.c_str(), kOpenFlags | O_APPEND, 0666));
    if (!fd)
        return -1;

    if (::fstat(fd.get(), &st) == 0 && st.st_size > LOG_SIZE_LIMIT) {
        fd.reset();
        fd.reset(open_with_mask(path, O_TRUNC));
        if (!fd)
            return -1;
    }

    // Format first, then hand the whole message to one write(2): lines of
    // concurrent writers then never interleave.
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    std::string big;
    const char *text = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        big.resize(static_cast<size_t>(n) + 1);
        va_start(ap, fmt);
        std::vsnprintf(&big[0], big.size(), fmt, ap);
        va_end(ap);
        text = big.data();
    }
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
        ssize_t w = ::write(fd.get(), text, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text += w;
        left -= static_cast<size_t>(w);
    }
    return 0;
}
