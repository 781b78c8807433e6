/* The table of package-format parsers and its dispatch. */
#ifndef ZOKFW_FORMATS_H
#define ZOKFW_FORMATS_H

#include "common.h"
#include "records.h"

ZOKFW_BEGIN_DECLS

/* One row of the format table: the operations of one package format. A
 * handle comes from `parse` and goes back to `cleanup`; what the other
 * operations hand out is the caller's (free()). */
typedef struct FormatParser {
    const char *name;
    int (*is_valid)(const char *path);
    void *(*parse)(const char *path);
    int (*get_payload_dir)(void *handle, uint32_t *count, char ***paths);
    int (*get_package_data)(void *handle, char **version, uint32_t *count,
                            PackageComponent ***records);
    int (*cleanup)(void *handle);
} FormatParser;

/* The registered formats in the order they are tried (ZOK, then chassis
 * packages), ended by an all-NULL row. parser_count counts the rows with
 * that last one. */
ZOKFW_EXPORT extern const FormatParser parsers[];
ZOKFW_EXPORT extern const int parser_count;

/* The identifier (row) of the first format that claims the file, -1 for
 * none. The ZOK format checks the package signature here. */
ZOKFW_EXPORT int get_parser(const char *path);
/* Unpacks the package into its format's fixed scratch directory, emptied
 * first, and returns the handle (a path owned by the library: never free()
 * it, give it to cleanup()), or NULL. One package at a time on the machine:
 * never while an update or another parse runs. Preparing a ZOK package
 * briefly points the process's standard output at a capture file. */
ZOKFW_EXPORT void *parse(int parserId, const char *path);
/* The payload files: `*count` full paths in `*paths` (free each, then the
 * array). 0, or negative (unknown identifier -1); on failure a partial list
 * may be left: preset 0/NULL and free whatever is there. */
ZOKFW_EXPORT int get_payload_list(int parserId, void *handle, uint32_t *count, char ***paths);
/* The package description: `*count` records in `*records` (NULL slots
 * allowed; free each, then the array) and, when `version` is not NULL, the
 * package version (free()). 0, or negative (unknown identifier -1); on
 * failure a partial description may be left: preset and free as above. */
ZOKFW_EXPORT int get_package_data(int parserId, void *handle, char **version, uint32_t *count,
                                  PackageComponent ***records);
/* Removes what parse() unpacked; the handle is invalid afterwards. 0, or -1
 * for an unknown identifier or a NULL handle. */
ZOKFW_EXPORT int cleanup(int parserId, void *handle);

ZOKFW_END_DECLS

#endif
