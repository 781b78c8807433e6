#include "fetch/libcurl.h"

#include <dlfcn.h>

#include <mutex>

namespace zokfw {
namespace fetch {

namespace {

/* The run-time name of libcurl 7 and 8 (the ABI has not changed since). */
constexpr const char *kLibcurlName = "libcurl.so.4";

struct Loaded {
    Libcurl api{};
    bool ok = false;
    std::string error;
};

template <typename F> bool find(void *handle, const char *name, F &slot, std::string &error)
{
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (slot == nullptr && error.empty())
        error = std::string("no ") + name + " in " + kLibcurlName;
    return slot != nullptr;
}

void load(Loaded &l)
{
    // Never closed: libcurl stays for the life of the process, as it would
    // had it been linked.
    void *handle = ::dlopen(kLibcurlName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *e = ::dlerror();
        l.error = e != nullptr ? e : kLibcurlName;
        return;
    }
    bool all = find(handle, "curl_global_init", l.api.global_init, l.error);
    all = find(handle, "curl_easy_init", l.api.easy_init, l.error) && all;
    all = find(handle, "curl_easy_setopt", l.api.easy_setopt, l.error) && all;
    all = find(handle, "curl_easy_perform", l.api.easy_perform, l.error) && all;
    all = find(handle, "curl_easy_getinfo", l.api.easy_getinfo, l.error) && all;
    all = find(handle, "curl_easy_cleanup", l.api.easy_cleanup, l.error) && all;
    all = find(handle, "curl_easy_strerror", l.api.easy_strerror, l.error) && all;
    if (!all)
        return;
    const CURLcode rc = l.api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        l.error = "curl_global_init failed with " + std::to_string(static_cast<int>(rc));
        return;
    }
    l.ok = true;
}

} // namespace

const Libcurl *libcurl(std::string *why)
{
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { load(loaded); });
    if (!loaded.ok) {
        if (why != nullptr)
            *why = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

} // namespace fetch
} // namespace zokfw
