#include "update/snapshot.h"

#include "core/failure.h"
#include "core/paths.h"
#include "core/unique.h"
#include "zokfw/records.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zokfw {
namespace upd {

namespace {

constexpr const char *kFn = "PackageSnapshot";
constexpr size_t kCopyBuffer = 1u << 20;

/* Only we (or root, who can change anything anyway) can write the file:
 * a rename over its name does not touch the descriptor we hold, and nobody
 * else can write through another name of it. The group bits are the mask
 * of an access control list, so they cover its entries too. */
bool nobody_else_writes(const struct stat &st)
{
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* The plain copy, for file systems that copy_file_range refuses. */
int copy_by_hand(int in, int out, off_t offset)
{
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBuffer]);
    if (!buf)
        return ENOMEM;
    for (;;) {
        const ssize_t n = ::pread(in, buf.get(), kCopyBuffer, offset);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
        offset += n;
    }
}

} // namespace

PackageSnapshot::~PackageSnapshot()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!copy_dir_.empty()) {
        ::unlink((copy_dir_ + "/package").c_str());
        ::rmdir(copy_dir_.c_str());
    }
}

int PackageSnapshot::take(const char *path)
{
    if (path == nullptr || fd_ >= 0 || !view_.empty())
        return -1;
    /* O_NONBLOCK: a FIFO put in the package's place must not hang us. */
    zokfw::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        zokfw_log("%s: Unable to open %s: %s\n", kFn, path, std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        zokfw_log("%s: %s is not a regular file\n", kFn, path);
        return -1;
    }
    if (nobody_else_writes(st)) {
        /* The descriptor is the snapshot, provided its name reaches it. */
        const std::string view = paths::kProcSelfFd + std::to_string(fd.get());
        struct stat seen;
        if (::stat(view.c_str(), &seen) == 0 && same_file(st, seen)) {
            fd_ = fd.release();
            view_ = view;
            return 0;
        }
    }
    return copy_from(fd.get(), path);
}

int PackageSnapshot::copy_from(int in, const char *shown)
{
    std::string name = paths::resolve(paths::kSnapshotTemplate);
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    /* mkdtemp makes the directory 0700: the copy is ours alone. */
    if (::mkdtemp(buf.data()) == nullptr) {
        zokfw::note_errno(errno);
        zokfw_log("%s: Unable to create %s: %s\n", kFn, name.c_str(), std::strerror(errno));
        return -1;
    }
    copy_dir_ = buf.data();
    const std::string copy = copy_dir_ + "/package";
    zokfw::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        zokfw::note_errno(errno);
        zokfw_log("%s: Unable to create %s: %s\n", kFn, copy.c_str(), std::strerror(errno));
        return -1;
    }
    int err = 0;
    /* A reflink shares the blocks: later writes to the original go to
     * blocks of their own and leave the copy as it was. */
    if (::ioctl(out.get(), FICLONE, in) != 0) {
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::copy_file_range(in, &offset, out.get(), nullptr, 1u << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                break;
            if (errno == EINTR)
                continue;
            /* Refused between these file systems, or not at all: the
             * plain copy goes on from where this one stopped. */
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EPERM || errno == EBADF)
                err = copy_by_hand(in, out.get(), offset);
            else
                err = errno;
            break;
        }
    }
    if (err == 0 && ::close(out.release()) != 0)
        err = errno;
    if (err != 0) {
        zokfw::note_errno(err);
        if (err == ENOSPC || err == EDQUOT)
            zokfw_log("%s: no space to copy %s into %s\n", kFn, shown, copy_dir_.c_str());
        else
            zokfw_log("%s: Unable to copy %s: %s\n", kFn, shown, std::strerror(err));
        return -1;
    }
    view_ = copy;
    return 0;
}

} // namespace upd
} // namespace zokfw
