/* Small RAII owners for the C resources the library handles. */
#ifndef ZOKFW_CORE_UNIQUE_H
#define ZOKFW_CORE_UNIQUE_H

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace zokfw {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
/* A malloc'd block; release() hands it to a caller who frees it. */
template <typename T> using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

struct DlCloser {
    void operator()(void *h) const { ::dlclose(h); }
};
using UniqueLib = std::unique_ptr<void, DlCloser>;

/* A move-only descriptor owner whose close keeps errno intact, so that an
 * error path can still report why the operation failed. */
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace zokfw

#endif
