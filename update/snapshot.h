/* A package as it was when it was opened: what the parsers check, list and
 * unpack, so that nobody can put another file in its place between the
 * signature check and the unpacking. Internal to the library (hidden). */
#ifndef ZOKFW_UPDATE_SNAPSHOT_H
#define ZOKFW_UPDATE_SNAPSHOT_H

#include <string>

namespace zokfw {
namespace upd {

class PackageSnapshot {
public:
    PackageSnapshot() = default;
    ~PackageSnapshot();
    PackageSnapshot(const PackageSnapshot &) = delete;
    PackageSnapshot &operator=(const PackageSnapshot &) = delete;

    /*
     * Opens the package once. When no other user can change the opened file
     * (ours or root's, no write permission for group or others) the open
     * descriptor is the snapshot, named through /proc/self/fd; otherwise the
     * file is copied in one pass (a reflink where the file system offers
     * one) into a private directory of the root. 0, or -1 (logged) when the
     * package cannot be opened, is not a regular file or cannot be copied.
     */
    int take(const char *path);

    /* The name the parsers open; valid until the object goes. */
    const char *path() const { return view_.c_str(); }
    /* True when the package was copied. */
    bool copied() const { return !copy_dir_.empty(); }

private:
    int copy_from(int in, const char *shown);

    int fd_ = -1;
    std::string view_;
    std::string copy_dir_;
};

} // namespace upd
} // namespace zokfw

#endif
