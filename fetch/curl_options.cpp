/*
 * Reads whole-number limits from the environment within a range, falling back to a default, and
 * holds a libcurl handle to a set of protocols for the first request and for redirects. The string
 * form of the protocol options is tried first, then the bit-mask form.
 */
#include "fetch/curl_options.h"

#include "zokfw/records.h"

#include <cerrno>
#include <cstdlib>

namespace zokfw {
namespace fetch {

long setting_from(const char *variable, long fallback, long lowest, long highest, const char *unit,
                  const char *who)
{
    const char *text = std::getenv(variable);
    if (text == nullptr || text[0] == '\0')
        return fallback;
    char *end = nullptr;
    // Cleared so that an ERANGE left by strtol on an overflowing number can be told from an
    // earlier error.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // For example, "30s" leaves end on 's' and "0" is below a lowest of 1, so both are logged and
    // give the fallback.
    if (errno != 0 || end == text || *end != '\0' || value < lowest || value > highest) {
        zokfw_log("%s: Ignoring %s: not a number of %s from %ld to %ld\n", who, variable, unit, lowest,
                  highest);
        return fallback;
    }
    return value;
}

bool restrict_protocols(const Libcurl &lc, CURL *curl, const char *names, long bits)
{
#if LIBCURL_VERSION_NUM >= 0x075500
    // If either string option is refused, both are set again below in their bit-mask form.
    if (lc.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, names) == CURLE_OK &&
        lc.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, names) == CURLE_OK)
        return true;
#else
    (void)names;
#endif
    // libcurl before 7.85 knows only the bit-mask form, which later ones
    // still accept.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return lc.easy_setopt(curl, CURLOPT_PROTOCOLS, bits) == CURLE_OK &&
           lc.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, bits) == CURLE_OK;
#pragma GCC diagnostic pop
}

} // namespace fetch
} // namespace zokfw
