/* The chassis package: a zip archive with metadata.txt and the firmware of
 * the chassis infrastructure, unpacked below /fwupd/chassis. */
#ifndef ZOKFW_FORMATS_CHASSIS_H
#define ZOKFW_FORMATS_CHASSIS_H

#include "zokfw/common.h"
#include "zokfw/records.h"

ZOKFW_BEGIN_DECLS

/* 1 when the file starts with a zip signature, else 0. */
ZOKFW_EXPORT int chassis_is_valid(const char *path);
/* The full path of /fwupd/chassis (a constant, never freed), NULL on failure.
 * A package larger than the free space there is refused before unpacking
 * ("no space" in the log); a failed unpacking leaves nothing behind. */
ZOKFW_EXPORT void *chassis_parse(const char *path);
ZOKFW_EXPORT int chassis_get_payload_dir(void *handle, uint32_t *count, char ***paths);
/* parseMetadataTXT on the unpacked metadata.txt; then -1 (logged) when a
 * component's file is not one plain name, without control characters and
 * short enough for the provider's request, of a regular file unpacked from
 * the package. A failure hands out nothing. */
ZOKFW_EXPORT int chassis_get_package_data(void *handle, char **vendor_version, uint32_t *count,
                                          PackageComponent ***comps);
ZOKFW_EXPORT int chassis_cleanup(void *handle);

/* 0 unpacked; -1 not a zip archive or nothing matched; any other engine
 * result unchanged. */
ZOKFW_EXPORT int extractChassis(const char *zipfile, const char *destination);
/* 0, -1 (unreadable or malformed, a line of more than 4096 bytes, out of
 * memory) or -2 (another platform). A failure hands out nothing. */
ZOKFW_EXPORT int parseMetadataTXT(const char *path, char **vendor_version, uint32_t *count,
                                  PackageComponent ***comps);
/* Cuts the text at its first line feed, then at its first carriage return. */
ZOKFW_EXPORT void removeNewLine(char *text);
/* Removes a directory tree without following symbolic links: 0 when the
 * directory is gone, otherwise non-zero. */
ZOKFW_EXPORT int rmdir_r(const char *path);

ZOKFW_END_DECLS

#ifdef __cplusplus
#include <string>

namespace zokfw {
namespace formats {

/* A stable copy of a resolved scratch path, handed out as a parse handle
 * that nobody frees. */
const char *intern_path(const std::string &path);

/* Removes what an earlier package left at a scratch path (a directory tree,
 * or anything else put there), so that the next unpacking starts empty.
 * 0 when nothing is left, -1 otherwise. */
int empty_scratch_dir(const char *path);

} // namespace formats
} // namespace zokfw
#endif

#endif
