/*
 * The update-provider plug-in interface: the request block, its operation
 * codes and the one entry point `update` that every provider exports.
 */
#ifndef ZOKFW_PROVIDER_H
#define ZOKFW_PROVIDER_H

#include "common.h"
#include "records.h"

ZOKFW_BEGIN_DECLS

#define PROVIDER_OP_INIT 0u
#define PROVIDER_OP_INVENTORY 2u
#define PROVIDER_OP_UPDATE_FILE 3u
#define PROVIDER_OP_PREPARE_FORK 4u
#define PROVIDER_OP_UPDATE_BLOB 5u
#define PROVIDER_OP_GET_STATUS 6u

#define PROVIDER_REQUEST_BASE_SIZE 408u
#define PROVIDER_BLOB_HEADER_SIZE 208u
#define PROVIDER_BLOB_ENTRY_SIZE 200u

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

/* The entry point a provider exports as `update`. Only the inventory
 * operation writes *answer (a malloc'd ProviderAnswer). 0 is success. */
typedef int (*ProviderUpdateFn)(ProviderRequest *request, ProviderAnswer **answer);

/* One loaded provider. */
typedef struct UpdateProvider {
    void *handle;
    ProviderUpdateFn update;
    struct UpdateProvider *next;
} UpdateProvider;

ZOKFW_EXPORT extern UpdateProvider *libs;
ZOKFW_EXPORT extern int gIsInited;

ZOKFW_EXPORT int init(void);
ZOKFW_EXPORT int conditionalInit(void);
ZOKFW_EXPORT int prepare_for_fork(void);
ZOKFW_EXPORT char *skip_whitespace(char *text);

/* Provider update operations. */
ZOKFW_EXPORT int updateComponent(ZokFWUpComponent *comp, const char *path);
ZOKFW_EXPORT int updateBlob(ZokFWUpComponent *comp, PackageComponent **records, uint32_t count,
                            uint32_t flags);
ZOKFW_EXPORT int updateGetStatus(ZokFWUpComponent *comp);

ZOKFW_END_DECLS

#endif
