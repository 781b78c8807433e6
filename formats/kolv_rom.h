/* KOLV controller ROM images: a chain of sections whose application section
 * points at an environment block naming the image's version and adapter. */
#ifndef ZOKFW_FORMATS_KOLV_ROM_H
#define ZOKFW_FORMATS_KOLV_ROM_H

#include "zokfw/common.h"
#include "zokfw/records.h"

ZOKFW_BEGIN_DECLS

ZOKFW_EXPORT int kolv_rom_is_valid(const char *path);
ZOKFW_EXPORT void *kolv_rom_parse(const char *path);
ZOKFW_EXPORT int kolv_rom_get_payload_dir(void *handle, uint32_t *count, char ***paths);
ZOKFW_EXPORT int kolv_rom_get_package_data(void *handle, char **version, uint32_t *count,
                                           PackageComponent ***comps);
ZOKFW_EXPORT int kolv_rom_cleanup(void *handle);

ZOKFW_END_DECLS

#endif
