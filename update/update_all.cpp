// Update of every inventory component a package applies to, inline, in a
// detached worker thread or in a forked back end.
#include "update/update_common.h"

#include "platform/chassis_services.h"

#include <cstdlib>
#include <cstring>

using namespace zokfw::upd;

namespace {

// Releases a worker's parameter record together with its text copies. A null record is ignored,
// and members still null after a partial populate reach free as null.
void free_params(UpdateAllParams *p)
{
    if (p == nullptr)
        return;
    free_request_texts(p->url, p->username, p->password);
    std::free(p);
}

} // namespace

extern "C" {

// Runs every phase of an update-all run through UpdateRun. The result is execute's, which is 0
// only when finish saw at least one component updated.
int updateAllComponents_logic(const char *url, const char *username, const char *password,
                              uint32_t backgroundtype, uint32_t flags)
{
    // A null url is refused before the run takes the update semaphore.
    if (url == nullptr)
        return -1;
    UpdateRun run(RunKind::All, flags);
    run.set_mode(backgroundtype);
    return run.execute(url, username, password);
}

UpdateAllParams *populate_updateAllComponents_params(const char *url, const char *username,
                                                     const char *password, uint32_t flags)
{
    // calloc leaves every pointer null and backgroundtype 0, so free_params can release a
    // half-built record, and the caller sets the mode afterwards.
    auto *p = static_cast<UpdateAllParams *>(std::calloc(1, sizeof(UpdateAllParams)));
    bool ok = p != nullptr;
    if (ok) {
        p->flags = flags;
        ok = dup_request_texts(url, username, password, &p->url, &p->username, &p->password);
    }
    if (!ok) {
        free_params(p);
        zokfw_log("Out of memory!\n");
        return nullptr;
    }
    return p;
}

void *updateAllComponents_thread(void *arg)
{
    auto *p = static_cast<UpdateAllParams *>(arg);
    if (p == nullptr)
        return nullptr;
    // A failed rename only costs a log line; the update still runs.
    if (os_thread_set_name("UpdAllComponents") != 0)
        zokfw_log("%s: Failed to set thread name\n", "updateAllComponents_thread");
    // The result is dropped. A detached thread has no one to return it to, and the outcome stays
    // in the statuses the run saved.
    updateAllComponents_logic(p->url, p->username, p->password, p->backgroundtype, p->flags);
    free_params(p);
    return nullptr;
}

int updateAllComponents(const char *url, const char *username, const char *password,
                        uint32_t backgroundtype, uint32_t flags)
{
    // The password never reaches the log.
    zokfw_log("%s: Entered url = %s username = %s password = %s backgroundtype = %x flags = %x\n",
              "updateAllComponents", text_or_null(url), text_or_null(username),
              masked_password(password), backgroundtype, flags);
    if (url == nullptr)
        return -1;
    int rc = conditionalInit();
    if (rc != 0) {
        zokfw_log("Failed to initialize...\n");
        return rc;
    }
    // Inline returns the run's result and thread returns pthread_create's result. Fork returns 0,
    // or the failed fork's result, in the caller, while the back end returns the run's result.
    switch (backgroundtype) {
    case BACKGROUND_INLINE:
        return updateAllComponents_logic(url, username, password, BACKGROUND_INLINE, flags);
    case BACKGROUND_THREAD: {
        UpdateAllParams *p = populate_updateAllComponents_params(url, username, password, flags);
        if (p == nullptr)
            return -1;
        p->backgroundtype = BACKGROUND_THREAD;
        return start_detached(updateAllComponents_thread, p, free_params);
    }
    case BACKGROUND_FORK:
        return run_forked("updateAllComponents", url, [&] {
            return updateAllComponents_logic(url, username, password, BACKGROUND_FORK, flags);
        });
    default:
        return -1;
    }
}

} // extern "C"
