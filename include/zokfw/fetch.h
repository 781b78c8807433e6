/* Bringing a package named by a URL into a local file. */
#ifndef ZOKFW_FETCH_H
#define ZOKFW_FETCH_H

#include "common.h"

ZOKFW_BEGIN_DECLS

/*
 * Fetches `url` into a local file. Preset *local_path = NULL and
 * *remove_after_use = 0; afterwards, whatever the result, unlink the file when
 * *remove_after_use is set and free(*local_path) when it is not NULL.
 * 0 success, -1 bad argument, -2/-3/-4 and the fetcher's own codes otherwise.
 */
ZOKFW_EXPORT int get_file_by_url(const char *url, const char *user, const char *password,
                                 char **local_path, int *remove_after_use);
ZOKFW_EXPORT int get_file_from_fs(const char *url, char **local_path, int *remove_after_use);
ZOKFW_EXPORT int file_exists(const char *path);
/*
 * Creates an empty file "/fwupd/zok_XXXXXX" (below ZOKFW_ROOT when set) and
 * leaves its name in `buffer`. `length` must exceed the name's length:
 * 18 bytes or more without a root, strlen(root) + 18 or more with one
 * (-1 otherwise); -2 when the file cannot be created.
 */
ZOKFW_EXPORT int get_tmp_file_name(char *buffer, int length);
ZOKFW_EXPORT int copy_file(const char *source, const char *destination);
ZOKFW_EXPORT char *get_proto_from_url(const char *url);
ZOKFW_EXPORT char *get_hostname_from_url(const char *url);
ZOKFW_EXPORT char *get_remote_path_from_url(const char *url);
ZOKFW_EXPORT int parse_url(const char *url, char **scheme, char **host, char **path);

ZOKFW_EXPORT int curl_get_file_by_url(const char *url, const char *user, const char *password,
                                      char **local_path, int *remove_after_use);
ZOKFW_EXPORT int fork_tftp_get_file_by_url(const char *url, const char *local_file);
ZOKFW_EXPORT int cifs_get_file_by_url(const char *url, const char *user, const char *password,
                                      char **local_path, int *remove_after_use);

ZOKFW_END_DECLS

#endif
