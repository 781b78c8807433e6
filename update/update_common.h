/*
 * Pieces the update-all and update-by-index runs share: the run state that
 * releases itself on every way out, the heap copies of a request's texts and
 * the launch of a run in a worker thread or a forked back end. Internal to
 * the library (hidden).
 */
#ifndef ZOKFW_UPDATE_UPDATE_COMMON_H
#define ZOKFW_UPDATE_UPDATE_COMMON_H

#include "update/update_ops.h"

#include "zokfw/provider.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace zokfw {
namespace upd {

/* Index and name the request-wide status entry is saved under. */
constexpr uint32_t kAllIndex = 0xffffffffu;

char *dup_or_null(const char *s);

/* Heap copies of a request's url and credentials; false when a copy of a
 * text that was given could not be made (what was copied stays set for the
 * caller to release). */
bool dup_request_texts(const char *url, const char *username, const char *password, char **urlOut,
                       char **usernameOut, char **passwordOut);
void free_request_texts(char *url, char *username, char *password);

/* The current request status of the shared block, 0 without a block. */
uint32_t current_status();

/*
 * What one run of the logic owns: the downloaded package, its parse handle,
 * the description, the payload list and the hold of the update semaphore.
 * The destructor is the common exit and releases it all, whatever path the
 * logic leaves by.
 */
struct UpdateRun {
    explicit UpdateRun(uint32_t runFlags) : flags(runFlags) {}
    UpdateRun(const UpdateRun &) = delete;
    UpdateRun &operator=(const UpdateRun &) = delete;
    ~UpdateRun();

    uint32_t flags;

    char *localPath = nullptr;
    int removeAfterUse = 0;
    int parserId = -1;
    void *handle = nullptr;
    uint32_t recordCount = 0;
    PackageComponent **records = nullptr;
    uint32_t payloadCount = 0;
    char **payloads = nullptr;
    bool holdsSemaphore = false;

    void lock_semaphore();
    void release_semaphore();

    int remove_file() const;
    /* Removes the package when it is ours to remove, closes the parser and
     * forgets the path. */
    void clean_up();
    void drop_records();
};

/* Starts fn(params) in a detached thread; when no thread starts, releases
 * params with freeFn. Returns pthread_create's result. */
template <typename Params>
int start_detached(void *(*fn)(void *), Params *params, void (*freeFn)(Params *))
{
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, fn, params);
    if (rc == 0)
        pthread_detach(tid);
    else
        freeFn(params);
    return rc;
}

/*
 * Forks a back end that runs logic(); the parent logs the child under
 * `entry` and returns 0 (or the failed fork's result), the child returns
 * what the logic returned.
 */
template <typename Logic> int run_forked(const char *entry, Logic logic)
{
    prepare_for_fork();
    pid_t pid = ::fork();
    if (pid < 0)
        return static_cast<int>(pid);
    if (pid > 0) {
        zokfw_log("%s: Created child process %u!\n", entry, static_cast<unsigned>(pid));
        return 0;
    }
    forget_semaphore_hold();
    install_backend_signal_handlers();
    gIsInited = 0;
    int rc = logic();
    restore_default_sigterm();
    return rc;
}

} // namespace upd
} // namespace zokfw

#endif
