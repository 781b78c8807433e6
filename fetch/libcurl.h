/*
 * libcurl, loaded when the first transfer needs it.
 *
 * Most processes that load the library never download (listing the
 * inventory, unpacking a cabinet), and libcurl brings some thirty shared
 * libraries with it. So the library is not linked against libcurl: the first
 * transfer opens "libcurl.so.4" and looks up the few functions below. The
 * types come from libcurl's own headers; this table is the one place that
 * names the functions used.
 *
 * libcurl's global state is set up once per process, on that first use, and
 * never torn down: curl_global_cleanup must not run while another thread of
 * the front end may be inside libcurl, and the library cannot know that.
 */
#ifndef ZOKFW_FETCH_LIBCURL_H
#define ZOKFW_FETCH_LIBCURL_H

#include <curl/curl.h>

#include <string>

namespace zokfw {
namespace fetch {

struct Libcurl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
};

/* The loaded and initialised libcurl, or null when it cannot be had (then
 * *why, when given, says why). Safe to call from several threads at once;
 * the work is done by the first call only. */
const Libcurl *libcurl(std::string *why = nullptr);

} // namespace fetch
} // namespace zokfw

#endif
