// The shared status block, its writers, the update semaphore and the power
// lock.
#include "update/access.h"
#include "update/update_ops.h"

#include "zokfw/formats.h"
#include "zokfw/inventory.h"
#include "zokfw/records.h"

#include "core/paths.h"
#include "core/unique.h"
#include "platform/chassis_services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace zokfw::upd;

extern "C" {
ZOKFW_EXPORT ZokFWUpSharedMem *gSharedMem = nullptr;
ZOKFW_EXPORT sem_t *gNamedSemaphore = nullptr;
}

namespace {

constexpr int kShmProjectId = 100;

// The key of the current attachment: tests move ZOKFW_ROOT, and the key
// follows it, so a different key means a different segment to attach.
std::atomic<key_t> gAttachedKey{-1};

// Whether this process holds the update semaphore. The SIGTERM handler of
// the back end posts only when it does, so the value never rises above 1.
std::atomic<int> gSemaphoreHeld{0};

/*
 * Liveness of the semaphore's holder.
 *
 * A POSIX semaphore does not know who holds it: a holder killed by SIGKILL,
 * or crashing, keeps it taken for good. Beside the semaphore the holder
 * therefore keeps an exclusive flock(2) on the holder file, which the kernel
 * drops with the last descriptor of the process, plus a mark (its pid) in
 * that file. The protocol:
 *
 *   holder:    sem_wait -> flock(LOCK_EX) -> write mark -> ... update ...
 *              -> clear mark -> flock(LOCK_UN) -> sem_post
 *   recoverer: flock(LOCK_EX|LOCK_NB) -> mark present? -> sem_trywait fails?
 *              -> recovery (as after SIGTERM) -> clear mark -> sem_post
 *              -> flock(LOCK_UN)
 *
 * A mark is only written and cleared under the lock, and it is always
 * cleared before the semaphore is posted (the SIGTERM handler included).
 * So a recoverer that gets the lock and still finds a mark knows that its
 * writer let go of the lock without clearing it, i.e. died, and that the
 * unit of the semaphore it took was never given back: the value 0 it sees
 * is the dead holder's, never a live one's, because no other process can
 * have taken a unit the dead one still owes. The windows around the lock
 * are safe by construction: a holder that has taken the semaphore but not
 * yet the lock (or has cleared its mark but not yet posted) leaves no mark,
 * so it is never mistaken for a dead one; it waits for the recoverer's lock
 * at most for the time of the check. A holder that dies inside such a window
 * (a few instructions) is not recovered, which is the old behaviour.
 *
 * flock rather than fcntl: flock locks belong to the open file description,
 * so a worker thread's hold conflicts with a probe of its own process, and
 * the probe closing its descriptor does not drop the worker's lock (fcntl
 * locks are per process and would do both). A forked back end inherits the
 * descriptor of a hold in its parent; it closes it without unlocking (which
 * would drop the parent's lock) and takes a lock of its own when it takes
 * the semaphore. O_CLOEXEC keeps the descriptor out of executed programs.
 */
std::atomic<int> gHolderFd{-1};

// The recovery runs the providers, which may come back here through the
// status queries; the nested check must not start a second recovery.
thread_local bool tInRecovery = false;

// The file is readable and writable by the library's user and group only:
// anyone else who could lock it would make every update look alive.
int open_holder_file(bool create)
{
    const std::string path = zokfw::paths::resolve(zokfw::paths::kSemaphoreHolderLock);
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, kSharedObjectMode);
    if (fd < 0)
        return fd;
    if (!settle_file_access(fd, "update holder lock")) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int flock_retrying(int fd, int op)
{
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether the file carries a holder's mark.
bool holder_marked(int fd)
{
    char c;
    return ::pread(fd, &c, 1, 0) == 1;
}

// Async-signal safe.
void clear_holder_mark(int fd)
{
    int r = ::ftruncate(fd, 0);
    (void)r;
}

// Takes the liveness lock for the semaphore this process has just taken.
// Without the file the update still runs, only without recovery should it
// die.
void take_holder_lock()
{
    int fd = open_holder_file(true);
    if (fd < 0) {
        zokfw_log("%s: Failed to open the update holder lock (errno = %d)\n",
                  "getNamedSemaphoreAndLock", errno);
        return;
    }
    if (flock_retrying(fd, LOCK_EX) != 0) {
        zokfw_log("%s: Failed to lock the update holder lock (errno = %d)\n",
                  "getNamedSemaphoreAndLock", errno);
        ::close(fd);
        return;
    }
    char mark[24];
    int n = std::snprintf(mark, sizeof mark, "%ld\n", static_cast<long>(::getpid()));
    clear_holder_mark(fd);
    if (::pwrite(fd, mark, static_cast<size_t>(n), 0) != n) {
        // No mark: the hold cannot be recovered, but it is not misread either.
        clear_holder_mark(fd);
    }
    gHolderFd.store(fd);
}

// Clears the mark and drops the lock, before the semaphore is posted.
// Async-signal safe.
void drop_holder_lock()
{
    int fd = gHolderFd.exchange(-1);
    if (fd < 0)
        return;
    clear_holder_mark(fd);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

/*
 * The semaphore is made 0660 with the configured group: one sem_wait of any
 * other user would block every update for good. One found already made is
 * used only when its file passes the same checks as the holder file (made
 * by an older version of ours with wider access, it is narrowed).
 */
sem_t *open_semaphore_named(const std::string &name)
{
    sem_t *s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, kSharedObjectMode, 1);
    if (s == SEM_FAILED && errno == EEXIST)
        s = ::sem_open(name.c_str(), 0);
    if (s == SEM_FAILED)
        return s;
    const std::string file = std::string(zokfw::paths::kSemaphoreFilePrefix) + (name.c_str() + 1);
    zokfw::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !settle_file_access(fd.get(), "update semaphore")) {
        ::sem_close(s);
        errno = EACCES;
        return SEM_FAILED;
    }
    return s;
}

int open_update_semaphore()
{
    if (__atomic_load_n(&gNamedSemaphore, __ATOMIC_ACQUIRE) != nullptr)
        return 0;
    sem_t *s = open_semaphore_named(zokfw::paths::semaphore_name(zokfw::paths::kSemaphoreName));
    if (s == SEM_FAILED) {
        zokfw_log("1: Failed to get named semaphore (errno = %d)\n", errno);
        s = open_semaphore_named(zokfw::paths::semaphore_name(zokfw::paths::kSemaphoreFallback));
        if (s == SEM_FAILED) {
            zokfw_log("2: Failed to get named semaphore (errno = %d)\n", errno);
            return -1;
        }
    }
    __atomic_store_n(&gNamedSemaphore, s, __ATOMIC_RELEASE);
    return 0;
}

sem_t *update_semaphore()
{
    return __atomic_load_n(&gNamedSemaphore, __ATOMIC_ACQUIRE);
}

/*
 * The id of the block for `key`, made 0660 with the configured group when
 * this process makes it. Its owner may hand an IPC object to any user and
 * group, so only its creator tells whose it is: one made by another user
 * than this one or root, or reachable by others, is not used (any local
 * user could otherwise steer the power action or fake the status).
 */
int attach_id(key_t key)
{
    const size_t size = sizeof(ZokFWUpSharedMem);
    int id = ::shmget(key, size, IPC_CREAT | IPC_EXCL | kSharedObjectMode);
    const bool created = id != -1;
    if (!created) {
        if (errno != EEXIST)
            return -1;
        id = ::shmget(key, size, 0);
        if (id == -1)
            return -1;
    }
    struct shmid_ds ds;
    if (::shmctl(id, IPC_STAT, &ds) != 0)
        return -1;
    const mode_t mode = ds.shm_perm.mode & 0777;
    if (created || ds.shm_perm.cuid == ::geteuid()) {
        const gid_t group = access_group();
        if (mode != kSharedObjectMode || ds.shm_perm.gid != group) {
            ds.shm_perm.mode = (ds.shm_perm.mode & ~0777u) | kSharedObjectMode;
            ds.shm_perm.gid = group;
            if (::shmctl(id, IPC_SET, &ds) != 0) {
                zokfw_log("%s: Cannot set the access of the update status block (errno = %d)\n",
                          "getZokFWUpSharedMem", errno);
                return -1;
            }
        }
        return id;
    }
    if ((mode & 0007) != 0 || ds.shm_perm.cuid != 0) {
        zokfw_log("%s: The update status block was made by user %u with mode %o; not attached\n",
                  "getZokFWUpSharedMem", static_cast<unsigned>(ds.shm_perm.cuid),
                  static_cast<unsigned>(mode));
        errno = EACCES;
        return -1;
    }
    return id;
}

} // namespace

namespace zokfw {
namespace upd {

void forget_semaphore_hold()
{
    gSemaphoreHeld.store(0);
    // The parent's descriptor: closing our copy leaves the parent's lock
    // alone, unlocking it would not.
    int fd = gHolderFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void release_semaphore_if_held()
{
    if (gSemaphoreHeld.exchange(0) != 0) {
        drop_holder_lock();
        sem_t *s = update_semaphore();
        if (s != nullptr)
            ::sem_post(s);
    }
}

bool recover_dead_update_holder()
{
    if (tInRecovery)
        return false;
    if (open_update_semaphore() != 0)
        return false;
    sem_t *s = update_semaphore();
    int value = 1;
    if (::sem_getvalue(s, &value) != 0 || value > 0)
        return false;
    // No file: nobody ever registered a hold below this root.
    zokfw::UniqueFd fd(open_holder_file(false));
    if (!fd)
        return false;
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false; // a live holder, or another recoverer
    bool recovered = false;
    if (holder_marked(fd.get())) {
        if (::sem_trywait(s) == 0) {
            // Given back behind the protocol's back: only the stale mark goes.
            clear_holder_mark(fd.get());
            ::sem_post(s);
        } else if (errno == EAGAIN) {
            zokfw_log("%s: Update holder died without releasing the update lock; recovering\n",
                      "recover_dead_update_holder");
            // The semaphore stays taken during the recovery, so that no new
            // update can lock power or leave a temporary copy that the
            // recovery would undo.
            tInRecovery = true;
            getZokFWUpSharedMem();
            ZokFWUpSharedMem *shm = shared_block();
            if (shm != nullptr) {
                __atomic_store_n(&shm->backendKilled, 1u, __ATOMIC_SEQ_CST);
                handleBackendKilled();
            } else {
                unlockPowerState();
                forceCleanup();
            }
            tInRecovery = false;
            clear_holder_mark(fd.get());
            ::sem_post(s);
            recovered = true;
        }
    }
    ::flock(fd.get(), LOCK_UN);
    return recovered;
}

bool known_status(uint32_t status)
{
    switch (status) {
    case UPD_STATUS_NONE:
    case UPD_STATUS_DOWNLOADING:
    case UPD_STATUS_PREPARING:
    case UPD_STATUS_IN_PROGRESS:
    case UPD_STATUS_COMPLETE:
    case UPD_STATUS_ERR_DOWNLOAD:
    case UPD_STATUS_ERR_PACKAGE:
    case UPD_STATUS_ERR_FAILED:
    case UPD_STATUS_ERR_POWER_LOCK:
    case UPD_STATUS_ERR_PARTIAL:
    case UPD_STATUS_ERR_NO_COMPONENT:
    case UPD_STATUS_ERR_NO_COMPONENTS:
    case UPD_STATUS_ERR_BLADES_ON:
    case UPD_STATUS_ERR_CHASSIS_OFF:
        return true;
    default:
        return false;
    }
}

uint32_t checked_status(uint32_t status, const char *who)
{
    if (known_status(status))
        return status;
    zokfw_log("%s: Unknown status %x in the shared block; taken as none\n", who, status);
    return UPD_STATUS_NONE;
}

void free_paths(uint32_t count, char **paths)
{
    if (paths == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        std::free(paths[i]);
    std::free(paths);
}

} // namespace upd
} // namespace zokfw

extern "C" {

int getZokFWUpSharedMem(void)
{
    const std::string keyPath = zokfw::paths::resolve(zokfw::paths::kShmKeyPath);
    key_t key = ::ftok(keyPath.c_str(), kShmProjectId);
    if (key != -1 && shared_block() != nullptr && gAttachedKey.load() == key)
        return 0;
    int id = key == -1 ? -1 : attach_id(key);
    void *addr = id == -1 ? reinterpret_cast<void *>(-1) : ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        __atomic_store_n(&gSharedMem, static_cast<ZokFWUpSharedMem *>(nullptr), __ATOMIC_RELEASE);
        return -1;
    }
    // An earlier attachment stays mapped: another thread may still be using
    // the pointer it read.
    gAttachedKey.store(key);
    __atomic_store_n(&gSharedMem, static_cast<ZokFWUpSharedMem *>(addr), __ATOMIC_RELEASE);
    return 0;
}

int save_status_by_fqdd(const char *fqdd, uint32_t status)
{
    if (fqdd == nullptr)
        return -1;
    if (getZokFWUpSharedMem() != 0)
        return -1;
    ZokFWUpSharedMem *shm = shared_block();
    if (std::strcmp(fqdd, "ALL") == 0) {
        store_text(shm->slots[0].fqdd, ZOKFW_FQDD_FIELD - 1, "ALL");
        store_text(shm->slots[0].fqdd + ZOKFW_FQDD_FIELD - 1, 1, nullptr);
        store32(&shm->slots[0].status, status);
        for (unsigned i = 1; i < ZOKFW_STATUS_SLOTS; ++i) {
            store_text(shm->slots[i].fqdd, ZOKFW_FQDD_FIELD, nullptr);
            store32(&shm->slots[i].status, 0);
        }
        store32(&shm->nextSlot, 1);
        return 0;
    }
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
        if (text_equals(shm->slots[i].fqdd, ZOKFW_FQDD_FIELD, fqdd)) {
            store32(&shm->slots[i].status, status);
            return 0;
        }
    }
    // Any process can write the ring position; one that lies outside the
    // ring must not become an index.
    uint32_t slot = load32(&shm->nextSlot);
    if (slot >= ZOKFW_STATUS_SLOTS)
        slot = 0;
    store_text(shm->slots[slot].fqdd, ZOKFW_FQDD_FIELD - 1, fqdd);
    store_text(shm->slots[slot].fqdd + ZOKFW_FQDD_FIELD - 1, 1, nullptr);
    store32(&shm->slots[slot].status, status);
    store32(&shm->nextSlot, (slot + 1) % ZOKFW_STATUS_SLOTS);
    return 0;
}

void save_current_status(uint32_t index, const char *name, uint32_t status)
{
    ZokFWUpSharedMem *shm = shared_block();
    if (shm == nullptr)
        return;
    store32(&shm->currentIndex, index);
    store32(&shm->currentStatus, status);
    store_text(shm->currentFqdd, ZOKFW_FQDD_FIELD, name);
}

int save_status_by_indexes(uint32_t count, const uint32_t *indexes, uint32_t status)
{
    if (count == 0)
        return 0;
    if (indexes == nullptr)
        return -1;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ZokFWUpComponent *comp = nullptr;
        if (getZokFWUpComponentByIndex(indexes[i], &comp) != 0 || comp == nullptr) {
            result = 1;
            continue;
        }
        if (save_status_by_fqdd(ZOKFW_REC_STR(comp, fqdd), status) != 0)
            result = 1;
        std::free(comp);
    }
    return result;
}

int lockPowerState(int forceBladesOff)
{
    getZokFWUpSharedMem();
    ZokFWUpSharedMem *shm = shared_block();
    if (shm != nullptr)
        store32(&shm->powerLocked, 1);
    int rc = chassis_init_firmware_update(forceBladesOff ? 1 : 0);
    // The chassis refused: the block must not claim a lock nobody holds.
    if (rc != 0 && shm != nullptr)
        store32(&shm->powerLocked, 0);
    return rc;
}

int unlockPowerState(void)
{
    getZokFWUpSharedMem();
    ZokFWUpSharedMem *shm = shared_block();
    int action = kDefaultPowerAction;
    if (shm != nullptr) {
        uint32_t flag = load32(&shm->overridePowerFlag);
        if (flag != 0) {
            zokfw_log("%s: Detected override power flag %x\n", "unlockPowerState", flag);
            // Any process of the group can write the block: only an action
            // the chassis service knows may reach it.
            if (flag == kDefaultPowerAction || flag == kFactoryPowerAction) {
                action = static_cast<int>(flag);
            } else {
                zokfw_log("%s: Unknown power action %x; using %d\n", "unlockPowerState", flag,
                          kDefaultPowerAction);
            }
        }
        store32(&shm->powerLocked, 0);
    }
    return chassis_exit_firmware_update(action);
}

int isPowerStateLocked(void)
{
    return 1;
}

int getNamedSemaphoreAndTryLock(void)
{
    if (open_update_semaphore() != 0)
        return -1;
    sem_t *s = update_semaphore();
    if (::sem_trywait(s) != 0) {
        if (!recover_dead_update_holder() || ::sem_trywait(s) != 0)
            return -1;
    }
    ::sem_post(s);
    return 0;
}

int getNamedSemaphoreAndLock(void)
{
    if (open_update_semaphore() != 0)
        return -1;
    sem_t *s = update_semaphore();
    // SIGTERM stays blocked from the moment the wait may succeed until the
    // hold is recorded, so that the back end's handler never misses a hold
    // (it would exit without posting). It is let through between the slices
    // of the wait, and each slice also checks whether the holder died.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int rc;
    for (;;) {
        pthread_sigmask(SIG_BLOCK, &term, &old);
        struct timespec until;
        ::clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 200 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        // The back end's handlers interrupt blocking calls; the update must
        // not go on without the semaphore.
        rc = ::sem_timedwait(s, &until);
        int saved = errno;
        if (rc == 0) {
            take_holder_lock();
            gSemaphoreHeld.store(1);
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            return 0;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (saved != EINTR && saved != ETIMEDOUT) {
            errno = saved;
            return rc;
        }
        if (saved == ETIMEDOUT)
            recover_dead_update_holder();
    }
}

int releaseNamedSemaphore(void)
{
    sem_t *s = update_semaphore();
    if (s == nullptr)
        return -1;
    // Keep the back end's SIGTERM handler out of the gap between forgetting
    // the hold and posting: it would post a second time or not at all.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    gSemaphoreHeld.store(0);
    drop_holder_lock();
    int rc = ::sem_post(s);
    int saved = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return rc;
}

int zokfw_update_holder(int32_t *pid, int64_t *since)
{
    if (pid != nullptr)
        *pid = 0;
    if (since != nullptr)
        *since = 0;
    if (open_update_semaphore() != 0)
        return -1;
    int value = 1;
    if (::sem_getvalue(update_semaphore(), &value) != 0)
        return -1;
    if (value > 0)
        return ZOKFW_HOLDER_NONE;
    zokfw::UniqueFd fd(open_holder_file(false));
    if (!fd)
        return ZOKFW_HOLDER_RUNNING; // a holder that never left a mark
    // The mark and its time, read before the lock is tried: a live holder
    // writes it under its lock, which we never wait for.
    char mark[24] = {0};
    const ssize_t n = ::pread(fd.get(), mark, sizeof mark - 1, 0);
    struct stat st;
    if (n > 0) {
        if (pid != nullptr)
            *pid = static_cast<int32_t>(std::strtol(mark, nullptr, 10));
        if (since != nullptr && ::fstat(fd.get(), &st) == 0)
            *since = static_cast<int64_t>(st.st_mtime);
    }
    // The lock tells a live holder from a dead one, as the recovery tells
    // them (recover_dead_update_holder); it is let go at once.
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return ZOKFW_HOLDER_RUNNING;
    const bool dead = holder_marked(fd.get());
    ::flock(fd.get(), LOCK_UN);
    return dead ? ZOKFW_HOLDER_DEAD : ZOKFW_HOLDER_RUNNING;
}

int chassisIsOff(void)
{
    uint32_t state = 0;
    mms_pwrmgmt_chassis_power_state_get(&state);
    return state <= 2 ? 1 : 0;
}

int cleanup_all(int removeFile, const char *path, int parserId, void *handle)
{
    int rc = 0;
    if (removeFile != 0 && path != nullptr)
        rc = ::unlink(path);
    if (parserId != -1)
        return cleanup(parserId, handle);
    return rc;
}

int get_bogus_package_data(uint32_t *count, PackageComponent ***records)
{
    if (count == nullptr || records == nullptr)
        return -1;
    *count = 1;
    auto **array = static_cast<PackageComponent **>(std::calloc(1, sizeof(PackageComponent *)));
    if (array == nullptr)
        return -1;
    array[0] = static_cast<PackageComponent *>(std::calloc(1, sizeof(PackageComponent)));
    if (array[0] == nullptr) {
        std::free(array);
        return -1;
    }
    *records = array;
    return 0;
}

} // extern "C"
