/*
 * Update orchestration: the shared status block that every process reads,
 * the update semaphore and power lock, the update entry points and the
 * status queries.
 */
#ifndef ZOKFW_UPDATE_H
#define ZOKFW_UPDATE_H

#include "common.h"
#include "records.h"

#include <semaphore.h>

ZOKFW_BEGIN_DECLS

/* Status values. Bit 31 set = failure. */
#define UPD_STATUS_NONE 0x0u
#define UPD_STATUS_DOWNLOADING 0x1u
#define UPD_STATUS_PREPARING 0x2u
#define UPD_STATUS_IN_PROGRESS 0x3u
#define UPD_STATUS_COMPLETE 0x4u
#define UPD_STATUS_ERR_DOWNLOAD 0x80000001u
#define UPD_STATUS_ERR_PACKAGE 0x80000002u
#define UPD_STATUS_ERR_FAILED 0x80000003u
#define UPD_STATUS_ERR_POWER_LOCK 0x8000000Cu
#define UPD_STATUS_ERR_PARTIAL 0x8000000Du
#define UPD_STATUS_ERR_NO_COMPONENT 0x8000000Eu
#define UPD_STATUS_ERR_NO_COMPONENTS 0x8000000Fu
#define UPD_STATUS_ERR_BLADES_ON 0x80000010u
#define UPD_STATUS_ERR_CHASSIS_OFF 0x80000011u

/* Caller's flags of the update entry points. */
#define UPD_FLAG_OVERRIDE_POWER 0x1u
#define UPD_FLAG_FORCE 0x2u
#define UPD_FLAG_DELETE_FILE 0x4u
#define UPD_FLAG_FACTORY_MODE 0x8u

/* Where the update work runs. */
#define BACKGROUND_INLINE 0u
#define BACKGROUND_THREAD 1u
#define BACKGROUND_FORK 2u

#define ZOKFW_SHM_SIZE 2880u
#define ZOKFW_STATUS_SLOTS 10u
#define ZOKFW_FQDD_FIELD 256u

/* One per-component status slot; an all-zero name marks an unused slot. */
typedef struct StatusSlot {
    char fqdd[256];
    uint32_t status;
} StatusSlot;

/* The System V block shared by every process of the library. Native byte
 * order; the layout is an interface between processes. */
typedef struct ZokFWUpSharedMem {
    uint32_t currentIndex;
    uint32_t currentStatus;
    char currentFqdd[256];
    uint32_t overridePowerFlag;
    uint32_t powerLocked;
    uint32_t backendKilled;
    uint32_t nextSlot;
    StatusSlot slots[10];
} ZokFWUpSharedMem;

ZOKFW_STATIC_ASSERT(sizeof(StatusSlot) == 260, "status slot is 260 bytes");
ZOKFW_STATIC_ASSERT(offsetof(StatusSlot, fqdd) == 0, "slot fqdd");
ZOKFW_STATIC_ASSERT(offsetof(StatusSlot, status) == 256, "slot status");
ZOKFW_STATIC_ASSERT(sizeof(ZokFWUpSharedMem) == 2880, "shared block is 2880 bytes");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, currentIndex) == 0, "currentIndex");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, currentStatus) == 4, "currentStatus");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, currentFqdd) == 8, "currentFqdd");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, overridePowerFlag) == 264, "overridePowerFlag");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, powerLocked) == 268, "powerLocked");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, backendKilled) == 272, "backendKilled");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, nextSlot) == 276, "nextSlot");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpSharedMem, slots) == 280, "slots");

/* Where this process attached the block (NULL when it could not), and the
 * update semaphore (NULL until opened). Process-wide, never released. */
ZOKFW_EXPORT extern ZokFWUpSharedMem *gSharedMem;
ZOKFW_EXPORT extern sem_t *gNamedSemaphore;

/* Shared block and its writers. */
ZOKFW_EXPORT int getZokFWUpSharedMem(void);
ZOKFW_EXPORT int save_status_by_fqdd(const char *fqdd, uint32_t status);
ZOKFW_EXPORT void save_current_status(uint32_t index, const char *name, uint32_t status);
ZOKFW_EXPORT int save_status_by_indexes(uint32_t count, const uint32_t *indexes, uint32_t status);

/* Power lock and update semaphore. */
ZOKFW_EXPORT int lockPowerState(int forceBladesOff);
ZOKFW_EXPORT int unlockPowerState(void);
ZOKFW_EXPORT int isPowerStateLocked(void);
ZOKFW_EXPORT int getNamedSemaphoreAndTryLock(void);
ZOKFW_EXPORT int getNamedSemaphoreAndLock(void);
ZOKFW_EXPORT int releaseNamedSemaphore(void);

/* Applicability: fetches and prepares the package named by `url` and returns
 * its description (array and records released by the caller with free()).
 * With `localUrl` non-NULL the prepared local copy stays and its "file://"
 * URL is handed back (free()). */
ZOKFW_EXPORT int getComponentsSupportedBySource(const char *url, const char *username,
                                                const char *password, char **localUrl,
                                                uint32_t *count, PackageComponent ***records);

/* Update entry points. */
ZOKFW_EXPORT int updateComponentsByIndex(uint32_t indexCount, const uint32_t *indexes,
                                         const char *url, const char *username,
                                         const char *password, uint32_t backgroundtype,
                                         uint32_t flags);
ZOKFW_EXPORT int updateAllComponents(const char *url, const char *username, const char *password,
                                     uint32_t backgroundtype, uint32_t flags);

/* Status queries and recovery. */
ZOKFW_EXPORT int getUpdateStatus(uint32_t *index, uint32_t *status);
ZOKFW_EXPORT int setUpdateStatus(const uint32_t *index, const uint32_t *status,
                                 const uint32_t *overridePower);
ZOKFW_EXPORT int getLastStatusByFQDD(const char *fqdd, uint32_t *status);
ZOKFW_EXPORT int getActiveStatusByFQDD(const char *fqdd, uint32_t *status);

/* Recovery after the update back end died: asks the providers how their
 * updates stand and, when none is running, unlocks chassis power and removes
 * leftover temporary package files. An update that died without giving the
 * update semaphore back (killed outright, crashed) is found by its lost
 * liveness lock, here, in the status queries and in the semaphore probe and
 * wait, recovered the same way, and the semaphore is posted once. */
ZOKFW_EXPORT void handleBackendKilled(void);
ZOKFW_EXPORT void forceCleanup(void);

/*
 * Applicability: whether package record `rec` applies to inventory component
 * `comp`, by the rule both update entry points use. `head` is the first
 * record of the same package description (it tells a chassis package, whose
 * first record has type COMP_TYPE_CHASSIS, from a device package; NULL for a
 * description whose first slot is empty); `rec` may be `head` itself.
 *   - Chassis package: applies only to components of type COMP_TYPE_CHASSIS;
 *     the head record (the package as a whole, sent in one blob request) to
 *     every one of them, a later record to the component of the same name.
 *   - Any other package: a record without a componentID applies to every
 *     component, one with a componentID to the components with the same one.
 * Force-only records are not filtered here: whether they are updated depends
 * on the caller's UPD_FLAG_FORCE. Returns 1 applies, 0 does not (also when
 * `rec` or `comp` is NULL). Reads only its arguments: no allocation, no
 * lock, callable from any thread at any time, initialised or not.
 */
ZOKFW_EXPORT int zokfw_record_applies(const PackageComponent *head, const PackageComponent *rec,
                                      const ZokFWUpComponent *comp);

ZOKFW_END_DECLS

#endif
