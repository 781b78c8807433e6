// Pre-flight: whether a package fits where an update would unpack it.
#include "zokfw/update.h"

#include "core/paths.h"

#include <zip.h>

#include <sys/statvfs.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct ZipCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};

// The members the update unpacks and their declared size: for a ZOK
// package (it has a manifest) only the manifest and the payload, for a
// chassis package everything.
bool unpacked_size(const char *path, bool &zok, uint64_t &needed)
{
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(path, ZIP_RDONLY, &err));
    if (!z)
        return false;
    zok = zip_name_locate(z.get(), "package.xml", 0) >= 0;
    needed = 0;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
            !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            continue;
        if (zok && std::strcmp(st.name, "package.xml") != 0 &&
            std::strncmp(st.name, "payload", 7) != 0)
            continue;
        needed += st.size;
    }
    return true;
}

bool free_bytes(const char *fixed, uint64_t &available)
{
    const std::string dir = zokfw::paths::resolve(fixed);
    struct statvfs fs;
    if (::statvfs(dir.c_str(), &fs) != 0) {
        zokfw_log("%s: Unable to stat fs %s\n", "zokfw_package_room", dir.c_str());
        return false;
    }
    available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return true;
}

} // namespace

extern "C" int zokfw_package_room(const char *path, uint64_t *needed, uint64_t *available,
                                  const char **directory)
{
    if (path == nullptr || needed == nullptr || available == nullptr)
        return -1;
    bool zok = false;
    uint64_t size = 0;
    if (!unpacked_size(path, zok, size))
        return -1;
    *needed = size;
    // The parents of the scratch directories, which may not exist yet: the
    // update makes them on the same file systems.
    static const char *const kZokPlaces[] = {zokfw::paths::kTmpDir, zokfw::paths::kFwupdDir,
                                             zokfw::paths::kNandShareDir};
    static const char *const kChassisPlaces[] = {zokfw::paths::kFwupdDir};
    const char *const *places = zok ? kZokPlaces : kChassisPlaces;
    const size_t count = zok ? 3 : 1;
    bool measured = false;
    for (size_t i = 0; i < count; ++i) {
        uint64_t free = 0;
        if (!free_bytes(places[i], free))
            continue;
        // The update's own test: strictly more free than declared. When
        // nothing fits, the answer names the first place it would try.
        const bool fits = free > size;
        if (!measured || fits) {
            *available = free;
            if (directory != nullptr)
                *directory = places[i];
        }
        measured = true;
        if (fits)
            return 1;
    }
    return measured ? 0 : -1;
}
