/*
 * The update-provider plug-in interface: the request block, its operation
 * codes and the one entry point `update` that every provider exports.
 */
#ifndef ZOKFW_PROVIDER_H
#define ZOKFW_PROVIDER_H

#include "common.h"
#include "records.h"

ZOKFW_BEGIN_DECLS

/* Operation codes of the request block (`op`). */
#define PROVIDER_OP_INIT 0u
#define PROVIDER_OP_INVENTORY 2u
#define PROVIDER_OP_UPDATE_FILE 3u
#define PROVIDER_OP_PREPARE_FORK 4u
#define PROVIDER_OP_UPDATE_BLOB 5u
#define PROVIDER_OP_GET_STATUS 6u

/* Sizes in bytes: the base request, the blob request without its entries,
 * one blob entry. */
#define PROVIDER_REQUEST_BASE_SIZE 408u
#define PROVIDER_BLOB_HEADER_SIZE 208u
#define PROVIDER_BLOB_ENTRY_SIZE 200u

/* Blob entry flags: the caller forced the update; the package record
 * carried COMP_BLOB_MARK. */
#define BLOB_ENTRY_FORCED 0x1u
#define BLOB_ENTRY_MARK 0x80000000u

/* One component of a blob update. Text fields are NUL-padded. */
typedef struct BlobEntry {
    char name[64];
    char file[64];
    uint32_t id;
    char version[64];
    uint32_t flags;
} BlobEntry;

/* Body of the blob operation: room for one entry in the base request; longer
 * requests carry `count` entries and say so in `size`. */
typedef struct BlobBody {
    char dir[128];
    char version[64];
    uint32_t count;
    BlobEntry entries[1];
} BlobBody;

/* The request block of every provider call, built and released by the
 * library; `size` is the length of the whole block. */
typedef struct ProviderRequest {
    uint32_t size;
    uint32_t op;
    uint32_t oid;
    union {
        /* Operation 3: the payload path, NUL-terminated; the request is
         * 408 + strlen(path) bytes long, so the path may run past 396. */
        char path[396];
        BlobBody blob;
    } body;
} ProviderRequest;

ZOKFW_STATIC_ASSERT(sizeof(BlobEntry) == 200, "blob entry is 200 bytes");
ZOKFW_STATIC_ASSERT(offsetof(BlobEntry, file) == 64, "entry file");
ZOKFW_STATIC_ASSERT(offsetof(BlobEntry, id) == 128, "entry id");
ZOKFW_STATIC_ASSERT(offsetof(BlobEntry, version) == 132, "entry version");
ZOKFW_STATIC_ASSERT(offsetof(BlobEntry, flags) == 196, "entry flags");
ZOKFW_STATIC_ASSERT(sizeof(ProviderRequest) == 408, "request base size");
ZOKFW_STATIC_ASSERT(offsetof(ProviderRequest, op) == 4, "op");
ZOKFW_STATIC_ASSERT(offsetof(ProviderRequest, oid) == 8, "oid");
ZOKFW_STATIC_ASSERT(offsetof(ProviderRequest, body) == 12, "body");
ZOKFW_STATIC_ASSERT(offsetof(ProviderRequest, body.blob.version) == 140, "blob version");
ZOKFW_STATIC_ASSERT(offsetof(ProviderRequest, body.blob.count) == 204, "blob count");
ZOKFW_STATIC_ASSERT(offsetof(ProviderRequest, body.blob.entries) == 208, "blob entries");

/*
 * The entry point a provider exports as `update`. Only the inventory
 * operation writes *answer (a malloc'd ProviderAnswer that the library
 * frees). 0 is success. For the update and status operations a provider
 * answers non-zero for an oid it does not own: the request then goes on to
 * the later providers. The status operation answers 0 idle, 1 in progress,
 * 2 complete, 3 failed. The library calls it from whatever thread calls the
 * library, possibly from several at once, and again after a fork in the
 * update back end (operation 4 is the notice before that fork).
 */
typedef int (*ProviderUpdateFn)(ProviderRequest *request, ProviderAnswer **answer);

/* One loaded provider. */
typedef struct UpdateProvider {
    void *handle;
    ProviderUpdateFn update;
    struct UpdateProvider *next;
} UpdateProvider;

/* The loaded providers in configuration order, and whether this process is
 * initialised. Set by init()/conditionalInit() without a lock; read-only for
 * everyone else. Never released. */
ZOKFW_EXPORT extern UpdateProvider *libs;
ZOKFW_EXPORT extern int gIsInited;

/* Reads /etc/zokfwup.ini and loads every provider it names, skipping (and
 * logging) one that does not load or refuses initialisation. 0 read (even
 * when no provider loaded), -1 no file, no [update_providers] section or out
 * of memory. Loads everything again at each call: use conditionalInit. */
ZOKFW_EXPORT int init(void);
/* init() once per process, then the dead-update recovery (handleBackendKilled).
 * 0 initialised now or before; else init's code, retried at the next call.
 * Not thread-safe: make the first call before the front end starts threads. */
ZOKFW_EXPORT int conditionalInit(void);
/* Sends every provider the notice before a fork. -1 when none is loaded,
 * else the last provider's answer. The fork mode of the updates sends it. */
ZOKFW_EXPORT int prepare_for_fork(void);
/* The first character of `text` that is not a space, tab, CR or LF. */
ZOKFW_EXPORT char *skip_whitespace(char *text);

/* Provider update operations: one request to the provider of `comp`
 * (comp->libIndex), none of the update run's lock, status or power checks. */
/* Operation 3 with the payload path. 0 a provider accepted (the component's
 * own or, when it refused, a later one); -1 NULL argument, no provider
 * loaded, out of memory, or refused by all. */
ZOKFW_EXPORT int updateComponent(ZokFWUpComponent *comp, const char *path);
/* Operation 5 for a chassis package: records[0] is the package's head record,
 * records[1..count-1] become the entries (force-only ones only with
 * UPD_FLAG_FORCE in flags). 0 accepted, or no entry to send; -1 otherwise. */
ZOKFW_EXPORT int updateBlob(ZokFWUpComponent *comp, PackageComponent **records, uint32_t count,
                            uint32_t flags);
/* Operation 6: the provider's answer as it is (see ProviderUpdateFn); -1 also
 * for a NULL argument, no provider loaded or none at comp->libIndex. */
ZOKFW_EXPORT int updateGetStatus(ZokFWUpComponent *comp);

ZOKFW_END_DECLS

#endif
