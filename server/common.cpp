/*
 * Small helpers shared by the daemon: stderr logging, directory creation, durable atomic file
 * writes, bounded file reads, random hex tokens, UTC timestamps, hiding credentials in URLs and
 * percent encoding. The file helpers use raw POSIX calls and retry reads and writes interrupted by
 * signals. write_file_atomic writes a temporary sibling, syncs it, renames it over the target and
 * then syncs the directory, so a reader sees either the old file or the whole new one.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zokfwd {

void log_line(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than 1023 bytes are cut off.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "zokfwd: %s\n", buf);
    std::fflush(stderr);
}

bool make_dirs(const std::string &path, unsigned mode)
{
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos+1 skips a leading slash, so "/var/lib/x" creates "/var", "/var/lib"
        // and "/var/lib/x" in turn; a relative "a/b" gives "a" then "a/b".
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        pos = next;
        if (cur.empty() || cur == "/")
            continue;
        // An existing component is fine; the final stat still makes sure the whole path ends in a
        // directory and not a file.
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_file_atomic(const std::string &path, const std::string &data, unsigned mode)
{
    // The process id in the temporary name keeps two processes writing the same file from sharing
    // one temporary.
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    // O_NOFOLLOW refuses to open a symbolic link planted under the temporary name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Data must be on disk before the rename, or a crash could leave the new name pointing at an
    // empty file.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself must survive a power loss too.
    std::string dir = path.substr(0, path.rfind('/'));
    // A path such as "/x" gives an empty directory part, which means the root.
    int dfd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool read_file(const std::string &path, std::string &out, size_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        // Reading stops as soon as the limit is passed and the call fails; the caller must not use
        // the partial text left in out.
        if (out.size() > limit) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Each byte gives two lowercase digits, so 16 bytes make a 32-character string.
std::string random_hex(size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&raw[0]), static_cast<int>(bytes)) != 1)
        std::abort(); // no randomness: tokens would be guessable
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string iso_time(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    // Always UTC, in the form 1970-01-01T00:00:00Z.
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int64_t now_seconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

std::string mask_url(const std::string &url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t hostStart = scheme + 3;
    size_t pathStart = url.find('/', hostStart);
    size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + "***@" + url.substr(at + 1);
}

// Letters, digits, '.', '_' and '-' stay as they are; every other byte, '~' and '/' included, is
// encoded.
static bool plain_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string percent_encode(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string o;
    // Bytes are encoded as upper-case hex, so a space becomes "%20".
    for (unsigned char c : s) {
        if (plain_char(c)) {
            o += static_cast<char>(c);
        } else {
            o += '%';
            o += digits[c >> 4];
            o += digits[c & 15];
        }
    }
    return o;
}

bool percent_decode(const std::string &s, std::string &out)
{
    out.clear();
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two more characters: "%4" at the end fails, "%41" gives "A". '+' is not
        // turned into a space.
        if (i + 2 >= s.size())
            return false;
        int hi = val(s[i + 1]), lo = val(s[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

} // namespace zokfwd
