// Update of the components a caller picked by inventory index, inline, in a
// detached worker thread or in a forked back end.
#include "update/update_common.h"

#include "platform/chassis_services.h"

#include <cstdlib>
#include <cstring>

using namespace zokfw::upd;

namespace {

constexpr const char *kLogic = "updateComponentsByIndex_logic";

// Releases the index copy, the text copies and the record; null members and a null record are
// accepted.
void free_params(UpdateByIndexParams *p)
{
    if (p == nullptr)
        return;
    std::free(p->indexes);
    free_request_texts(p->url, p->username, p->password);
    std::free(p);
}

} // namespace

extern "C" {

// A count of zero is taken as success with nothing to do, though the public entry rejects it. The
// indexes are not copied by pick, so they must stay valid until execute returns.
int updateComponentsByIndex_logic(uint32_t indexCount, const uint32_t *indexes, const char *url,
                                  const char *username, const char *password,
                                  uint32_t backgroundtype, uint32_t flags)
{
    if (indexCount == 0) {
        zokfw_log("%s: Not asked to update anything?\n", kLogic);
        return 0;
    }
    if (indexes == nullptr || url == nullptr)
        return -1;
    UpdateRun run(RunKind::ByIndex, flags);
    run.set_mode(backgroundtype);
    run.pick(indexCount, indexes);
    return run.execute(url, username, password);
}

UpdateByIndexParams *populate_updateComponentsByIndex_params(uint32_t indexCount,
                                                             const uint32_t *indexes,
                                                             const char *url,
                                                             const char *username,
                                                             const char *password, uint32_t flags)
{
    // The zeroed allocation keeps indexes and texts null until they are set, so the single
    // free_params call on failure releases only what was made.
    auto *p = static_cast<UpdateByIndexParams *>(std::calloc(1, sizeof(UpdateByIndexParams)));
    bool ok = p != nullptr;
    if (ok) {
        p->indexCount = indexCount;
        p->flags = flags;
        // With a count of zero, indexes stays null and the record is still accepted.
        if (indexCount > 0) {
            p->indexes = static_cast<uint32_t *>(std::calloc(indexCount, sizeof(uint32_t)));
            // A non-zero count with a null source array fails the record just like a failed
            // allocation. For example, count 3 with indexes null returns null with the
            // out-of-memory log line.
            ok = p->indexes != nullptr && indexes != nullptr;
            if (ok)
                std::memcpy(p->indexes, indexes, sizeof(uint32_t) * indexCount);
        }
        // The texts are copied even when the indexes were not, so that
        // free_params sees a record in one state either way.
        const bool textsOk =
            dup_request_texts(url, username, password, &p->url, &p->username, &p->password);
        ok = ok && textsOk;
    }
    if (!ok) {
        free_params(p);
        zokfw_log("Out of memory!\n");
        return nullptr;
    }
    return p;
}

void *updateComponentsByIndex_thread(void *arg)
{
    auto *p = static_cast<UpdateByIndexParams *>(arg);
    if (p == nullptr)
        return nullptr;
    if (os_thread_set_name("UpdCompByIndex") != 0)
        zokfw_log("%s: Failed to set thread name\n", "updateComponentsByIndex_thread");
    // The result is dropped; the run's outcome stays in the statuses it saved.
    updateComponentsByIndex_logic(p->indexCount, p->indexes, p->url, p->username, p->password,
                                  p->backgroundtype, p->flags);
    free_params(p);
    return nullptr;
}

int updateComponentsByIndex(uint32_t indexCount, const uint32_t *indexes, const char *url,
                            const char *username, const char *password, uint32_t backgroundtype,
                            uint32_t flags)
{
    // The password never reaches the log.
    zokfw_log("%s: Entered indexCount = %x indexes = %p url = %s username = %s password = %s "
              "backgroundtype = %x flags = %x\n",
              "updateComponentsByIndex", indexCount, static_cast<const void *>(indexes),
              text_or_null(url), text_or_null(username), masked_password(password),
              backgroundtype, flags);
    // Unlike the logic function, the entry refuses an empty request, a null index array and a null
    // url, all before initialisation.
    if (indexCount == 0 || indexes == nullptr || url == nullptr)
        return -1;
    int rc = conditionalInit();
    if (rc != 0) {
        zokfw_log("Failed to initialize...\n");
        return rc;
    }
    // When the try-lock reports non-zero, the entry gives up at once with -1 rather than wait,
    // before the background mode is checked.
    if (getNamedSemaphoreAndTryLock() != 0) {
        zokfw_log("Currently updating another firmware...\n");
        return -1;
    }
    switch (backgroundtype) {
    case BACKGROUND_INLINE:
        return updateComponentsByIndex_logic(indexCount, indexes, url, username, password,
                                             BACKGROUND_INLINE, flags);
    case BACKGROUND_THREAD: {
        // The thread gets its own copies of the indexes and texts, so the caller may release its
        // arguments as soon as this returns.
        UpdateByIndexParams *p = populate_updateComponentsByIndex_params(indexCount, indexes, url,
                                                                         username, password, flags);
        if (p == nullptr)
            return -1;
        p->backgroundtype = BACKGROUND_THREAD;
        // When the thread cannot start, start_detached frees the record and the pthread_create
        // error is returned.
        return start_detached(updateComponentsByIndex_thread, p, free_params);
    }
    case BACKGROUND_FORK:
        // The back end runs on its own copy of the caller's memory, so the captured index array
        // and texts stay readable there after the parent returns 0.
        return run_forked("updateComponentsByIndex", url, [&] {
            return updateComponentsByIndex_logic(indexCount, indexes, url, username, password,
                                                 BACKGROUND_FORK, flags);
        });
    default:
        return -1;
    }
}

} // extern "C"
