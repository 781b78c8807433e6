/*
 * Gives a thread an optional private unpacking directory. Constructing PrivateScratch makes it
 * with mkdtemp and publishes it in a thread-local pointer. scratch_dir then maps fixed scratch
 * paths into it, and the destructor unpublishes it and removes the tree.
 */
#include "formats/scratch.h"
#include "formats/chassis.h"

#include "core/failure.h"
#include "core/paths.h"
#include "zokfw/records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zokfw {
namespace formats {

namespace {

thread_local PrivateScratch *t_private = nullptr;

} // namespace

PrivateScratch::PrivateScratch()
{
    // A refused second object keeps dir_ empty, so its destructor leaves the first one registered.
    if (t_private != nullptr) {
        zokfw_log("%s: a private scratch directory is already open\n", "PrivateScratch");
        return;
    }
    std::string name = paths::resolve(paths::kQueryScratchTemplate);
    // mkdtemp rewrites the template in place, so it needs a writable NUL-terminated copy.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    /* mkdtemp makes it 0700: no other user can plant or change anything in it. */
    if (::mkdtemp(buf.data()) == nullptr) {
        zokfw::note_errno(errno);
        zokfw_log("%s: Unable to create %s: %s\n", "PrivateScratch", name.c_str(), std::strerror(errno));
        return;
    }
    dir_ = buf.data();
    t_private = this;
}

PrivateScratch::~PrivateScratch()
{
    if (dir_.empty())
        return;
    // Cleared before removal, so later scratch_dir calls return fixed paths.
    t_private = nullptr;
    rmdir_r(dir_.c_str());
}

const char *PrivateScratch::intern(const std::string &path)
{
    // A deque keeps earlier strings at their addresses, so returned handles stay valid.
    names_.push_back(path);
    return names_.back().c_str();
}

const char *scratch_dir(const char *fixed)
{
    if (t_private == nullptr)
        return intern_path(paths::resolve(fixed));
    // "/fwupd/chassis" becomes "<dir>/chassis"; a name without a slash is used whole.
    const char *slash = std::strrchr(fixed, '/');
    return t_private->intern(t_private->dir() + "/" + (slash != nullptr ? slash + 1 : fixed));
}

bool scratch_is_private()
{
    return t_private != nullptr;
}

} // namespace formats
} // namespace zokfw
