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

/* Status values of the shared block. Bit 31 set = failure; complete or a
 * failure is final. */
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

/* Caller's flags of the update entry points: skip the power checks and force
 * the blades off; include force-only records (by index); delete the package
 * file afterwards, even a file:// one; factory mode's power action (by
 * index). */
#define UPD_FLAG_OVERRIDE_POWER 0x1u
#define UPD_FLAG_FORCE 0x2u
#define UPD_FLAG_DELETE_FILE 0x4u
#define UPD_FLAG_FACTORY_MODE 0x8u

/* Where the update work runs: in the caller's thread, in a detached worker
 * thread, in a forked back-end process (the entry point returns in both). */
#define BACKGROUND_INLINE 0u
#define BACKGROUND_THREAD 1u
#define BACKGROUND_FORK 2u

/* Size of the shared block, number of status slots, bytes of an FQDD field. */
#define ZOKFW_SHM_SIZE 2880u
#define ZOKFW_STATUS_SLOTS 10u
#define ZOKFW_FQDD_FIELD 256u

/* One per-component status slot; an all-zero name marks an unused slot. */
typedef struct StatusSlot {
    char fqdd[256];
    uint32_t status;
} StatusSlot;

/* The System V block shared by every process of the library. Native byte
 * order; the layout is an interface between processes. Read and written
 * without a lock: a reader may see a name or status being replaced, and an
 * FQDD that fills its field carries no NUL. Writing is the update runs' job. */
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
/* Attaches the block (creating it zero-filled, mode 0660 with the group of
 * [update_access]) and sets gSharedMem: 0, or -1 with gSharedMem NULL (also
 * for a block this user must not trust). */
ZOKFW_EXPORT int getZokFWUpSharedMem(void);
/* The slot of `fqdd` <- status (a new slot, round-robin, when it has none);
 * "ALL" empties every other slot. 0; -1 NULL or no block. */
ZOKFW_EXPORT int save_status_by_fqdd(const char *fqdd, uint32_t status);
/* The current step <- (index, name, status); nothing when this process has
 * not attached the block yet. */
ZOKFW_EXPORT void save_current_status(uint32_t index, const char *name, uint32_t status);
/* save_status_by_fqdd for the component at each inventory index (an
 * inventory query per index). 0; 1 some index had no component or slot;
 * -1 NULL indexes with count > 0. */
ZOKFW_EXPORT int save_status_by_indexes(uint32_t count, const uint32_t *indexes, uint32_t status);

/* Power lock and update semaphore. Front ends need only the probe. */
/* Takes the chassis power hold through the platform (blades forced off when
 * asked): the service's answer, 0 held. */
ZOKFW_EXPORT int lockPowerState(int forceBladesOff);
/* Releases the hold with the override power action of the block (normal
 * release when 0): the service's answer. */
ZOKFW_EXPORT int unlockPowerState(void);
/* Always 1: tells nothing. */
ZOKFW_EXPORT int isPowerStateLocked(void);
/* Probe: 0 when no update holds the semaphore (taken and given back at once,
 * nothing held afterwards), -1 when one does or it cannot be opened. A
 * holder that died is recovered from first. */
ZOKFW_EXPORT int getNamedSemaphoreAndTryLock(void);
/* Waits without a time limit until this process holds the update semaphore:
 * 0, or -1 when it cannot be opened or the wait fails. The hold belongs to
 * the process, not the thread. */
ZOKFW_EXPORT int getNamedSemaphoreAndLock(void);
/* Posts the semaphore whether or not this process holds it: call only once
 * after an own successful getNamedSemaphoreAndLock. 0; -1 never opened. */
ZOKFW_EXPORT int releaseNamedSemaphore(void);

/*
 * Applicability: fetches, recognises and unpacks the package named by `url`
 * and hands back its description: `*count` records in `*records` (NULL slots
 * allowed; free each, then the array). No lock, no status write; it unpacks
 * into a private directory, removed before it returns, so its files never
 * meet an update's or another query's (within one process a ZOK package
 * still takes turns with other ZOK preparations: see docs/api.md). With
 * `localUrl` non-NULL the local copy stays and its "file://" URL is handed
 * back (free()); when it differs from `url` it names a temporary copy that
 * the caller now owns, when it does not it is the caller's own file.
 * 0 success; -1 bad argument, unknown format or a package that does not
 * unpack; else the fetch's or the parser's negative code. On failure a
 * partial description may be left: preset 0/NULL and free what is there.
 */
ZOKFW_EXPORT int getComponentsSupportedBySource(const char *url, const char *username,
                                                const char *password, char **localUrl,
                                                uint32_t *count, PackageComponent ***records);

/*
 * Update entry points: by inventory index, or every component the package
 * applies to. One update at a time on the machine: by index refuses (-1)
 * when its probe finds one running, update-all waits for it. The arguments
 * are copied. Inline: the result of the update, 0 when at least one
 * component was updated, negative otherwise. Thread: 0 started, -1 not
 * started, positive a pthread_create error; the process must outlive the
 * detached worker. Fork: 0 in the parent (-1 not started), and the call
 * returns again in the child with the update's result: the caller must then
 * _exit() at once, without its atexit handlers or main loop, and the parent
 * reaps the child. Other modes: -1. Progress and outcome: the status queries;
 * a run has ended when the request status is final and the probe succeeds.
 */
ZOKFW_EXPORT int updateComponentsByIndex(uint32_t indexCount, const uint32_t *indexes,
                                         const char *url, const char *username,
                                         const char *password, uint32_t backgroundtype,
                                         uint32_t flags);
ZOKFW_EXPORT int updateAllComponents(const char *url, const char *username, const char *password,
                                     uint32_t backgroundtype, uint32_t flags);

/* Status queries and recovery. Lock-free; any thread or process, also while
 * an update runs. Each may first recover from a dead update (provider calls,
 * releasing the power hold). */
/* The current step: request-wide it is index 0xFFFFFFFF, FQDD "ALL". Either
 * pointer may be NULL, not both (-1). 0; -2 no block (0xFFFFFFFF and 0). */
ZOKFW_EXPORT int getUpdateStatus(uint32_t *index, uint32_t *status);
/* Writes the fields whose pointers are not NULL: 0; -1 all NULL; -2 no block. */
ZOKFW_EXPORT int setUpdateStatus(const uint32_t *index, const uint32_t *status,
                                 const uint32_t *overridePower);
/* The slot of this FQDD, else the "ALL" slot: 0; 1 neither (*status 0); -1
 * NULL argument; -2 no block. */
ZOKFW_EXPORT int getLastStatusByFQDD(const char *fqdd, uint32_t *status);
/* Asks the component's provider now: -1 NULL or empty FQDD, no such
 * component; else 0, with *status set when the answer is idle, in progress,
 * complete or failed and left as it was for any other answer: preset it. */
ZOKFW_EXPORT int getActiveStatusByFQDD(const char *fqdd, uint32_t *status);

/* Recovery after the update back end died: asks the providers how their
 * updates stand and, when none is running, unlocks chassis power and removes
 * leftover temporary package files. An update that died without giving the
 * update semaphore back (killed outright, crashed) is found by its lost
 * liveness lock, here, in the status queries and in the semaphore probe and
 * wait, recovered the same way, and the semaphore is posted once. */
ZOKFW_EXPORT void handleBackendKilled(void);
/* Removes every /fwupd/zok_* file, a running update's copy included: only
 * when no update runs. */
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

/*
 * Pre-flight queries: what would stop an update now, read without taking
 * the update semaphore, writing the status block or calling a provider.
 */

/* Power of one blade slot (zokfw_power_state): off; on (powered, or its
 * health says it is on or starting); no blade reported in the slot; the
 * platform's answer failed (the update's blade check passes over such a
 * slot, as if it were off). */
#define ZOKFW_BLADE_OFF 0
#define ZOKFW_BLADE_ON 1
#define ZOKFW_BLADE_EMPTY 2
#define ZOKFW_BLADE_UNKNOWN 3

/*
 * The chassis power and the blade slots now, by the rule of the update's
 * power checks (COMP_NEEDS_CHASSIS_ON, COMP_NEEDS_BLADES_OFF): *chassisOn 1
 * when the chassis is on, 0 off; *slots the number of blade slots; the
 * state of slot N (from 1) in blades[N - 1], ZOKFW_BLADE_*, for the first
 * `capacity` slots (blades may be NULL when capacity is 0). Asks the
 * platform afresh at every call; its failures are logged. 0; -1 NULL
 * argument. Any thread, any time; no initialisation needed.
 */
ZOKFW_EXPORT int zokfw_power_state(int32_t *chassisOn, uint32_t *slots, uint8_t *blades,
                                   uint32_t capacity);

/* Who holds the update semaphore (zokfw_update_holder). */
#define ZOKFW_HOLDER_NONE 0
#define ZOKFW_HOLDER_RUNNING 1
#define ZOKFW_HOLDER_DEAD 2

/*
 * Whether an update runs now: ZOKFW_HOLDER_NONE; ZOKFW_HOLDER_RUNNING with
 * the holder's process id in *pid and the time it took the semaphore
 * (seconds since the epoch) in *since, both 0 when it has not yet left its
 * mark; ZOKFW_HOLDER_DEAD when the holder died without giving the
 * semaphore back (pid and time of the dead holder): the next update,
 * semaphore probe or status query recovers it. -1 when the semaphore
 * cannot be opened. Either pointer may be NULL. Recovers nothing and holds
 * nothing afterwards; any thread, any time.
 */
ZOKFW_EXPORT int zokfw_update_holder(int32_t *pid, int64_t *since);

/*
 * Whether a package file (a local path) fits where an update would unpack
 * it: *needed the unpacked size the archive declares for the members the
 * update unpacks (a ZOK package: package.xml and payload*; a chassis
 * package: every member), *available the space free for this user in the
 * scratch directory the update would use (a ZOK package: the first of /tmp,
 * /fwupd, /var/nand_share with room, as the update falls back; a chassis
 * package: /fwupd), and, when `directory` is not NULL, that directory's
 * fixed path (static text). 1 it fits, 0 it does not (the directory is
 * then the first one tried), -1 NULL argument, not a zip archive, or the
 * space cannot be measured (logged). Reads only; any thread.
 */
ZOKFW_EXPORT int zokfw_package_room(const char *path, uint64_t *needed, uint64_t *available,
                                    const char **directory);

/*
 * The pre-flight report on a package: everything that would stop an update
 * of it now, with a verdict per inventory component and one for the whole,
 * found without taking the update semaphore, writing the status block or
 * calling a provider's update. `url`, `user` and `password` as for
 * getComponentsSupportedBySource (user and password may be NULL); `flags`
 * the update flags it is judged for: UPD_FLAG_FORCE lets force-only
 * components go, UPD_FLAG_OVERRIDE_POWER skips the power checks (others are
 * ignored). The package is fetched into a temporary copy that is removed
 * again, and unpacked into a private directory.
 *
 * Returns a malloc'd JSON object the caller frees, NULL only when memory
 * runs out:
 *   verdict "go" | "no-go"; reasons [text] (the overall no-go reasons, each
 *   starting with its class: "update:", "signature:", "space:", "power:",
 *   "components:"); notes [text];
 *   package {recognised, format "zok" | "chassis" | null, version,
 *     signature {state "valid" | "unsigned" | "untrusted" | "revoked" |
 *     "refused" | "unknown", fingerprint (of the key that signed it, valid
 *     or revoked; 64 hex digits) | null, detail, code (ZOKFW_SIGNATURE_* of
 *     zokfw_package_signature) | null}};
 *   update_running {state "none" | "running" | "dead" | "unknown", pid,
 *     since (ISO 8601 UTC)};
 *   power {chassis_on, blades [{slot, state "off" | "on" | "empty" |
 *     "unknown"}], needs_blades_off, needs_chassis_on, override};
 *   space {directory (resolved path), needed, available, fits} (nulls when
 *     not measured); providers (loaded providers);
 *   components [{index, fqdd, name, applies, installed_version,
 *     package_version, policy "newer" | "older" | "same" | "unknown" |
 *     "force-only" (null when it does not apply), force_only, provider,
 *     verdict, reasons}];
 *   not_installed [component ID or name of records nothing installed takes];
 *   error null, or {stage "request" | "inventory" | "fetch" | "package", rc,
 *     cause} when no verdict could be given: rc is the failing call's code
 *     (getAllZokFWUpComponents, get_file_by_url, getComponentsSupportedBySource)
 *     and cause its zokfw_last_failure(). A package that no format takes is
 *     not an error but a "signature:" reason, its state telling why where
 *     the signature check can (unsigned, untrusted, revoked, else
 *     refused); no room to store or unpack it is the reason "space: ...".
 * The update holder is read before the library initialises: a holder that
 * died shows as "dead" only when this is the process's first call. Any
 * thread; like the applicability query it takes turns with other fetches
 * and parses as section 2 of docs/api.md says.
 */
ZOKFW_EXPORT char *zokfw_preflight(const char *url, const char *user, const char *password,
                                   uint32_t flags);

ZOKFW_END_DECLS

#endif
