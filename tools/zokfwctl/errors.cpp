// Exit statuses and the one way a failure is reported.
#include "ctl.h"

#include "json.h"
#include "text.h"

#include <cstdlib>

namespace zokfwctl {

const char *exit_class(int status)
{
    switch (status) {
    case kExitOk: return "ok";
    case kExitUpdateFailed: return "update-failed";
    case kExitUsage: return "usage";
    case kExitCredentials: return "credentials";
    case kExitNoComponent: return "no-component";
    case kExitFetch: return "fetch";
    case kExitPackage: return "package";
    case kExitBusy: return "busy";
    case kExitPower: return "power";
    case kExitLibrary: return "library";
    case kExitInterrupted: return "interrupted";
    case kExitNoSpace: return "no-space";
    case kExitReadOnly: return "read-only";
    case kExitUnsafePackage: return "unsafe-package";
    case kExitRedirect: return "redirect";
    case kExitNoGo: return "no-go";
    default: return "unknown";
    }
}

std::string system_path(const char *fixed)
{
    const char *root = std::getenv("ZOKFW_ROOT");
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r + fixed;
}

std::string see_log()
{
    return "see " + system_path("/tmp/zokfwup.log");
}

int fail(const Context &ctx, int status, const std::string &message, long long code, bool hasCode)
{
    if (ctx.json) {
        Json doc = document(ctx, status);
        doc["error"] = error_object(status, message, hasCode ? Json(code) : Json(nullptr));
        emit(ctx, doc);
        return status;
    }
    std::fflush(ctx.out);
    const std::string shown = printable(message);
    if (hasCode)
        std::fprintf(stderr, "zokfwctl: %s (status %lld)\n", shown.c_str(), code);
    else
        std::fprintf(stderr, "zokfwctl: %s\n", shown.c_str());
    return status;
}

int usage_error(const Context &ctx, const std::string &message)
{
    return fail(ctx, kExitUsage, message + " (see 'zokfwctl --help')");
}

int busy_failure(const Context &ctx)
{
    return fail(ctx, kExitBusy,
                "another update is running: wait for it to end ('zokfwctl status' shows it)");
}

} // namespace zokfwctl
