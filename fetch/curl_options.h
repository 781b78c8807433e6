/* What the libcurl fetchers share: limits from the environment and the
 * protocols a handle may speak. */
#ifndef ZOKFW_FETCH_CURL_OPTIONS_H
#define ZOKFW_FETCH_CURL_OPTIONS_H

#include "fetch/libcurl.h"

#include <cstddef>

namespace zokfw {
namespace fetch {

constexpr const char *kConnectTimeoutVariable = "ZOKFW_FETCH_CONNECT_TIMEOUT";
constexpr const char *kStallTimeoutVariable = "ZOKFW_FETCH_STALL_TIMEOUT";
constexpr long kDefaultConnectTimeout = 30;
constexpr long kDefaultStallTimeout = 60;
constexpr long kLongestTimeout = 86400;

/* libcurl's receive buffer, at most what libcurl accepts. Its default of
 * 16 KiB costs a system call and a write-back per 16 KiB; packages run to
 * hundreds of megabytes. */
#if defined(CURL_MAX_READ_SIZE) && CURL_MAX_READ_SIZE < 524288
constexpr long kReceiveBufferSize = CURL_MAX_READ_SIZE;
#else
constexpr long kReceiveBufferSize = 524288;
#endif

/* stdio buffer of the package file: libcurl hands over at most its receive
 * buffer per call, so the file sees few, large writes. */
constexpr size_t kFileBufferSize = 1u << 20;

/* A whole number of `unit` ("seconds") from the environment within
 * [lowest, highest], or `fallback` when unset; a value that is no such
 * number is logged (as `who`) and `fallback` used. */
long setting_from(const char *variable, long fallback, long lowest, long highest, const char *unit,
                  const char *who);

/* Seconds from 1 to kLongestTimeout. */
inline long seconds_from(const char *variable, long fallback, const char *who)
{
    return setting_from(variable, fallback, 1, kLongestTimeout, "seconds", who);
}

/* Holds the handle, first request and redirects alike, to the protocols in
 * `names` ("http,https") and `bits` (the same as CURLPROTO_* bits, for
 * libcurl before 7.85); false when this libcurl offers no way to. */
bool restrict_protocols(const Libcurl &lc, CURL *curl, const char *names, long bits);

} // namespace fetch
} // namespace zokfw

#endif
