/*
 * Small pieces every part of zokfwd uses: the daemon's own log lines,
 * files written whole or not at all, random tokens and Redfish time stamps.
 */
#ifndef ZOKFWD_COMMON_H
#define ZOKFWD_COMMON_H

#include <cstdint>
#include <string>

namespace zokfwd {

/* One line on standard error, prefixed with "zokfwd: ". Never pass a
 * password, a token or a URL that was not masked. */
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Creates the directory and its parents (mode for the ones it makes). */
bool make_dirs(const std::string &path, unsigned mode);

/* Writes `data` to a temporary file beside `path`, syncs it and renames it
 * over `path`: readers see the old or the new file, never a part. */
bool write_file_atomic(const std::string &path, const std::string &data, unsigned mode);

bool read_file(const std::string &path, std::string &out, size_t limit);

/* `bytes` random bytes from OpenSSL's generator, as lowercase hex. */
std::string random_hex(size_t bytes);

/* Redfish date-time of a Unix time, UTC ("2026-01-02T03:04:05Z"). */
std::string iso_time(int64_t unixTime);
int64_t now_seconds();

// A URL with user and password taken out ("http://***@host/...").
std::string mask_url(const std::string &url);

/* Percent-encoding of everything outside [A-Za-z0-9._-] and its reverse
 * (false on a malformed escape). */
std::string percent_encode(const std::string &s);
bool percent_decode(const std::string &s, std::string &out);

} // namespace zokfwd

#endif
