/*
 * zokfwd's own fixed files. Like the library's, each resolves below
 * ZOKFW_ROOT when that is set, so tests and the demo run isolated.
 */
#ifndef ZOKFWD_PATHS_H
#define ZOKFWD_PATHS_H

#include <cstdlib>
#include <string>

namespace zokfwd {
namespace paths {

constexpr const char *kConfig = "/etc/zokfwd/zokfwd.conf";
constexpr const char *kAccounts = "/etc/zokfwd/accounts";
constexpr const char *kTlsCert = "/etc/zokfwd/tls/cert.pem";
constexpr const char *kTlsKey = "/etc/zokfwd/tls/key.pem";
constexpr const char *kStateDir = "/var/lib/zokfwd";
constexpr const char *kTaskDir = "/var/lib/zokfwd/tasks";
constexpr const char *kUploadDir = "/var/lib/zokfwd/uploads";
// The library's package directory, where zokfw_download makes its private
// copies "zok_XXXXXX" (docs/api.md, section 8).
constexpr const char *kPackageDir = "/fwupd";
constexpr const char *kDownloadPrefix = "zok_";

inline std::string root()
{
    const char *r = std::getenv("ZOKFW_ROOT");
    if (r == nullptr || r[0] == '\0')
        return std::string();
    std::string s(r);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s == "/" ? std::string() : s;
}

inline std::string resolve(const char *fixed)
{
    return root() + fixed;
}

} // namespace paths
} // namespace zokfwd

#endif
