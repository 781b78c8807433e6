/*
 * The component record, a provider's inventory answer, the payload list and
 * the log. These byte layouts cross the boundary to providers and callers:
 * every field is fixed-width and every offset is checked below.
 */
#ifndef ZOKFW_RECORDS_H
#define ZOKFW_RECORDS_H

#include "common.h"

ZOKFW_BEGIN_DECLS

/* Component type codes (`type`); COMP_TYPE_CHASSIS marks the records of a
 * chassis package, whose first record stands for the whole package. */
#define COMP_TYPE_KOLV_ROM 6
#define COMP_TYPE_ENCL_ROM 7
#define COMP_TYPE_HDD_ROM 8
#define COMP_TYPE_CHASSIS 9

/* Component flag bits (`flags`): the update needs the blades off; the blob
 * entry carries the mark; updated only when forced; the update needs the
 * chassis on. */
#define COMP_NEEDS_BLADES_OFF 0x1u
#define COMP_BLOB_MARK 0x2u
#define COMP_FORCE_ONLY 0x4u
#define COMP_NEEDS_CHASSIS_ON 0x8u

/* Bytes before the first string of a record. */
#define ZOKFW_RECORD_HEADER_SIZE 48u

/*
 * One self-contained heap block: this header, then the strings that are
 * present, packed in the order rev, comp, name, fqdd. String fields are
 * offsets from the first byte of the record; 0 means absent. Release the
 * whole record with free().
 */
typedef struct ZokFWUpComponent {
    uint32_t index;
    uint8_t updateable;
    uint8_t type;
    uint8_t libIndex;
    uint8_t pad0;
    uint32_t oid;
    uint32_t pad1;
    uint64_t pciid;
    uint32_t flags;
    uint32_t rev;
    uint32_t comp;
    uint32_t name;
    uint32_t fqdd;
    uint32_t pad2;
} ZokFWUpComponent;

/* The same layout in the package role: a record of a package description.
 * Which components it applies to: zokfw_record_applies (zokfw/update.h). */
typedef ZokFWUpComponent PackageComponent;

/* String of a record, or NULL when the offset is 0. */
#define ZOKFW_REC_STR(rec, field) \
    ((rec)->field ? (const char *)(rec) + (rec)->field : (const char *)0)

/* One component of a provider's inventory answer. `next` counts from the
 * first component of the answer; the string offsets from this component. */
typedef struct ProviderComponent {
    uint32_t next;
    uint8_t updateable;
    uint8_t type;
    uint8_t reserved0;
    uint8_t reserved1;
    uint32_t oid;
    uint32_t pad1;
    uint64_t pciid;
    uint32_t flags;
    uint32_t rev;
    uint32_t comp;
    uint32_t name;
    uint32_t fqdd;
    uint32_t pad2;
} ProviderComponent;

/* A provider's answer to the inventory operation: one malloc'd block that the
 * library releases with free(). */
typedef struct ProviderAnswer {
    uint32_t word0;
    uint32_t word1;
    uint32_t count;
    uint32_t word3;
    ProviderComponent first[];
} ProviderAnswer;

/* The payload list a parser fills: `count` full paths, array and strings each
 * their own heap block (free each path, then the array). */
typedef struct PayloadList {
    uint32_t count;
    char **paths;
} PayloadList;

ZOKFW_STATIC_ASSERT(sizeof(ZokFWUpComponent) == 48, "record header is 48 bytes");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, index) == 0, "index");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, updateable) == 4, "updateable");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, type) == 5, "type");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, libIndex) == 6, "libIndex");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, oid) == 8, "oid");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, pciid) == 16, "pciid");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, flags) == 24, "flags");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, rev) == 28, "rev");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, comp) == 32, "comp");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, name) == 36, "name");
ZOKFW_STATIC_ASSERT(offsetof(ZokFWUpComponent, fqdd) == 40, "fqdd");
ZOKFW_STATIC_ASSERT(sizeof(ProviderComponent) == 48, "provider component header is 48 bytes");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, next) == 0, "next");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, updateable) == 4, "p.updateable");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, type) == 5, "p.type");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, oid) == 8, "p.oid");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, pciid) == 16, "p.pciid");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, flags) == 24, "p.flags");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, rev) == 28, "p.rev");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, comp) == 32, "p.comp");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, name) == 36, "p.name");
ZOKFW_STATIC_ASSERT(offsetof(ProviderComponent, fqdd) == 40, "p.fqdd");
ZOKFW_STATIC_ASSERT(offsetof(ProviderAnswer, count) == 8, "answer count");
ZOKFW_STATIC_ASSERT(offsetof(ProviderAnswer, first) == 16, "answer first component");

/* The log size above which the log is emptied before the next write. */
#define LOG_SIZE_LIMIT 102400

/* Appends one formatted message to the library's log (/tmp/zokfwup.log, below
 * ZOKFW_ROOT when set) in a single write, so that lines of concurrent writers
 * never interleave. 0 written (or nothing to format), -1 when the log could
 * not be opened. The texts of the library's own lines are an interface that
 * other tools of the controller match on. */
ZOKFW_EXPORT int zokfw_log(const char *fmt, ...) ZOKFW_PRINTF(1, 2);

ZOKFW_END_DECLS

#endif
