/* The null format: any existing file is its own single payload. The ROM
 * parsers reuse its parse, payload and cleanup operations. */
#ifndef ZOKFW_FORMATS_NULL_H
#define ZOKFW_FORMATS_NULL_H

#include "zokfw/common.h"
#include "zokfw/records.h"

ZOKFW_BEGIN_DECLS

ZOKFW_EXPORT int null_is_valid(const char *path);
/* Heap copy of the path (release with null_cleanup), NULL when out of memory. */
ZOKFW_EXPORT void *null_parse(const char *path);
/* One payload: a copy of the handle. 0; -1 for a NULL argument; -2 when out
 * of memory (the count still reads 1). */
ZOKFW_EXPORT int null_get_payload_dir(void *handle, uint32_t *count, char ***paths);
/* The format carries no description: always -3. */
ZOKFW_EXPORT int null_get_package_data(void *handle, char **version, uint32_t *count,
                                       PackageComponent ***comps);
ZOKFW_EXPORT int null_cleanup(void *handle);

ZOKFW_END_DECLS

#endif
