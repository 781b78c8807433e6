// Status queries, and the recovery after an update back end was killed.
#include "update/history.h"
#include "update/update_ops.h"

#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include "core/paths.h"
#include "core/unique.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zokfw::upd;

namespace {

// The log path for the signal handler, resolved before any signal can
// arrive: nothing in signal context may allocate or read the environment.
char gSignalLogPath[PATH_MAX];

// Appends a fixed line to the log with async-signal-safe calls only.
void signal_safe_log(const char *text)
{
    if (gSignalLogPath[0] == '\0')
        return;
    int saved = errno;
    int fd = ::open(gSignalLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        size_t len = std::strlen(text);
        ssize_t w = ::write(fd, text, len);
        (void)w;
        ::close(fd);
    }
    errno = saved;
}

// "signal_handler: Recieved Unknown signal %d!\n" without stdio.
void signal_safe_log_unknown(int signum)
{
    char line[80] = "signal_handler: Recieved Unknown signal ";
    size_t n = std::strlen(line);
    char digits[16];
    size_t d = 0;
    unsigned v = signum < 0 ? 0u - unsigned(signum) : unsigned(signum);
    do {
        digits[d++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0 && d < sizeof digits);
    if (signum < 0)
        line[n++] = '-';
    while (d > 0)
        line[n++] = digits[--d];
    line[n++] = '!';
    line[n++] = '\n';
    line[n] = '\0';
    signal_safe_log(line);
}

// Maps a provider's status answer; false leaves the output as it was.
bool map_provider_status(int code, uint32_t *out)
{
    switch (code) {
    case 0:
        *out = UPD_STATUS_NONE;
        return true;
    case 1:
        *out = UPD_STATUS_IN_PROGRESS;
        return true;
    case 2:
        *out = UPD_STATUS_COMPLETE;
        return true;
    case 3:
        *out = UPD_STATUS_ERR_FAILED;
        return true;
    default:
        return false;
    }
}

// A status of a request that has not ended yet.
bool in_flight(uint32_t status)
{
    return status == UPD_STATUS_DOWNLOADING || status == UPD_STATUS_PREPARING ||
           status == UPD_STATUS_IN_PROGRESS;
}

// Whether the block carries the mark of a killed back end. Only 1 is the
// mark: any other value was not written by the library, and is cleared
// rather than let it start a recovery (which releases the power lock).
bool backend_killed(ZokFWUpSharedMem *shm)
{
    const uint32_t mark = load32(&shm->backendKilled);
    if (mark == 0 || mark == 1)
        return mark == 1;
    zokfw_log("%s: Unknown backend killed mark %x; cleared\n", "handleBackendKilled", mark);
    store32(&shm->backendKilled, 0);
    return false;
}

// The block as a status call reads or writes it: a holder that died is
// recovered from and a killed back end's request is closed first.
ZokFWUpSharedMem *settled_block()
{
    ZokFWUpSharedMem *shm = shared_block();
    recover_dead_update_holder();
    if (backend_killed(shm))
        handleBackendKilled();
    return shm;
}

} // namespace

namespace zokfw {
namespace upd {

void install_backend_signal_handlers()
{
    const std::string logPath = zokfw::paths::resolve(zokfw::paths::kLogFile);
    std::snprintf(gSignalLogPath, sizeof gSignalLogPath, "%s", logPath.c_str());

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &sa, nullptr);
}

void restore_default_sigterm()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace upd
} // namespace zokfw

extern "C" {

int getUpdateStatus(uint32_t *index, uint32_t *status)
{
    if (index == nullptr && status == nullptr)
        return -1;
    if (getZokFWUpSharedMem() != 0) {
        if (index != nullptr)
            *index = 0xffffffffu;
        if (status != nullptr)
            *status = 0;
        return -2;
    }
    ZokFWUpSharedMem *shm = settled_block();
    if (index != nullptr)
        *index = load32(&shm->currentIndex);
    if (status != nullptr)
        *status = checked_status(load32(&shm->currentStatus), "getUpdateStatus");
    return 0;
}

int setUpdateStatus(const uint32_t *index, const uint32_t *status, const uint32_t *overridePower)
{
    if (index == nullptr && status == nullptr && overridePower == nullptr)
        return -1;
    if (getZokFWUpSharedMem() != 0)
        return -2;
    ZokFWUpSharedMem *shm = settled_block();
    if (index != nullptr)
        store32(&shm->currentIndex, *index);
    if (status != nullptr)
        store32(&shm->currentStatus, *status);
    if (overridePower != nullptr)
        store32(&shm->overridePowerFlag, *overridePower);
    return 0;
}

int getLastStatusByFQDD(const char *fqdd, uint32_t *status)
{
    if (fqdd == nullptr || status == nullptr)
        return -1;
    if (getZokFWUpSharedMem() != 0)
        return -2;
    recover_dead_update_holder();
    ZokFWUpSharedMem *shm = shared_block();
    const StatusSlot *all = nullptr;
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
        const StatusSlot &slot = shm->slots[i];
        if (text_equals(slot.fqdd, ZOKFW_FQDD_FIELD, fqdd)) {
            *status = checked_status(load32(&slot.status), "getLastStatusByFQDD");
            return 0;
        }
        if (text_equals(slot.fqdd, ZOKFW_FQDD_FIELD, "ALL"))
            all = &slot;
    }
    if (all != nullptr) {
        *status = checked_status(load32(&all->status), "getLastStatusByFQDD");
        return 0;
    }
    *status = 0;
    return 1;
}

int getActiveStatusByFQDD(const char *fqdd, uint32_t *status)
{
    if (fqdd == nullptr || fqdd[0] == '\0' || status == nullptr)
        return -1;
    ZokFWUpComponent *comp = getCompByFQDD(fqdd);
    if (comp == nullptr)
        return -1;
    int code = updateGetStatus(comp);
    std::free(comp);
    map_provider_status(code, status);
    return 0;
}

void handleBackendKilled(void)
{
    // A holder that died without even the SIGTERM handler: the recovery
    // marks the block and comes back here.
    if (recover_dead_update_holder())
        return;
    getZokFWUpSharedMem();
    ZokFWUpSharedMem *shm = shared_block();
    if (shm == nullptr || !backend_killed(shm))
        return;
    zokfw_log("%s: Backend killed condition detected!\n", "handleBackendKilled");
    store32(&shm->backendKilled, 0);

    bool running = false;
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
        StatusSlot &slot = shm->slots[i];
        // A private copy of the name: another process may rewrite the slot
        // while the providers are asked.
        char name[ZOKFW_FQDD_FIELD + 1];
        for (unsigned b = 0; b < ZOKFW_FQDD_FIELD; ++b)
            name[b] = __atomic_load_n(&slot.fqdd[b], __ATOMIC_RELAXED);
        name[ZOKFW_FQDD_FIELD] = '\0';
        const uint32_t recorded = load32(&slot.status);
        uint32_t st = recorded;
        uint32_t answer = UPD_STATUS_NONE;
        if (getActiveStatusByFQDD(name, &answer) == 0) {
            // "None" from the provider: nothing is being written now. A
            // component the dead back end had under way was interrupted,
            // a failure; a result it recorded stays.
            if (answer != UPD_STATUS_NONE)
                st = answer;
            else if (in_flight(recorded))
                st = UPD_STATUS_ERR_FAILED;
            else if (!known_status(recorded))
                st = UPD_STATUS_NONE;
            store32(&slot.status, st);
        }
        if (st == UPD_STATUS_IN_PROGRESS)
            running = true;
        if (name[0] != '\0' && text_equals(shm->currentFqdd, ZOKFW_FQDD_FIELD, name))
            store32(&shm->currentStatus, st);
    }
    // The killed run's history record, with the block as the recovery settled it.
    zokfw::history::recover_pending(checked_status(load32(&shm->currentStatus), "handleBackendKilled"));
    if (!running) {
        zokfw_log("%s: Updates all completed... unlocking power state!\n", "handleBackendKilled");
        unlockPowerState();
        forceCleanup();
    } else {
        zokfw_log("%s: Found one or more updates still running!\n", "handleBackendKilled");
    }
}

void forceCleanup(void)
{
    const std::string dir = zokfw::paths::resolve(zokfw::paths::kFwupdDir);
    std::vector<std::string> names;
    {
        zokfw::UniqueDir d(::opendir(dir.c_str()));
        if (!d)
            return;
        size_t total = 0;
        while (struct dirent *e = ::readdir(d.get()))
            if (e->d_name[0] != '.')
                ++total;
        if (total == 0)
            return;
        ::rewinddir(d.get());
        while (names.size() < total) {
            struct dirent *e = ::readdir(d.get());
            if (e == nullptr)
                break;
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
    }
    // The path rule is "/fwupd/%s" in 256 bytes below the root; a name that
    // does not fit is left alone rather than cut into another file's name.
    const size_t limit = 256 + zokfw::paths::root().size();
    for (const std::string &n : names) {
        if (n.compare(0, 4, "zok_") != 0)
            continue;
        const std::string path = dir + "/" + n;
        if (path.size() >= limit)
            continue;
        ::unlink(path.c_str());
    }
}

void signal_handler(int signum)
{
    // Only async-signal-safe work here: the handler can interrupt the back
    // end anywhere, in the middle of malloc or stdio included.
    switch (signum) {
    case SIGINT:
        signal_safe_log("signal_handler: Recieved SIGINT!\n");
        return;
    case SIGHUP:
        signal_safe_log("signal_handler: Recieved SIGHUP!\n");
        return;
    case SIGTERM: {
        signal_safe_log("signal_handler: Recieved SIGTERM!\n");
        release_semaphore_if_held();
        ZokFWUpSharedMem *shm = shared_block();
        if (shm != nullptr)
            __atomic_store_n(&shm->backendKilled, 1u, __ATOMIC_SEQ_CST);
        ::_exit(1);
    }
    default:
        signal_safe_log_unknown(signum);
        return;
    }
}

} // extern "C"
