/* HDD firmware images: a 64-byte header and a table of drive descriptors
 * with blank-padded text fields. */
#ifndef ZOKFW_FORMATS_HDD_ROM_H
#define ZOKFW_FORMATS_HDD_ROM_H

#include "zokfw/common.h"
#include "zokfw/records.h"

ZOKFW_BEGIN_DECLS

ZOKFW_EXPORT int hdd_rom_is_valid(const char *path);
ZOKFW_EXPORT void *hdd_rom_parse(const char *path);
ZOKFW_EXPORT int hdd_rom_get_payload_dir(void *handle, uint32_t *count, char ***paths);
ZOKFW_EXPORT int hdd_rom_get_package_data(void *handle, char **version, uint32_t *count,
                                          PackageComponent ***comps);
ZOKFW_EXPORT int hdd_rom_cleanup(void *handle);

/* Position of the first character that is not a space. */
ZOKFW_EXPORT int get_padded_string_start(const char *text);
/* New heap string from a fixed-width field: leading spaces removed, trailing
 * ones kept, an embedded NUL ends it. NULL when out of memory. */
ZOKFW_EXPORT char *padded_string_normal(const char *field, size_t width);

ZOKFW_END_DECLS

#endif
