/*
 * Pieces the update-all and update-by-index runs share: the run state that
 * releases itself on every way out, the heap copies of a request's texts and
 * the launch of a run in a worker thread or a forked back end. Internal to
 * the library (hidden).
 */
#ifndef ZOKFW_UPDATE_UPDATE_COMMON_H
#define ZOKFW_UPDATE_UPDATE_COMMON_H

#include "update/history.h"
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

/* Which run: the table at the top of update_run.cpp says how they differ. */
enum class RunKind { ByIndex, All };

/*
 * What one run owns: the downloaded package, its parse handle, the
 * description, the payload list, the inventory (all) and the hold of the
 * update semaphore. The destructor is the common exit and releases it all,
 * whatever phase the run leaves by. Each phase returns 0 to go on, or the
 * request's result after it has written its failure.
 */
class UpdateRun {
public:
    UpdateRun(RunKind kind, uint32_t flags);
    UpdateRun(const UpdateRun &) = delete;
    UpdateRun &operator=(const UpdateRun &) = delete;
    ~UpdateRun();

    /* The background mode the run was started in, for its history record. */
    void set_mode(uint32_t mode) { mode_ = mode; }
    /* By index only: the indexes the caller picked (not copied). */
    void pick(uint32_t count, const uint32_t *indexes);

    /* The phases, in order. */
    void set_power_action();
    void lock_semaphore();
    int read_inventory();
    int fetch(const char *url, const char *username, const char *password);
    int recognise();
    int describe();
    int check_power();
    int list_payloads();
    int lock_power();
    int update_components();
    int finish();

    /* All phases in order: the request's result. */
    int execute(const char *url, const char *username, const char *password);

private:
    const char *logic() const;
    bool by_index() const { return kind_ == RunKind::ByIndex; }
    /* The request-wide status, as this kind of run shows it. */
    void request(uint32_t status);
    const PackageComponent *head() const;
    bool chassis_package() const;
    /* Whether the blob request of this package carries an entry for comp. */
    /* The record of the package that the blob request carries to `comp`,
     * or null when it carries none. */
    const PackageComponent *blob_record(const ZokFWUpComponent *comp) const;
    bool blob_carries(const ZokFWUpComponent *comp) const { return blob_record(comp) != nullptr; }
    int remove_file() const;
    /* Removes the package when it is ours to remove, closes the parser and
     * forgets the path. */
    void clean_up();

    int update_by_index();
    int update_all();
    /* Device package: each applying record with each payload until one is
     * accepted; true when the component was updated. */
    bool update_from_records(ZokFWUpComponent *comp, uint32_t index, uint32_t position);

    /* Appends the run's history record (once), before the semaphore goes. */
    void record_history(int result);

    RunKind kind_;
    uint32_t flags_;
    uint32_t mode_ = 0;
    history::Recorder history_;

    uint32_t indexCount_ = 0;
    const uint32_t *indexes_ = nullptr;
    uint32_t compCount_ = 0;
    ZokFWUpComponent **comps_ = nullptr;

    char *localPath_ = nullptr;
    int removeAfterUse_ = 0;
    int parserId_ = -1;
    void *handle_ = nullptr;
    uint32_t recordCount_ = 0;
    PackageComponent **records_ = nullptr;
    uint32_t payloadCount_ = 0;
    char **payloads_ = nullptr;
    bool holdsSemaphore_ = false;
    int forceBladesOff_ = 0;
    bool anyUpdated_ = false;
    bool anyFailed_ = false;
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
 * Forks a back end that runs logic() on the package at `url`; the parent
 * logs the child under `entry` and returns 0 (or the failed fork's result), the child returns
 * what the logic returned.
 */
template <typename Logic> int run_forked(const char *entry, const char *url, Logic logic)
{
    prepare_for_fork();
    pid_t pid = ::fork();
    if (pid != 0) {
        // The back end took its own copy of the package's registered
        // source; this process's copy must not name a later request.
        history::take_source(url);
    }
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
