// The trusted keys of the signature check, with their fingerprints and
// revocation, for front ends that may not read the platform's files.
#include "zokfw/history.h"

#include "core/paths.h"
#include "core/unique.h"
#include "platform/signature.h"
#include "standins/sigverify/zoksig.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Returns a malloc'd JSON array, one object (file, fingerprint, revoked) per Ed25519 key found,
// which the caller frees; any exception gives null instead.
extern "C" char *zokfw_keys_list(void)
{
    try {
        namespace zs = zokfw::zoksig;
        const std::string dir = zokfw::paths::resolve(zokfw::paths::kTrustedKeysDir);
        const std::set<std::string> revoked = zs::load_revoked(zokfw::paths::resolve(zokfw::paths::kRevokedKeysFile));
        std::vector<std::string> names;
        {
            // A directory that cannot be opened leaves d empty, so the loop never runs and the
            // result is "[]".
            zokfw::UniqueDir d(::opendir(dir.c_str()));
            while (d) {
                struct dirent *e = ::readdir(d.get());
                if (e == nullptr)
                    break;
                // Names starting with a dot, "." and ".." among them, are skipped.
                if (e->d_name[0] != '.')
                    names.emplace_back(e->d_name);
            }
        }
        // Sorting makes the output order independent of readdir's order.
        std::sort(names.begin(), names.end());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // The same reading as the signature check: every Ed25519 public key
        // of every regular file.
        for (const std::string &n : names) {
            const std::string file = dir + "/" + n;
            std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(file.c_str(), "re"), &std::fclose);
            struct stat st;
            if (!f || ::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            // A file may hold several PEM keys; reading stops at the first that fails, which
            // leaves an entry on OpenSSL's error queue.
            while (EVP_PKEY *k = PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr)) {
                zs::PkeyPtr key(k);
                // The key is freed by its PkeyPtr even when skipped.
                if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
                    continue;
                const std::string fp = zs::fingerprint(key.get());
                nlohmann::ordered_json j;
                j["file"] = n;
                j["fingerprint"] = fp;
                j["revoked"] = revoked.count(fp) != 0;
                out.push_back(j);
            }
        }
        // Clears the errors left by the final failed PEM read.
        ERR_clear_error();
        // Invalid UTF-8 in a file name is replaced rather than making dump throw; ensure_ascii
        // escapes all non-ASCII.
        const std::string text = out.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
        char *p = static_cast<char *>(std::malloc(text.size() + 1));
        if (p != nullptr)
            std::memcpy(p, text.c_str(), text.size() + 1);
        return p;
    } catch (...) {
        ERR_clear_error();
        return nullptr;
    }
}

// VerifySignatureKey's result is returned unchanged, so the two revoked values must agree at
// compile time.
static_assert(ZOKFW_SIGNATURE_REVOKED == ZOKFW_SIG_REVOKED, "the platform's revoked result is the exported one");

extern "C" int zokfw_package_signature(const char *path, char *fingerprint, size_t size)
{
    // An early return, null path included, leaves the caller an empty string.
    if (fingerprint != nullptr && size > 0)
        fingerprint[0] = '\0';
    if (path == nullptr)
        return ZOKFW_SIGNATURE_UNREADABLE;
    return VerifySignatureKey(path, fingerprint, size);
}
