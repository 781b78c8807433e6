// Update of the components a caller picked by inventory index, inline, in a
// detached worker thread or in a forked back end.
#include "update/update_common.h"

#include "zokfw/formats.h"
#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include "core/unique.h"
#include "platform/chassis_services.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace zokfw::upd;

namespace {

constexpr const char *kLogic = "updateComponentsByIndex_logic";

void free_params(UpdateByIndexParams *p)
{
    if (p == nullptr)
        return;
    std::free(p->indexes);
    free_request_texts(p->url, p->username, p->password);
    std::free(p);
}

// The common run state plus the indexes the caller picked, which every
// request-wide status goes to as well.
struct ByIndexRun : UpdateRun {
    ByIndexRun(uint32_t count, const uint32_t *picked, uint32_t runFlags)
        : UpdateRun(runFlags), indexCount(count), indexes(picked)
    {
    }

    uint32_t indexCount;
    const uint32_t *indexes;

    void request(uint32_t status)
    {
        save_current_status(kAllIndex, "ALL", status);
        save_status_by_indexes(indexCount, indexes, status);
    }
};

// Rule for one failed attempt: a failure at the first position fails the
// request, a later one makes it partial.
void record_failure(uint32_t position, uint32_t index, const char *fqdd)
{
    if (shared_block() != nullptr && current_status() == UPD_STATUS_IN_PROGRESS && position == 0)
        save_current_status(index, fqdd, UPD_STATUS_ERR_FAILED);
    else
        save_current_status(index, fqdd, UPD_STATUS_ERR_PARTIAL);
    save_status_by_fqdd(fqdd, UPD_STATUS_ERR_FAILED);
}

} // namespace

extern "C" {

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

    if (getZokFWUpSharedMem() == 0) {
        ZokFWUpSharedMem *shm = shared_block();
        if (flags & UPD_FLAG_FACTORY_MODE) {
            zokfw_log("%s: Override power flag for factory mode\n", kLogic);
            store32(&shm->overridePowerFlag, 4);
        } else {
            zokfw_log("%s: Resting power mode to 0\n", kLogic);
            store32(&shm->overridePowerFlag, 0);
        }
    } else {
        zokfw_log("%s: Unable to locate shared memory!\n", kLogic);
    }

    ByIndexRun run(indexCount, indexes, flags);
    run.lock_semaphore();

    zokfw_log("%s: Downloading file...\n", kLogic);
    run.request(UPD_STATUS_DOWNLOADING);
    int rc = get_file_by_url_helper(url, username, password, &run.localPath, &run.removeAfterUse, 1);
    if (rc != 0) {
        save_status_by_indexes(indexCount, indexes, UPD_STATUS_ERR_DOWNLOAD);
        // A partial temporary copy is the fetcher's leftover: remove it.
        if (run.removeAfterUse != 0 && run.localPath != nullptr)
            ::unlink(run.localPath);
        return rc;
    }

    zokfw_log("%s: Finding parser for file...\n", kLogic);
    run.request(UPD_STATUS_PREPARING);
    if (getParserAndParseHandle(&run.parserId, &run.handle, run.localPath) != 0) {
        run.request(UPD_STATUS_ERR_PACKAGE);
        cleanup_all(run.remove_file(), run.localPath, -1, nullptr);
        return -1;
    }

    zokfw_log("%s: Getting Pacakage Data...\n", kLogic);
    if (get_package_data(run.parserId, run.handle, nullptr, &run.recordCount, &run.records) != 0) {
        run.recordCount = 0;
        run.records = nullptr;
        if (get_bogus_package_data(&run.recordCount, &run.records) != 0) {
            run.recordCount = 0;
            run.records = nullptr;
            run.request(UPD_STATUS_ERR_NO_COMPONENTS);
            run.clean_up();
            zokfw_log("%s: No components and couldn't allocate memory!\n", kLogic);
            return -1;
        }
    }

    int forceBladesOff = 0;
    if (flags & UPD_FLAG_OVERRIDE_POWER) {
        forceBladesOff = 1;
        zokfw_log("%s: Override flag is set! Will Force the blades off and skip blade power "
                  "check!\n",
                  kLogic);
    } else {
        int power = check_component_power_requirements(run.recordCount, run.records, &forceBladesOff);
        if (power == -1 || power == -2) {
            if (power == -1) {
                run.request(UPD_STATUS_ERR_BLADES_ON);
                zokfw_log("%s: One of more components requires the blades to be off and one or "
                          "more blades are on!\n",
                          kLogic);
            } else {
                run.request(UPD_STATUS_ERR_CHASSIS_OFF);
                zokfw_log("%s: One of more components requires the chassis to be on and the "
                          "chassis is off!\n",
                          kLogic);
            }
            run.clean_up();
            return -1;
        }
    }

    zokfw_log("%s: Getting Payload Data...\n", kLogic);
    if (get_payload_list(run.parserId, run.handle, &run.payloadCount, &run.payloads) != 0) {
        run.payloadCount = 0;
        run.payloads = nullptr;
        run.request(UPD_STATUS_ERR_PACKAGE);
        zokfw_log("%s: failed to get payload list\n", kLogic);
        run.clean_up();
        return -1;
    }

    if (lockPowerState(forceBladesOff) != 0) {
        run.request(UPD_STATUS_ERR_POWER_LOCK);
        zokfw_log("%s: lockPowerState fialed\n", kLogic);
        run.clean_up();
        return -1;
    }

    bool anyUpdated = false;
    const PackageComponent *first = run.recordCount > 0 ? run.records[0] : nullptr;
    const bool blob = first != nullptr && first->type == COMP_TYPE_CHASSIS;
    for (uint32_t p = 0; p < indexCount; ++p) {
        const uint32_t index = indexes[p];
        ZokFWUpComponent *raw = nullptr;
        if (getZokFWUpComponentByIndex(index, &raw) != 0 || raw == nullptr) {
            save_current_status(index, "ALL", UPD_STATUS_ERR_NO_COMPONENT);
            zokfw_log("%s: failed to get component with index %x\n", kLogic, index);
            run.clean_up();
            unlockPowerState();
            return -1;
        }
        zokfw::UniqueMalloc<ZokFWUpComponent> comp(raw);
        const char *fqdd = ZOKFW_REC_STR(comp.get(), fqdd);

        if (blob) {
            save_current_status(index, fqdd, UPD_STATUS_IN_PROGRESS);
            save_status_by_fqdd(fqdd, UPD_STATUS_IN_PROGRESS);
            zokfw_log("%s: Calling updateBlob...\n", kLogic);
            int brc = updateBlob(comp.get(), run.records, run.recordCount, flags);
            zokfw_log("%s: Back return code is %x\n", kLogic, brc);
            if (brc == 0) {
                save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
                anyUpdated = true;
                break;
            }
            record_failure(p, index, fqdd);
            zokfw_log("Update not performed\n");
            continue;
        }

        bool updated = false;
        const char *compId = ZOKFW_REC_STR(comp.get(), comp);
        for (uint32_t r = 0; r < run.recordCount; ++r) {
            const PackageComponent *rec = run.records[r];
            if (rec == nullptr)
                continue;
            const char *recId = ZOKFW_REC_STR(rec, comp);
            zokfw_log("Does %x || (%s == %s)?\n", rec->comp, text_or_null(compId),
                      text_or_null(recId));
            if (recId != nullptr && (compId == nullptr || std::strcmp(recId, compId) != 0))
                continue;
            if ((rec->flags & COMP_FORCE_ONLY) && !(flags & UPD_FLAG_FORCE)) {
                zokfw_log("Asked to update a force only component. Skipping!\n");
                continue;
            }
            for (uint32_t f = 0; f < run.payloadCount; ++f) {
                const char *payload = run.payloads[f];
                save_current_status(index, fqdd, UPD_STATUS_IN_PROGRESS);
                save_status_by_fqdd(fqdd, UPD_STATUS_IN_PROGRESS);
                zokfw_log("%s: Calling update component with %s\n", kLogic, text_or_null(payload));
                int urc = updateComponent(comp.get(), payload);
                zokfw_log("%s: Back return code is %x\n", kLogic, urc);
                if (urc == 0) {
                    if (current_status() == UPD_STATUS_ERR_FAILED)
                        save_current_status(index, fqdd, UPD_STATUS_ERR_PARTIAL);
                    save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
                    updated = true;
                    anyUpdated = true;
                    break;
                }
                if (updated)
                    save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
                else
                    record_failure(p, index, fqdd);
            }
            if (!updated)
                zokfw_log("Update not performed\n");
        }
    }

    unlockPowerState();
    run.clean_up();

    if (shared_block() != nullptr) {
        const uint32_t st = current_status();
        if (st == UPD_STATUS_ERR_PARTIAL || st == UPD_STATUS_ERR_FAILED) {
            // leave it
        } else if (st == UPD_STATUS_PREPARING) {
            run.request(UPD_STATUS_ERR_FAILED);
        } else {
            save_current_status(kAllIndex, "ALL", UPD_STATUS_COMPLETE);
        }
    }

    run.drop_records();
    run.release_semaphore();
    if (!anyUpdated) {
        zokfw_log("Did not update any components %x\n", 0);
        return -1;
    }
    return 0;
}

UpdateByIndexParams *populate_updateComponentsByIndex_params(uint32_t indexCount,
                                                             const uint32_t *indexes,
                                                             const char *url,
                                                             const char *username,
                                                             const char *password, uint32_t flags)
{
    auto *p = static_cast<UpdateByIndexParams *>(std::calloc(1, sizeof(UpdateByIndexParams)));
    bool ok = p != nullptr;
    if (ok) {
        p->indexCount = indexCount;
        p->flags = flags;
        if (indexCount > 0) {
            p->indexes = static_cast<uint32_t *>(std::calloc(indexCount, sizeof(uint32_t)));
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
    if (indexCount == 0 || indexes == nullptr || url == nullptr)
        return -1;
    int rc = conditionalInit();
    if (rc != 0) {
        zokfw_log("Failed to initialize...\n");
        return rc;
    }
    if (getNamedSemaphoreAndTryLock() != 0) {
        zokfw_log("Currently updating another firmware...\n");
        return -1;
    }
    switch (backgroundtype) {
    case BACKGROUND_INLINE:
        return updateComponentsByIndex_logic(indexCount, indexes, url, username, password,
                                             BACKGROUND_INLINE, flags);
    case BACKGROUND_THREAD: {
        UpdateByIndexParams *p = populate_updateComponentsByIndex_params(indexCount, indexes, url,
                                                                         username, password, flags);
        if (p == nullptr)
            return -1;
        return start_detached(updateComponentsByIndex_thread, p, free_params);
    }
    case BACKGROUND_FORK:
        return run_forked("updateComponentsByIndex", [&] {
            return updateComponentsByIndex_logic(indexCount, indexes, url, username, password,
                                                 BACKGROUND_FORK, flags);
        });
    default:
        return -1;
    }
}

} // extern "C"
