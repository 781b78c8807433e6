// zokfwctl keys: the trusted signing keys, their fingerprints and whether
// each is revoked.
#include "commands.h"

#include "json.h"
#include "text.h"

#include <zokfw/history.h>

#include <cstdlib>
#include <memory>

namespace zokfwctl {

// Every argument is refused; --json was already consumed by main.
int cmd_keys(Context &ctx, const std::vector<std::string> &args)
{
    if (!args.empty())
        return usage_error(ctx, "keys takes no arguments");
    // The list text is owned here and released with std::free on every return.
    std::unique_ptr<char, void (*)(void *)> raw(zokfw_keys_list(), &std::free);
    if (!raw)
        return fail(ctx, kExitLibrary, "cannot read the trusted keys");
    Json keys = Json::parse(raw.get(), nullptr, false);
    if (keys.is_discarded() || !keys.is_array())
        return fail(ctx, kExitLibrary, "the library's key list is not a JSON array");
    if (ctx.json) {
        Json j = document(ctx, kExitOk);
        j["keys"] = keys;
        emit(ctx, j);
        return kExitOk;
    }
    if (keys.empty()) {
        // The empty case names the keys directory, as system_path gives it.
        std::fprintf(ctx.out, "No trusted keys in %s.\n", system_path("/etc/zokfw/keys").c_str());
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    // A key missing "file" or "fingerprint" shows an empty cell, and one without "revoked" shows
    // as trusted.
    for (const Json &k : keys)
        rows.push_back({k.value("file", std::string()), k.value("fingerprint", std::string()),
                        k.value("revoked", false) ? "revoked" : "trusted"});
    print_table(ctx.out, {"FILE", "FINGERPRINT", "STATE"}, rows);
    return kExitOk;
}

} // namespace zokfwctl
