/*
 * URL dispatch and the small file helpers that every fetcher shares.
 */
#include "zokfw/fetch.h"
#include "zokfw/records.h"

#include "core/failure.h"
#include "core/paths.h"
#include "core/unique.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kSchemeLength = 7; // "file://" and "cifs://"

/* Large enough that a package copy costs a handful of system calls per
 * megabyte rather than hundreds. */
constexpr size_t kCopyBufferSize = 1u << 20;

char *dup_range(const char *begin, const char *end)
{
    const size_t n = static_cast<size_t>(end - begin);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, begin, n);
    out[n] = '\0';
    return out;
}

/* The text after "://" and the first '/' after it; both null when missing. */
struct UrlParts {
    const char *scheme_end = nullptr; // where "://" starts
    const char *host = nullptr;       // just after "://"
    const char *slash = nullptr;      // first '/' after the host
};

UrlParts split(const char *url)
{
    UrlParts p;
    if (url == nullptr)
        return p;
    p.scheme_end = std::strstr(url, "://");
    if (p.scheme_end == nullptr)
        return p;
    p.host = p.scheme_end + 3;
    p.slash = std::strchr(p.host, '/');
    return p;
}

/* One write per chunk; a short write is not retried, it ends the copy. */
int copy_fd(int in, int out)
{
    // Short of memory the copy still works, only slower.
    char fallback[4096];
    std::unique_ptr<char[]> large(new (std::nothrow) char[kCopyBufferSize]);
    char *buffer = large ? large.get() : fallback;
    const size_t size = large ? kCopyBufferSize : sizeof fallback;
    for (;;) {
        const ssize_t n = ::read(in, buffer, size);
        if (n == 0)
            return 0;
        if (n < 0)
            return errno != 0 ? -errno : -1;
        const ssize_t w = ::write(out, buffer, static_cast<size_t>(n));
        if (w != n)
            return -1;
    }
}

/*
 * Lets the kernel copy what the source says it holds, without a round trip
 * through user memory. It stops at the first refusal (file systems that do
 * not support it, a failure of either side); the plain copy then continues
 * from where it stopped, reads to the real end of the file and tells a read
 * failure from a write failure.
 */
void copy_in_kernel(int in, int out)
{
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return;
    off_t left = st.st_size;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n <= 0)
            return;
        left -= n;
    }
}

} // namespace

extern "C" {

int get_file_by_url(const char *url, const char *user, const char *password, char **local_path,
                    int *remove_after_use)
{
    // remove_after_use is written by every fetcher: a null one would crash
    // there, so it is refused here like the other required arguments.
    if (url == nullptr || local_path == nullptr || remove_after_use == nullptr)
        return -1;
    if (std::strncmp(url, "file://", kSchemeLength) == 0)
        return get_file_from_fs(url, local_path, remove_after_use);
    if (std::strncmp(url, "cifs://", kSchemeLength) == 0)
        return cifs_get_file_by_url(url, user, password, local_path, remove_after_use);
    return curl_get_file_by_url(url, user, password, local_path, remove_after_use);
}

int get_file_from_fs(const char *url, char **local_path, int *remove_after_use)
{
    if (url == nullptr || local_path == nullptr || remove_after_use == nullptr ||
        std::strncmp(url, "file://", kSchemeLength) != 0)
        return -1;
    const char *path = url + kSchemeLength;
    if (!file_exists(path))
        return -ESRCH;
    *local_path = ::strdup(path);
    if (*local_path == nullptr)
        return -ENOENT;
    *remove_after_use = 0;
    return 0;
}

int file_exists(const char *path)
{
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
}

/*
 * The name "/fwupd/zok_XXXXXX" takes 17 characters plus its terminator; with
 * ZOKFW_ROOT set it lies below the root, so the buffer must also hold the
 * root's length: length > strlen(root) + 17.
 */
int get_tmp_file_name(char *buffer, int length)
{
    if (buffer == nullptr)
        return -1;
    const std::string name = zokfw::paths::resolve(zokfw::paths::kTmpCopyTemplate);
    if (length <= 0 || static_cast<size_t>(length) <= name.size())
        return -1;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    const int fd = ::mkostemp(buffer, O_CLOEXEC);
    if (fd < 0) {
        zokfw::note_errno(errno);
        return -ENOENT;
    }
    ::close(fd);
    return 0;
}

int copy_file(const char *source, const char *destination)
{
    if (source == nullptr || destination == nullptr)
        return -ENOENT;
    zokfw::UniqueFd in(::open(source, O_RDONLY | O_CLOEXEC));
    if (!in)
        return -ENOENT;
    zokfw::UniqueFd out(::open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
    if (!out)
        return -ENOENT;
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    copy_in_kernel(in.get(), out.get());
    return copy_fd(in.get(), out.get());
}

char *get_proto_from_url(const char *url)
{
    const UrlParts p = split(url);
    if (p.scheme_end == nullptr)
        return nullptr;
    return dup_range(url, p.scheme_end);
}

char *get_hostname_from_url(const char *url)
{
    const UrlParts p = split(url);
    if (p.slash == nullptr)
        return nullptr;
    return dup_range(p.host, p.slash);
}

char *get_remote_path_from_url(const char *url)
{
    const UrlParts p = split(url);
    if (p.slash == nullptr)
        return nullptr;
    return ::strdup(p.slash);
}

int parse_url(const char *url, char **scheme, char **host, char **path)
{
    if (scheme != nullptr)
        *scheme = get_proto_from_url(url);
    if (host != nullptr)
        *host = get_hostname_from_url(url);
    if (path != nullptr)
        *path = get_remote_path_from_url(url);
    return 0;
}

} // extern "C"
