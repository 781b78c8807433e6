/* Making outside text fit for the log. */
#ifndef ZOKFW_FETCH_LOG_TEXT_H
#define ZOKFW_FETCH_LOG_TEXT_H

#include <string>

namespace zokfw {
namespace fetch {

/* A URL as it may appear in the log: a password in its user part
 * ("scheme://user:secret@host/...") becomes "***", and control characters
 * become '?' so that one message stays one line. */
inline std::string redact_url(const char *url)
{
    std::string s(url != nullptr ? url : "");
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    const size_t start = s.find("://");
    if (start == std::string::npos)
        return s;
    const size_t host = start + 3;
    const size_t end = s.find('/', host);
    const size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < host)
        return s;
    const size_t colon = s.find(':', host);
    if (colon == std::string::npos || colon > at)
        return s;
    return s.substr(0, colon + 1) + "***" + s.substr(at);
}

} // namespace fetch
} // namespace zokfw

#endif
