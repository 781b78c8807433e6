/*
 * The phases of an update run, one method each, shared by the update by
 * index and the update of all components. Where the two differ, they differ
 * on purpose:
 *
 *  phase           by index                    all                   why
 *  power action    0, or 4 in factory mode,    cleared to 0, factory the factory line picks its
 *                  logged                      mode ignored          components; a run of all
 *                                                                    always ends with action 3
 *  inventory       read per requested index    read whole first;     the caller named the
 *                  when its turn comes         none ends the run     components, or did not
 *  progress        current step + slots of     current step and      a run of all has no index
 *                  the requested indexes       slot "ALL" (which     to show its followers
 *                                              resets the ring)
 *  no description  one empty record stands in  package refused       picked components can still
 *                                                                    take the payload files
 *  power checks    blades off and chassis on   blades off only       the refusals each entry
 *                                                                    point's callers expect
 *  device package  force-only records skipped  force-only records    force-only is the caller's
 *                  unless forced               kept                  choice per component
 *  chassis package one blob request to the     one blob request to   one request carries the
 *                  first requested chassis     the first chassis     whole chassis package to
 *                  component                   component             its provider
 *  final status    a failure stays, nothing    by outcome: complete, the current step keeps the
 *                  tried = failed, else        partial or failed     index that failed first
 *                  complete
 *
 * Both: whether a record applies is zokfw_record_applies (a chassis package
 * reaches chassis components only); a component is updated at most once per
 * request, however often the manifest names it; the components that a
 * successful blob request carried take its result.
 */
#include "update/update_common.h"

#include "zokfw/formats.h"
#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include "core/record.h"
#include "core/unique.h"
#include "platform/chassis_services.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zokfw {
namespace upd {

namespace {

// Rule for one failed attempt of a run by index: a failure at the first
// position fails the request, a later one makes it partial.
void record_failure(uint32_t position, uint32_t index, const char *fqdd)
{
    if (shared_block() != nullptr && current_status() == UPD_STATUS_IN_PROGRESS && position == 0)
        save_current_status(index, fqdd, UPD_STATUS_ERR_FAILED);
    else
        save_current_status(index, fqdd, UPD_STATUS_ERR_PARTIAL);
    save_status_by_fqdd(fqdd, UPD_STATUS_ERR_FAILED);
}

} // namespace

UpdateRun::UpdateRun(RunKind kind, uint32_t flags) : kind_(kind), flags_(flags) {}

UpdateRun::~UpdateRun()
{
    zokfw::free_records(comps_, compCount_);
    zokfw::free_records(records_, recordCount_);
    free_paths(payloadCount_, payloads_);
    std::free(localPath_);
    if (holdsSemaphore_)
        releaseNamedSemaphore();
}

void UpdateRun::pick(uint32_t count, const uint32_t *indexes)
{
    indexCount_ = count;
    indexes_ = indexes;
}

const char *UpdateRun::logic() const
{
    return by_index() ? "updateComponentsByIndex_logic" : "updateAllComponents_logic";
}

void UpdateRun::request(uint32_t status)
{
    save_current_status(kAllIndex, "ALL", status);
    if (by_index())
        save_status_by_indexes(indexCount_, indexes_, status);
    else
        save_status_by_fqdd("ALL", status);
}

const PackageComponent *UpdateRun::head() const
{
    return recordCount_ > 0 && records_ != nullptr ? records_[0] : nullptr;
}

bool UpdateRun::chassis_package() const
{
    const PackageComponent *h = head();
    return h != nullptr && h->type == COMP_TYPE_CHASSIS;
}

const PackageComponent *UpdateRun::blob_record(const ZokFWUpComponent *comp) const
{
    // The entries updateBlob sends: every later record, force-only ones
    // only when forced.
    const bool forced = (flags_ & UPD_FLAG_FORCE) != 0;
    for (uint32_t r = 1; r < recordCount_; ++r) {
        const PackageComponent *rec = records_[r];
        if (rec == nullptr || (!forced && (rec->flags & COMP_FORCE_ONLY) != 0))
            continue;
        if (zokfw_record_applies(head(), rec, comp) != 0)
            return rec;
    }
    return nullptr;
}

int UpdateRun::remove_file() const
{
    return (removeAfterUse_ != 0 || (flags_ & UPD_FLAG_DELETE_FILE) != 0) ? 1 : 0;
}

void UpdateRun::clean_up()
{
    cleanup_all(remove_file(), localPath_, parserId_, handle_);
    std::free(localPath_);
    localPath_ = nullptr;
    parserId_ = -1;
    handle_ = nullptr;
}

void UpdateRun::set_power_action()
{
    if (getZokFWUpSharedMem() != 0) {
        if (by_index())
            zokfw_log("%s: Unable to locate shared memory!\n", logic());
        return;
    }
    ZokFWUpSharedMem *shm = shared_block();
    if (!by_index()) {
        if (load32(&shm->overridePowerFlag) != 0)
            store32(&shm->overridePowerFlag, 0);
    } else if (flags_ & UPD_FLAG_FACTORY_MODE) {
        zokfw_log("%s: Override power flag for factory mode\n", logic());
        store32(&shm->overridePowerFlag, kFactoryPowerAction);
    } else {
        zokfw_log("%s: Resting power mode to 0\n", logic());
        store32(&shm->overridePowerFlag, 0);
    }
}

void UpdateRun::lock_semaphore()
{
    getNamedSemaphoreAndLock();
    holdsSemaphore_ = true;
}

int UpdateRun::read_inventory()
{
    if (by_index())
        return 0;
    int rc = getAllZokFWUpComponents(&compCount_, &comps_);
    if (rc != 0) {
        compCount_ = 0;
        comps_ = nullptr;
        request(UPD_STATUS_ERR_NO_COMPONENTS);
        zokfw_log("getAllZokFWUpComponents returned %d\n", rc);
        return rc;
    }
    if (compCount_ == 0) {
        request(UPD_STATUS_ERR_NO_COMPONENTS);
        zokfw_log("No updateable components found\n");
        return -1;
    }
    return 0;
}

int UpdateRun::fetch(const char *url, const char *username, const char *password)
{
    if (by_index())
        zokfw_log("%s: Downloading file...\n", logic());
    request(UPD_STATUS_DOWNLOADING);
    int rc = get_file_by_url_helper(url, username, password, &localPath_, &removeAfterUse_, 1);
    if (rc == 0)
        return 0;
    if (by_index())
        save_status_by_indexes(indexCount_, indexes_, UPD_STATUS_ERR_DOWNLOAD);
    else
        save_status_by_fqdd("ALL", UPD_STATUS_ERR_DOWNLOAD);
    // A partial temporary copy is the fetcher's leftover: remove it.
    if (removeAfterUse_ != 0 && localPath_ != nullptr)
        ::unlink(localPath_);
    return rc;
}

int UpdateRun::recognise()
{
    if (by_index())
        zokfw_log("%s: Finding parser for file...\n", logic());
    request(UPD_STATUS_PREPARING);
    if (getParserAndParseHandle(&parserId_, &handle_, localPath_) == 0)
        return 0;
    // Nothing was prepared: only the package goes, by the remove rule.
    parserId_ = -1;
    handle_ = nullptr;
    request(UPD_STATUS_ERR_PACKAGE);
    cleanup_all(remove_file(), localPath_, -1, nullptr);
    return -1;
}

int UpdateRun::describe()
{
    if (by_index())
        zokfw_log("%s: Getting Pacakage Data...\n", logic());
    int rc = get_package_data(parserId_, handle_, nullptr, &recordCount_, &records_);
    if (rc == 0)
        return 0;
    recordCount_ = 0;
    records_ = nullptr;
    if (!by_index()) {
        QVLCLWRAPSubmitEvent("RED008", 0, 0);
        request(UPD_STATUS_ERR_PACKAGE);
        zokfw_log("get_package_data returned %d\n", rc);
        clean_up();
        return rc;
    }
    if (get_bogus_package_data(&recordCount_, &records_) != 0) {
        recordCount_ = 0;
        records_ = nullptr;
        request(UPD_STATUS_ERR_NO_COMPONENTS);
        clean_up();
        zokfw_log("%s: No components and couldn't allocate memory!\n", logic());
        return -1;
    }
    return 0;
}

int UpdateRun::check_power()
{
    if (flags_ & UPD_FLAG_OVERRIDE_POWER) {
        forceBladesOff_ = 1;
        if (by_index())
            zokfw_log("%s: Override flag is set! Will Force the blades off and skip blade power "
                      "check!\n",
                      logic());
        return 0;
    }
    int power = 0;
    if (by_index()) {
        power = check_component_power_requirements(recordCount_, records_, &forceBladesOff_);
    } else {
        for (uint32_t i = 0; i < recordCount_; ++i) {
            const PackageComponent *rec = records_[i];
            if (rec == nullptr || !(rec->flags & COMP_NEEDS_BLADES_OFF))
                continue;
            if (areAnyBladesOn() == 1)
                power = -1;
            else
                forceBladesOff_ = 1;
            break;
        }
    }
    if (power == -1) {
        request(UPD_STATUS_ERR_BLADES_ON);
        zokfw_log("%s: One of more components requires the blades to be off and one or more "
                  "blades are on!\n",
                  logic());
    } else if (power == -2) {
        request(UPD_STATUS_ERR_CHASSIS_OFF);
        zokfw_log("%s: One of more components requires the chassis to be on and the chassis is "
                  "off!\n",
                  logic());
    } else {
        return 0;
    }
    clean_up();
    return -1;
}

int UpdateRun::list_payloads()
{
    if (by_index())
        zokfw_log("%s: Getting Payload Data...\n", logic());
    if (get_payload_list(parserId_, handle_, &payloadCount_, &payloads_) != 0) {
        payloadCount_ = 0;
        payloads_ = nullptr;
        request(UPD_STATUS_ERR_PACKAGE);
        if (by_index())
            zokfw_log("%s: failed to get payload list\n", logic());
        else
            zokfw_log("failed to get payload list\n");
        clean_up();
        return -1;
    }
    if (!by_index())
        save_current_status(kAllIndex, "ALL", UPD_STATUS_IN_PROGRESS);
    return 0;
}

int UpdateRun::lock_power()
{
    if (lockPowerState(forceBladesOff_) == 0)
        return 0;
    request(UPD_STATUS_ERR_POWER_LOCK);
    zokfw_log("%s: lockPowerState fialed\n", logic());
    clean_up();
    return -1;
}

int UpdateRun::update_components()
{
    int rc = by_index() ? update_by_index() : update_all();
    unlockPowerState();
    clean_up();
    return rc;
}

bool UpdateRun::update_from_records(ZokFWUpComponent *comp, uint32_t index, uint32_t position)
{
    const char *fqdd = ZOKFW_REC_STR(comp, fqdd);
    const char *compId = ZOKFW_REC_STR(comp, comp);
    bool attempted = false;
    for (uint32_t r = 0; r < recordCount_; ++r) {
        const PackageComponent *rec = records_[r];
        if (rec == nullptr)
            continue;
        if (by_index())
            zokfw_log("Does %x || (%s == %s)?\n", rec->comp, text_or_null(compId),
                      text_or_null(ZOKFW_REC_STR(rec, comp)));
        if (zokfw_record_applies(head(), rec, comp) == 0)
            continue;
        if (by_index() && (rec->flags & COMP_FORCE_ONLY) && !(flags_ & UPD_FLAG_FORCE)) {
            zokfw_log("Asked to update a force only component. Skipping!\n");
            continue;
        }
        for (uint32_t f = 0; f < payloadCount_; ++f) {
            const char *payload = payloads_[f];
            attempted = true;
            if (by_index()) {
                save_current_status(index, fqdd, UPD_STATUS_IN_PROGRESS);
                save_status_by_fqdd(fqdd, UPD_STATUS_IN_PROGRESS);
                zokfw_log("%s: Calling update component with %s\n", logic(), text_or_null(payload));
            } else {
                save_status_by_fqdd(fqdd, UPD_STATUS_IN_PROGRESS);
            }
            history_.attempt(comp, ZOKFW_REC_STR(rec, rev));
            int urc = updateComponent(comp, payload);
            history_.tried(comp, ZOKFW_REC_STR(rec, rev), urc == 0);
            if (by_index())
                zokfw_log("%s: Back return code is %x\n", logic(), urc);
            if (urc == 0) {
                if (by_index() && current_status() == UPD_STATUS_ERR_FAILED)
                    save_current_status(index, fqdd, UPD_STATUS_ERR_PARTIAL);
                save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
                anyUpdated_ = true;
                // Updated: a record that names the component again (or any
                // later one that applies) would only send the same payloads
                // once more.
                return true;
            }
            if (by_index())
                record_failure(position, index, fqdd);
            else
                save_status_by_fqdd(fqdd, UPD_STATUS_ERR_FAILED);
        }
        zokfw_log("Update not performed\n");
    }
    if (attempted && !by_index())
        anyFailed_ = true;
    return false;
}

int UpdateRun::update_by_index()
{
    const bool blob = chassis_package();
    bool blobDone = false;
    // Positions whose component has its final status for this request.
    std::vector<bool> settled(indexCount_, false);
    for (uint32_t p = 0; p < indexCount_; ++p) {
        const uint32_t index = indexes_[p];
        bool repeated = false;
        for (uint32_t q = 0; q < p && !repeated; ++q)
            repeated = indexes_[q] == index;
        if (repeated) {
            // Asked for twice: updated (or not) once per request.
            settled[p] = true;
            continue;
        }
        ZokFWUpComponent *raw = nullptr;
        if (getZokFWUpComponentByIndex(index, &raw) != 0 || raw == nullptr) {
            save_current_status(index, "ALL", UPD_STATUS_ERR_NO_COMPONENT);
            zokfw_log("%s: failed to get component with index %x\n", logic(), index);
            return -1;
        }
        zokfw::UniqueMalloc<ZokFWUpComponent> comp(raw);
        const char *fqdd = ZOKFW_REC_STR(comp.get(), fqdd);

        if (!blob) {
            settled[p] = update_from_records(comp.get(), index, p);
            continue;
        }
        if (zokfw_record_applies(head(), head(), comp.get()) == 0) {
            zokfw_log("%s: A chassis package does not apply to %s\n", logic(), text_or_null(fqdd));
            zokfw_log("Update not performed\n");
            continue;
        }
        if (blobDone) {
            // The one request has updated it already.
            if (const PackageComponent *rec = blob_record(comp.get())) {
                history_.tried(comp.get(), ZOKFW_REC_STR(rec, rev), true);
                save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
                settled[p] = true;
            }
            continue;
        }
        save_current_status(index, fqdd, UPD_STATUS_IN_PROGRESS);
        save_status_by_fqdd(fqdd, UPD_STATUS_IN_PROGRESS);
        zokfw_log("%s: Calling updateBlob...\n", logic());
        // The components requested after this one are read again once the
        // blob has updated them: their versions now are the ones before.
        if (indexCount_ > p + 1)
            history_.versions_before();
        history_.attempt(comp.get(), ZOKFW_REC_STR(head(), rev));
        int brc = updateBlob(comp.get(), records_, recordCount_, flags_);
        history_.tried(comp.get(), ZOKFW_REC_STR(head(), rev), brc == 0);
        zokfw_log("%s: Back return code is %x\n", logic(), brc);
        settled[p] = true;
        if (brc == 0) {
            save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
            anyUpdated_ = true;
            blobDone = true;
            continue;
        }
        record_failure(p, index, fqdd);
        zokfw_log("Update not performed\n");
    }
    // A requested component that was never sent anything (nothing applied,
    // force-only, another kind of package) must not stay "preparing".
    for (uint32_t p = 0; p < indexCount_; ++p)
        if (!settled[p])
            save_status_by_indexes(1, &indexes_[p], UPD_STATUS_ERR_FAILED);
    return 0;
}

int UpdateRun::update_all()
{
    if (!chassis_package()) {
        for (uint32_t c = 0; c < compCount_; ++c)
            if (comps_[c] != nullptr)
                update_from_records(comps_[c], c, c);
        return 0;
    }
    // One blob request, to the first chassis component whose provider takes
    // it; the components it carries take its result. Nothing else of the
    // inventory is sent anything.
    std::vector<bool> failed(compCount_, false);
    for (uint32_t c = 0; c < compCount_ && !anyUpdated_; ++c) {
        ZokFWUpComponent *comp = comps_[c];
        if (comp == nullptr || zokfw_record_applies(head(), head(), comp) == 0)
            continue;
        const char *fqdd = ZOKFW_REC_STR(comp, fqdd);
        save_status_by_fqdd(fqdd, UPD_STATUS_IN_PROGRESS);
        history_.attempt(comp, ZOKFW_REC_STR(head(), rev));
        const int brc = updateBlob(comp, records_, recordCount_, flags_);
        history_.tried(comp, ZOKFW_REC_STR(head(), rev), brc == 0);
        if (brc == 0) {
            save_status_by_fqdd(fqdd, UPD_STATUS_COMPLETE);
            anyUpdated_ = true;
            break;
        }
        save_status_by_fqdd(fqdd, UPD_STATUS_ERR_FAILED);
        failed[c] = true;
        zokfw_log("Update not performed\n");
    }
    for (uint32_t c = 0; c < compCount_; ++c) {
        ZokFWUpComponent *comp = comps_[c];
        if (comp == nullptr)
            continue;
        const PackageComponent *carried = anyUpdated_ ? blob_record(comp) : nullptr;
        if (carried != nullptr) {
            history_.tried(comp, ZOKFW_REC_STR(carried, rev), true);
            save_status_by_fqdd(ZOKFW_REC_STR(comp, fqdd), UPD_STATUS_COMPLETE);
            failed[c] = false;
        }
        if (failed[c])
            anyFailed_ = true;
    }
    return 0;
}

int UpdateRun::finish()
{
    if (by_index()) {
        if (shared_block() != nullptr) {
            const uint32_t st = current_status();
            if (st == UPD_STATUS_ERR_PARTIAL || st == UPD_STATUS_ERR_FAILED) {
                // leave it
            } else if (st == UPD_STATUS_PREPARING) {
                request(UPD_STATUS_ERR_FAILED);
            } else {
                save_current_status(kAllIndex, "ALL", UPD_STATUS_COMPLETE);
            }
        }
    } else {
        // The request ends complete only when something was updated and
        // nothing that was tried failed.
        uint32_t final = UPD_STATUS_COMPLETE;
        if (!anyUpdated_)
            final = UPD_STATUS_ERR_FAILED;
        else if (anyFailed_)
            final = UPD_STATUS_ERR_PARTIAL;
        save_current_status(kAllIndex, "ALL", final);
    }
    zokfw::free_records(records_, recordCount_);
    records_ = nullptr;
    recordCount_ = 0;
    record_history(anyUpdated_ ? 0 : -1);
    releaseNamedSemaphore();
    holdsSemaphore_ = false;
    if (!anyUpdated_) {
        zokfw_log("Did not update any components %x\n", 0);
        return -1;
    }
    return 0;
}

int UpdateRun::execute(const char *url, const char *username, const char *password)
{
    set_power_action();
    lock_semaphore();
    history_.begin(by_index() ? "updateComponentsByIndex" : "updateAllComponents", mode_, flags_, url);
    int rc = read_inventory();
    if (rc == 0) {
        rc = fetch(url, username, password);
        if (rc == 0)
            history_.package(localPath_);
    }
    if (rc == 0)
        rc = recognise();
    if (rc == 0)
        rc = describe();
    if (rc == 0)
        rc = check_power();
    if (rc == 0)
        rc = list_payloads();
    if (rc == 0)
        rc = lock_power();
    if (rc == 0)
        rc = update_components();
    if (rc == 0)
        rc = finish();
    // The ways out before finish(): the semaphore is still held here.
    record_history(rc);
    return rc;
}

void UpdateRun::record_history(int result)
{
    history_.finish(result, current_status());
}

} // namespace upd
} // namespace zokfw
