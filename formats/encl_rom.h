/* Enclosure ROM images (management module and expander), recognised by
 * their first word, and the library's CRC-32 routines. */
#ifndef ZOKFW_FORMATS_ENCL_ROM_H
#define ZOKFW_FORMATS_ENCL_ROM_H

#include "zokfw/common.h"
#include "zokfw/records.h"

ZOKFW_BEGIN_DECLS

ZOKFW_EXPORT int encl_rom_is_valid(const char *path);
ZOKFW_EXPORT void *encl_rom_parse(const char *path);
ZOKFW_EXPORT int encl_rom_get_payload_dir(void *handle, uint32_t *count, char ***paths);
ZOKFW_EXPORT int encl_rom_get_package_data(void *handle, char **version, uint32_t *count,
                                           PackageComponent ***comps);
ZOKFW_EXPORT int encl_rom_cleanup(void *handle);

/* Reflected CRC-32 (polynomial 0xEDB88320) continued from `crc`, without the
 * inversions at either end that the common CRC-32 applies. */
ZOKFW_EXPORT uint32_t internal_crc32_up(uint32_t crc, const void *data, size_t length);
/* internal_crc32_up from 0. */
ZOKFW_EXPORT uint32_t internal_crc32(const void *data, size_t length);

ZOKFW_END_DECLS

#endif
