/* ZOK packages: signed zip archives with package.xml and a payload
 * directory, unpacked into the first scratch directory with room. */
#ifndef ZOKFW_FORMATS_ZOK_H
#define ZOKFW_FORMATS_ZOK_H

#include "zokfw/common.h"
#include "zokfw/records.h"

struct _xmlNode;
struct statfs;

ZOKFW_BEGIN_DECLS

/* 1 when the package carries a good signature of a trusted key, else 0. */
ZOKFW_EXPORT int zok_is_valid(const char *path);
/* The full path of the scratch directory unpacked into (a constant, never
 * freed), or NULL. */
ZOKFW_EXPORT void *zok_parse(const char *path);
ZOKFW_EXPORT int zok_get_payload_dir(void *handle, uint32_t *count, char ***paths);
ZOKFW_EXPORT int zok_get_package_data(void *handle, char **version, uint32_t *count,
                                      PackageComponent ***comps);
ZOKFW_EXPORT int zok_cleanup(void *handle);

/* 1 enough room on the file system of fs_path for the members to unpack,
 * 0 not enough, -1 the test failed. */
ZOKFW_EXPORT int fsHasEnoughFreeSpace(const char *fs_path, const char *zipfile);
/* 0 unpacked; 1 not enough room; -1 failure; else the engine's result. */
ZOKFW_EXPORT int extractZOK(const char *zipfile, const char *destination);
ZOKFW_EXPORT int my_mkdir(const char *path);
ZOKFW_EXPORT int mkdirAndExtract(const char *zipfile, const char *destination);
ZOKFW_EXPORT int parsePackageXML(const char *path, char **version, uint32_t *count,
                                 PackageComponent ***comps);
ZOKFW_EXPORT PackageComponent *componentFromDeviceNode(struct _xmlNode *node, uint32_t index,
                                                       const char *version);

/* The file-system query behind the free-space test. Tests point it at a fake
 * to simulate full file systems; it is statfs otherwise. */
ZOKFW_EXPORT extern int (*gZokStatfs)(const char *path, struct statfs *buf);

ZOKFW_END_DECLS

#endif
