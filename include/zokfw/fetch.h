/* Bringing a package named by a URL into a local file. */
#ifndef ZOKFW_FETCH_H
#define ZOKFW_FETCH_H

#include "common.h"

ZOKFW_BEGIN_DECLS

/* The server answered with a redirect (HTTP 3xx). Redirects are never
 * followed: nothing was fetched, the page is no package. */
#define ZOKFW_FETCH_REDIRECTED (-5)
/* zokfw_download: no byte arrived for ZOKFW_FETCH_STALL_TIMEOUT seconds. */
#define ZOKFW_FETCH_STALLED (-6)
/* zokfw_download: the progress callback asked to stop. */
#define ZOKFW_FETCH_CANCELLED (-7)

/*
 * Fetches `url` into a local file: file:// is used in place, cifs:////HOST/
 * SHARE/PATH is copied off the mounted share, http, https, ftp, ftps and
 * tftp go to libcurl (old TFTP servers to the tftp client). Preset
 * *local_path = NULL and *remove_after_use = 0; afterwards, whatever the
 * result, unlink the file when *remove_after_use is set and free(*local_path)
 * when it is not NULL. A file:// URL gives the caller's own path with
 * *remove_after_use 0.
 * 0 success, -1 bad argument, refused URL or failed TFTP fall-back, -2 no
 * temporary file, -3 missing file, failed transfer or no libcurl, -4
 * malformed URL or a scheme that is not fetched, ZOKFW_FETCH_REDIRECTED a
 * redirect answer (never followed); a CIFS fetch also the mount's result or
 * the copy's -errno. Fetches may run in several threads at once, except that
 * a CIFS fetch must not overlap another one on the machine.
 */
ZOKFW_EXPORT int get_file_by_url(const char *url, const char *user, const char *password,
                                 char **local_path, int *remove_after_use);
/* The file:// fetcher: *local_path = heap copy of the path (the caller's own
 * file, never to be removed), *remove_after_use = 0. 0; -1 bad argument or not
 * file://; -3 no such file; -2 out of memory. */
ZOKFW_EXPORT int get_file_from_fs(const char *url, char **local_path, int *remove_after_use);
/* 1 when stat() finds the path, else 0 (NULL included). */
ZOKFW_EXPORT int file_exists(const char *path);
/*
 * Creates an empty file "/fwupd/zok_XXXXXX" (below ZOKFW_ROOT when set) and
 * leaves its name in `buffer`. `length` must exceed the name's length:
 * 18 bytes or more without a root, strlen(root) + 18 or more with one
 * (-1 otherwise); -2 when the file cannot be created.
 */
ZOKFW_EXPORT int get_tmp_file_name(char *buffer, int length);
/* Copies source onto destination (created 0640 when missing, not truncated:
 * give a new or empty file). 0; -2 either cannot be opened; -errno a failed
 * read; -1 a failed or short write. */
ZOKFW_EXPORT int copy_file(const char *source, const char *destination);
/* Parts of "scheme://host/path", each a new string (free()) or NULL when the
 * URL has no such part: the scheme, the host (up to the first '/' after
 * "://"), the path from that '/' on. */
ZOKFW_EXPORT char *get_proto_from_url(const char *url);
ZOKFW_EXPORT char *get_hostname_from_url(const char *url);
ZOKFW_EXPORT char *get_remote_path_from_url(const char *url);
/* All three at once into the non-NULL outputs (each NULL when missing, else
 * free()); always 0. */
ZOKFW_EXPORT int parse_url(const char *url, char **scheme, char **host, char **path);

/* The libcurl fetcher behind get_file_by_url, same contract. libcurl is
 * loaded, and its global state set up, by the first transfer of the process
 * and never torn down. Connect and stall limits: ZOKFW_FETCH_CONNECT_TIMEOUT
 * (30 s) and ZOKFW_FETCH_STALL_TIMEOUT (60 s). */
ZOKFW_EXPORT int curl_get_file_by_url(const char *url, const char *user, const char *password,
                                      char **local_path, int *remove_after_use);
/* Runs "/usr/bin/tftp HOST -c get PATH local_file" and waits for that child
 * by its pid (SIGCHLD must not be ignored). 0 fetched; -1 refused URL, the
 * client could not run, failed or reported anything. */
ZOKFW_EXPORT int fork_tftp_get_file_by_url(const char *url, const char *local_file);
/* The CIFS fetcher behind get_file_by_url, same contract; user and password
 * are required. Mounts at the one fixed mount point and rewrites the mount
 * table: one CIFS fetch at a time on the machine. */
ZOKFW_EXPORT int cifs_get_file_by_url(const char *url, const char *user, const char *password,
                                      char **local_path, int *remove_after_use);

/*
 * Progress of zokfw_download. `received`: bytes of the package in the local
 * file so far, those kept from earlier attempts included; `total`: the
 * package's size, 0 while unknown; `bytes_per_second`: the current rate (0
 * before the first second of an attempt and while waiting to retry);
 * `attempt`: 1 for the first request, counting up with each retry. Return
 * 0 to go on, anything else to stop: the download then ends with
 * ZOKFW_FETCH_CANCELLED and removes its file.
 */
typedef int (*zokfw_download_fn)(void *ctx, uint64_t received, uint64_t total,
                                 uint64_t bytes_per_second, unsigned attempt);

/*
 * Downloads an http, https, ftp or ftps URL into a new private file
 * "/fwupd/zok_XXXXXX" (below ZOKFW_ROOT when set; mode 0600) and hands its
 * path out in *local_path: the caller unlinks the file and free()s the path.
 * *local_path is written on success only; on failure nothing is left in
 * /fwupd.
 *
 * A transfer that breaks (connection reset or closed early, refused, not
 * made within ZOKFW_FETCH_CONNECT_TIMEOUT seconds, HTTP 408, 429, 502, 503
 * or 504) is tried again, from the bytes already received: an HTTP Range
 * request, FTP REST. ZOKFW_FETCH_RETRIES (default 4, 0 to 100) further
 * attempts at most, after a pause of ZOKFW_FETCH_BACKOFF_MS milliseconds
 * (default 500) that doubles after every attempt that brought nothing new,
 * up to 8 s. A server that does not serve the range, or whose file changed
 * its size meanwhile, is asked for the whole file again. No byte for
 * ZOKFW_FETCH_STALL_TIMEOUT seconds (default 60) ends the download at once:
 * the stall limit is already the longest wait for nothing. Redirects are not
 * followed; any other HTTP status of 400 or above ends the download. `user`
 * and `password` go to the server as the transfer's credentials (a password
 * without a user is not sent); neither is ever logged, and the URL is logged
 * with any password in it masked.
 *
 * `progress` (may be NULL) is called on the calling thread about ten times
 * a second at most and at least once a second, also while waiting to retry.
 *
 * 0 fetched. -1 a NULL url or local_path. -2 (-ENOENT) the file could not be
 * made or written. -3 (-ESRCH) the transfer failed, libcurl cannot be
 * loaded, the server refused the file (HTTP status, FTP reply) or every
 * attempt broke. -4 malformed URL or another scheme (file://, cifs:// and
 * tftp:// go to get_file_by_url). ZOKFW_FETCH_REDIRECTED a redirect answer.
 * ZOKFW_FETCH_STALLED a stall. ZOKFW_FETCH_CANCELLED stopped by `progress`.
 * On failure zokfw_last_failure() tells the cause where the code does not:
 * ZOKFW_FAILURE_NOT_FOUND, _DENIED, _UNREACHABLE, _RETRIES_EXHAUSTED,
 * _NO_SPACE, _READ_ONLY. Downloads may run in several threads at once.
 */
ZOKFW_EXPORT int zokfw_download(const char *url, const char *user, const char *password,
                                zokfw_download_fn progress, void *ctx, char **local_path);

ZOKFW_END_DECLS

#endif
