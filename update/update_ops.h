/*
 * Internal operations of the update orchestration, exported under their own
 * names for the tools and tests, plus the few helpers the update sources
 * share (hidden).
 */
#ifndef ZOKFW_UPDATE_UPDATE_OPS_H
#define ZOKFW_UPDATE_UPDATE_OPS_H

#include "zokfw/common.h"
#include "zokfw/records.h"
#include "zokfw/update.h"

ZOKFW_BEGIN_DECLS

/* Heap record handed to the by-index worker thread; every pointer is its own
 * heap copy, released by the thread. */
typedef struct UpdateByIndexParams {
    uint32_t indexCount;
    uint32_t *indexes;
    char *url;
    char *username;
    char *password;
    uint32_t backgroundtype;
    uint32_t flags;
} UpdateByIndexParams;

/* Heap record handed to the update-all worker thread. */
typedef struct UpdateAllParams {
    char *url;
    char *username;
    char *password;
    uint32_t backgroundtype;
    uint32_t flags;
} UpdateAllParams;

/* Small helpers of the update logic. */
ZOKFW_EXPORT int chassisIsOff(void);
ZOKFW_EXPORT int cleanup_all(int removeFile, const char *path, int parserId, void *handle);
ZOKFW_EXPORT int get_bogus_package_data(uint32_t *count, PackageComponent ***records);

/* Package intake. */
ZOKFW_EXPORT int get_file_by_url_helper(const char *url, const char *username,
                                        const char *password, char **localPath,
                                        int *removeAfterUse, int recordFailure);
ZOKFW_EXPORT int getParserAndParseHandle(int *parserId, void **handle, const char *path);

/* Power requirement checks. */
ZOKFW_EXPORT int areAnyBladesOn(void);
ZOKFW_EXPORT int check_component_power_requirements(uint32_t count, PackageComponent **records,
                                                    int *forceBladesOff);

/* Update by index. */
ZOKFW_EXPORT UpdateByIndexParams *populate_updateComponentsByIndex_params(
    uint32_t indexCount, const uint32_t *indexes, const char *url, const char *username,
    const char *password, uint32_t flags);
ZOKFW_EXPORT void *updateComponentsByIndex_thread(void *params);
ZOKFW_EXPORT int updateComponentsByIndex_logic(uint32_t indexCount, const uint32_t *indexes,
                                               const char *url, const char *username,
                                               const char *password, uint32_t backgroundtype,
                                               uint32_t flags);

/* Update all. */
ZOKFW_EXPORT UpdateAllParams *populate_updateAllComponents_params(const char *url,
                                                                  const char *username,
                                                                  const char *password,
                                                                  uint32_t flags);
ZOKFW_EXPORT void *updateAllComponents_thread(void *params);
ZOKFW_EXPORT int updateAllComponents_logic(const char *url, const char *username,
                                           const char *password, uint32_t backgroundtype,
                                           uint32_t flags);

/* Handler of the forked back end for SIGINT, SIGHUP and SIGTERM. */
ZOKFW_EXPORT void signal_handler(int signum);

ZOKFW_END_DECLS

#ifdef __cplusplus
#include <cstddef>

namespace zokfw {
namespace upd {

/*
 * The shared block is written by other threads and processes while we read
 * it, without a lock by design. Every access goes through these relaxed
 * atomic helpers so that a torn name is the worst a reader sees (and
 * ThreadSanitizer agrees that this is not undefined behaviour).
 */
inline uint32_t load32(const uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
inline void store32(uint32_t *p, uint32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
/* strncpy into a field of `field` bytes: at most `field` bytes of text, the
 * rest NUL-filled (no terminator when the text fills the field). */
inline void store_text(char *dst, size_t field, const char *src)
{
    size_t i = 0;
    for (; src != nullptr && i < field && src[i] != '\0'; ++i)
        __atomic_store_n(&dst[i], src[i], __ATOMIC_RELAXED);
    for (; i < field; ++i)
        __atomic_store_n(&dst[i], '\0', __ATOMIC_RELAXED);
}
/* strncmp(field, s, field) == 0, read byte by byte. */
inline bool text_equals(const char *field, size_t n, const char *s)
{
    for (size_t i = 0; i < n; ++i) {
        char c = __atomic_load_n(&field[i], __ATOMIC_RELAXED);
        if (c != s[i])
            return false;
        if (c == '\0')
            return true;
    }
    return true;
}
/* The process's attachment, read without a data race. */
inline ZokFWUpSharedMem *shared_block()
{
    return __atomic_load_n(&gSharedMem, __ATOMIC_ACQUIRE);
}

/* Power actions of chassis_exit_firmware_update: the normal one, and the
 * factory line's (UPD_FLAG_FACTORY_MODE). */
constexpr uint32_t kDefaultPowerAction = 3;
constexpr uint32_t kFactoryPowerAction = 4;

/* Whether a status value is one the library writes. */
bool known_status(uint32_t status);
/* A status read from the block, where any process of the group may have
 * written it: an unknown value becomes UPD_STATUS_NONE, with a log line
 * naming `who`. */
uint32_t checked_status(uint32_t status, const char *who);

/* A forked back end starts without the hold of the process it came from
 * (a worker thread there may hold the semaphore). */
void forget_semaphore_hold();

/* Posts the update semaphore only when this process holds it. Async-signal
 * safe: used by the SIGTERM handler of the back end. */
void release_semaphore_if_held();

/* When the update semaphore is taken by a holder that died without giving
 * it back (SIGKILL, a crash), recovers as after a SIGTERM of the back end
 * (handleBackendKilled) and posts the semaphore once; true when it did.
 * Cheap when the semaphore is free. */
bool recover_dead_update_holder();

/* What the entry lines print instead of a password. */
inline const char *masked_password(const char *password)
{
    return password ? "********" : "(null)";
}

inline const char *text_or_null(const char *s)
{
    return s ? s : "(null)";
}

/* Releases a payload list. Package descriptions are released with
 * zokfw::free_records (core/record.h). */
void free_paths(uint32_t count, char **paths);

/*
 * Installs signal_handler in a freshly forked back end. Everything the
 * handler needs (the log path) is prepared here, outside signal context.
 */
void install_backend_signal_handlers();
void restore_default_sigterm();

} // namespace upd
} // namespace zokfw
#endif

#endif
