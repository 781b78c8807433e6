/*
 * Every fixed path of the system, in one place.
 *
 * On the controller the library works on fixed locations (/etc/zokfwup.ini,
 * /tmp/zokfwup.log, /fwupd, ...). When ZOKFW_ROOT is set, each of them is
 * resolved below that directory instead, so that tests and the demo run
 * isolated from the machine and from each other. Header-only on purpose: the
 * stand-in libraries resolve their files the same way without linking the
 * library.
 *
 * Length rules of the system apply to the path as named here (below the root);
 * buffers that hold resolved paths grow by the root's length.
 */
#ifndef ZOKFW_CORE_PATHS_H
#define ZOKFW_CORE_PATHS_H

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

namespace zokfw {
namespace paths {

/* The library's configuration: [update_providers] and [update_access]
 * (the group of the update's shared objects, update/access.h). */
constexpr const char *kProviderConfig = "/etc/zokfwup.ini";
constexpr const char *kLogFile = "/tmp/zokfwup.log";
constexpr const char *kTmpDir = "/tmp";
constexpr const char *kFwupdDir = "/fwupd";
constexpr const char *kTmpCopyTemplate = "/fwupd/zok_XXXXXX";
constexpr const char *kChassisDir = "/fwupd/chassis";
constexpr const char *kZokDestTmp = "/tmp/zok_dest";
constexpr const char *kZokDestFwupd = "/fwupd/zok_dest";
constexpr const char *kZokDestNand = "/var/nand_share/zok_dest";
constexpr const char *kNandShareDir = "/var/nand_share";
constexpr const char *kVarDir = "/var";
/* Private directories (mkdtemp) of a query's unpacking and of a package
 * copy that is checked and unpacked in place of a file others can change. */
constexpr const char *kQueryScratchTemplate = "/fwupd/query_XXXXXX";
constexpr const char *kSnapshotTemplate = "/fwupd/snap_XXXXXX";
/* The kernel's view of this process's open files: never below the root. */
constexpr const char *kProcSelfFd = "/proc/self/fd/";
constexpr const char *kCatalogDir = "/var/nand_share/catalog";
constexpr const char *kMountPoint = "/tmp/mnt";
constexpr const char *kMountTable = "/etc/mtab";
constexpr const char *kShmKeyPath = "/tmp";
constexpr const char *kSemaphoreName = "/zokfw_sem";
constexpr const char *kSemaphoreFallback = "/tmp/zokfw_sem";
/* Lock file whose lock shows that the holder of the update semaphore is alive. */
constexpr const char *kSemaphoreHolderLock = "/tmp/zokfw_sem.holder";
/* Where the system keeps a named semaphore "/name" (as "sem.name"), to set
 * and check its access. The system's, never below the root: semaphore names
 * carry the root instead. */
constexpr const char *kSemaphoreFilePrefix = "/dev/shm/sem.";
/* Files of the simulated platform (stand-ins). */
constexpr const char *kChassisConf = "/etc/zokfw/chassis.conf";
constexpr const char *kPlatformJournal = "/var/log/zokfw/platform.log";
constexpr const char *kTrustedKeysDir = "/etc/zokfw/keys";
/* Fingerprints of keys no longer trusted, even while still in the keys
 * directory (one SHA-256 of the public key per line). */
constexpr const char *kRevokedKeysFile = "/etc/zokfw/keys.revoked";
/* The update history: one JSON record per line, each carrying the hash of
 * the line before it. Rotated files are kHistoryFile + ".1", ".2", ...
 * (newest first); the head file holds the number and hash of the last
 * record written, the lock file serialises writers of all processes, and a
 * running update keeps its unfinished record in a pending file (prefix +
 * pid + serial) for the recovery after a killed back end. */
constexpr const char *kHistoryDir = "/var/log/zokfw";
constexpr const char *kHistoryFile = "/var/log/zokfw/history.jsonl";
constexpr const char *kHistoryHead = "/var/log/zokfw/history.head";
constexpr const char *kHistoryLock = "/var/log/zokfw/history.lock";
constexpr const char *kHistoryPendingPrefix = "/var/log/zokfw/history.pending.";

/* The root below which fixed paths live; empty when unset. A trailing slash
 * is dropped so that joining never doubles it. */
inline std::string root()
{
    const char *r = std::getenv("ZOKFW_ROOT");
    if (r == nullptr || r[0] == '\0')
        return std::string();
    std::string s(r);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    if (s == "/")
        return std::string();
    return s;
}

/* The full path of a fixed path of the system. */
inline std::string resolve(const char *fixed)
{
    return root() + fixed;
}

/* Semaphore names are not file paths: the root contributes a suffix derived
 * from it (FNV-1a), so that isolated roots never share a semaphore. */
inline std::string semaphore_name(const char *fixed)
{
    std::string r = root();
    if (r.empty())
        return fixed;
    uint32_t h = 2166136261u;
    for (unsigned char c : r) {
        h ^= c;
        h *= 16777619u;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "_%08x", h);
    return std::string(fixed) + buf;
}

} // namespace paths
} // namespace zokfw

#endif
