/* URL splitting of the three fetch branches: the generic splitters the
 * curl/TFTP branch uses, the file branch, the CIFS branch (no user, so it
 * stops before any mount) and the redaction of URLs in log lines. */
#include "common.h"

#include "fetch/fetch_internal.h"
#include "fetch/log_text.h"
#include "zokfw/fetch.h"

using namespace zokfw::fuzz;

namespace {

void check_split(const std::string &url)
{
    char *scheme = nullptr, *host = nullptr, *rest = nullptr;
    (void)parse_url(url.c_str(), &scheme, &host, &rest);
    // What the splitters hand out is taken from the URL itself.
    if (scheme != nullptr && url.compare(0, std::strlen(scheme), scheme) != 0)
        std::abort();
    if (rest != nullptr && url.find(rest) == std::string::npos)
        std::abort();
    if (host != nullptr && url.find(host) == std::string::npos)
        std::abort();
    std::free(scheme);
    std::free(host);
    std::free(rest);
    std::free(get_proto_from_url(url.c_str()));
    std::free(get_hostname_from_url(url.c_str()));
    std::free(get_remote_path_from_url(url.c_str()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)root();
    const std::string url(reinterpret_cast<const char *>(data), size);
    const char *u = url.c_str(); // stops at an embedded NUL, as C callers would
    check_split(u);

    char *local = nullptr;
    int remove = 0;
    const std::string file_url = std::string("file://") + u;
    if (get_file_from_fs(file_url.c_str(), &local, &remove) == 0 && local == nullptr)
        std::abort();
    std::free(local);

    local = nullptr;
    remove = 0;
    const std::string cifs_url = std::string("cifs://") + u;
    if (cifs_get_file_by_url(cifs_url.c_str(), nullptr, nullptr, &local, &remove) == 0)
        std::abort(); // without a user nothing can be mounted
    std::free(local);
    local = nullptr;
    (void)cifs_get_file_by_url(u, nullptr, nullptr, &local, &remove);
    std::free(local);

    const std::string redacted = zokfw::fetch::redact_url(u);
    (void)redacted;
    return 0;
}
