/* The table of package-format parsers and its dispatch. */
#ifndef ZOKFW_FORMATS_H
#define ZOKFW_FORMATS_H

#include "common.h"
#include "records.h"

ZOKFW_BEGIN_DECLS

typedef struct FormatParser {
    const char *name;
    int (*is_valid)(const char *path);
    void *(*parse)(const char *path);
    int (*get_payload_dir)(void *handle, uint32_t *count, char ***paths);
    int (*get_package_data)(void *handle, char **version, uint32_t *count,
                            PackageComponent ***records);
    int (*cleanup)(void *handle);
} FormatParser;

ZOKFW_EXPORT extern const FormatParser parsers[];
ZOKFW_EXPORT extern const int parser_count;

ZOKFW_EXPORT int get_parser(const char *path);
ZOKFW_EXPORT void *parse(int parserId, const char *path);
ZOKFW_EXPORT int get_payload_list(int parserId, void *handle, uint32_t *count, char ***paths);
ZOKFW_EXPORT int get_package_data(int parserId, void *handle, char **version, uint32_t *count,
                                  PackageComponent ***records);
ZOKFW_EXPORT int cleanup(int parserId, void *handle);

ZOKFW_END_DECLS

#endif
