// Update of every inventory component a package applies to, inline, in a
// detached worker thread or in a forked back end.
#include "update/update_common.h"

#include "zokfw/formats.h"
#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include "platform/chassis_services.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace zokfw::upd;

namespace {

constexpr const char *kLogic = "updateAllComponents_logic";

void free_params(UpdateAllParams *p)
{
    if (p == nullptr)
        return;
    free_request_texts(p->url, p->username, p->password);
    std::free(p);
}

// The common run state plus the inventory this run walks; the inventory goes
// first, before the common exit.
struct AllRun : UpdateRun {
    explicit AllRun(uint32_t runFlags) : UpdateRun(runFlags) {}

    uint32_t compCount = 0;
    ZokFWUpComponent **comps = nullptr;

    ~AllRun()
    {
        if (comps != nullptr) {
            for (uint32_t i = 0; i < compCount; ++i)
                std::free(comps[i]);
            std::free(comps);
        }
    }
};

// current <- (-1, "ALL", status) and slot ALL <- status.
void request_all(uint32_t status)
{
    save_current_status(kAllIndex, "ALL", status);
    save_status_by_fqdd("ALL", status);
}

bool applies(const PackageComponent *rec, const ZokFWUpComponent *comp)
{
    const char *recId = ZOKFW_REC_STR(rec, comp);
    if (recId == nullptr)
        return true;
    const char *compId = ZOKFW_REC_STR(comp, comp);
    return compId != nullptr && std::strcmp(recId, compId) == 0;
}

} // namespace

extern "C" {

int updateAllComponents_logic(const char *url, const char *username, const char *password,
                              uint32_t backgroundtype, uint32_t flags)
{
    if (url == nullptr)
        return -1;
    if (getZokFWUpSharedMem() == 0) {
        ZokFWUpSharedMem *shm = shared_block();
        if (load32(&shm->overridePowerFlag) != 0)
            store32(&shm->overridePowerFlag, 0);
    }

    AllRun run(flags);
    run.lock_semaphore();

    int rc = getAllZokFWUpComponents(&run.compCount, &run.comps);
    if (rc != 0) {
        run.compCount = 0;
        run.comps = nullptr;
        request_all(UPD_STATUS_ERR_NO_COMPONENTS);
        zokfw_log("getAllZokFWUpComponents returned %d\n", rc);
        return rc;
    }
    if (run.compCount == 0) {
        request_all(UPD_STATUS_ERR_NO_COMPONENTS);
        zokfw_log("No updateable components found\n");
        return -1;
    }
    request_all(UPD_STATUS_DOWNLOADING);

    rc = get_file_by_url_helper(url, username, password, &run.localPath, &run.removeAfterUse, 1);
    if (rc != 0) {
        save_status_by_fqdd("ALL", UPD_STATUS_ERR_DOWNLOAD);
        if (run.removeAfterUse != 0 && run.localPath != nullptr)
            ::unlink(run.localPath);
        return rc;
    }

    request_all(UPD_STATUS_PREPARING);
    if (getParserAndParseHandle(&run.parserId, &run.handle, run.localPath) != 0) {
        request_all(UPD_STATUS_ERR_PACKAGE);
        if (run.remove_file())
            ::unlink(run.localPath);
        return -1;
    }

    rc = get_package_data(run.parserId, run.handle, nullptr, &run.recordCount, &run.records);
    if (rc != 0) {
        run.recordCount = 0;
        run.records = nullptr;
        QVLCLWRAPSubmitEvent("RED008", 0, 0);
        request_all(UPD_STATUS_ERR_PACKAGE);
        zokfw_log("get_package_data returned %d\n", rc);
        run.clean_up();
        return rc;
    }

    int forceBladesOff = 0;
    if (flags & UPD_FLAG_OVERRIDE_POWER) {
        forceBladesOff = 1;
    } else {
        for (uint32_t i = 0; i < run.recordCount; ++i) {
            const PackageComponent *rec = run.records[i];
            if (rec == nullptr || !(rec->flags & COMP_NEEDS_BLADES_OFF))
                continue;
            if (areAnyBladesOn() == 1) {
                request_all(UPD_STATUS_ERR_BLADES_ON);
                run.drop_records();
                run.clean_up();
                zokfw_log("%s: One of more components requires the blades to be off and one or "
                          "more blades are on!\n",
                          kLogic);
                return -1;
            }
            forceBladesOff = 1;
            break;
        }
    }

    if (get_payload_list(run.parserId, run.handle, &run.payloadCount, &run.payloads) != 0) {
        run.payloadCount = 0;
        run.payloads = nullptr;
        request_all(UPD_STATUS_ERR_PACKAGE);
        zokfw_log("failed to get payload list\n");
        run.clean_up();
        return -1;
    }
    save_current_status(kAllIndex, "ALL", UPD_STATUS_IN_PROGRESS);

    if (lockPowerState(forceBladesOff) != 0) {
        request_all(UPD_STATUS_ERR_POWER_LOCK);
        zokfw_log("%s: lockPowerState fialed\n", kLogic);
        run.clean_up();
        return -1;
    }

    bool anyUpdated = false;
    bool anyFailed = false;
    for (uint32_t c = 0; c < run.compCount; ++c) {
        ZokFWUpComponent *comp = run.comps[c];
        if (comp == nullptr)
            continue;
        const char *fqdd = ZOKFW_REC_STR(comp, fqdd);
        bool updated = false;
        bool attempted = false;
        for (uint32_t r = 0; r < run.recordCount; ++r) {
            const PackageComponent *rec = run.records[r];
            if (rec == nullptr || !applies(rec, comp))
                continue;
            for (uint32_t f = 0; f < run.payloadCount; ++f) {
                attempted = true;
                save_status_by_fqdd(fqdd, UPD_STATUS_IN_PROGRESS);
                if (updateComponent(comp, run.payloads[f]) == 0) {
                    save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
                    updated = true;
                    anyUpdated = true;
                    break;
                }
                save_status_by_fqdd(fqdd, UPD_STATUS_ERR_FAILED);
            }
            if (!updated)
                zokfw_log("Update not performed\n");
        }
        if (attempted && !updated)
            anyFailed = true;
    }

    unlockPowerState();
    run.clean_up();

    // The request ends complete only when something was updated and nothing
    // that was tried failed.
    uint32_t final = UPD_STATUS_COMPLETE;
    if (!anyUpdated)
        final = UPD_STATUS_ERR_FAILED;
    else if (anyFailed)
        final = UPD_STATUS_ERR_PARTIAL;
    save_current_status(kAllIndex, "ALL", final);

    run.release_semaphore();
    if (!anyUpdated) {
        zokfw_log("Did not update any components %x\n", 0);
        return -1;
    }
    return 0;
}

UpdateAllParams *populate_updateAllComponents_params(const char *url, const char *username,
                                                     const char *password, uint32_t flags)
{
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
    if (os_thread_set_name("UpdAllComponents") != 0)
        zokfw_log("%s: Failed to set thread name\n", "updateAllComponents_thread");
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
    switch (backgroundtype) {
    case BACKGROUND_INLINE:
        return updateAllComponents_logic(url, username, password, BACKGROUND_INLINE, flags);
    case BACKGROUND_THREAD: {
        UpdateAllParams *p = populate_updateAllComponents_params(url, username, password, flags);
        if (p == nullptr)
            return -1;
        return start_detached(updateAllComponents_thread, p, free_params);
    }
    case BACKGROUND_FORK:
        return run_forked("updateAllComponents", [&] {
            return updateAllComponents_logic(url, username, password, BACKGROUND_FORK, flags);
        });
    default:
        return -1;
    }
}

} // extern "C"
