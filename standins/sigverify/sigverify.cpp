/*
 * VerifySignature: is the package at `path` signed by a trusted key?
 *
 * The signature lives in the zip archive comment (format in zoksig.h). The
 * trusted keys are the Ed25519 public keys in the PEM files of
 * /etc/zokfw/keys (below ZOKFW_ROOT when set); a file may hold several keys,
 * keys of other types and files without a public key are passed over. The
 * keys are read afresh at every call, so adding or removing a key needs no
 * restart.
 *
 * Results:
 *   0  signed by a trusted key
 *   1  the package cannot be opened or read (missing, not a regular file)
 *   2  not signed: no end-of-central-directory record, or its comment is not
 *      a signature in the one accepted form (unsigned, truncated, a changed
 *      comment)
 *   3  the signature matches no trusted key (a changed byte, another key)
 *   4  no trusted key could be loaded
 *   5  internal failure (memory, crypto library)
 * Nothing is printed: the caller decides what a rejected package means.
 */
#include "platform/signature.h"

#include "core/paths.h"
#include "standins/sigverify/zoksig.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

enum Result : int {
    kValid = 0,
    kUnreadable = 1,
    kNotSigned = 2,
    kBadSignature = 3,
    kNoKeys = 4,
    kInternal = 5,
};

using zokfw::zoksig::Fd;
using zokfw::zoksig::PkeyPtr;

/* Every Ed25519 public key in the PEM files of the trusted-keys directory. */
std::vector<PkeyPtr> load_trusted_keys()
{
    std::vector<PkeyPtr> keys;
    const std::string dir = zokfw::paths::resolve(zokfw::paths::kTrustedKeysDir);
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), &::closedir);
    if (!d)
        return keys;
    while (struct dirent *e = ::readdir(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        const std::string file = dir + "/" + e->d_name;
        std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(file.c_str(), "re"), &std::fclose);
        if (!f)
            continue;
        struct stat st;
        if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        /* PEM_read_PUBKEY skips blocks of other kinds (a certificate, a
         * private key put here by mistake) until it finds a public key. */
        while (EVP_PKEY *k = PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr)) {
            PkeyPtr key(k);
            if (EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519)
                keys.push_back(std::move(key));
        }
    }
    return keys;
}

bool verify_with(EVP_PKEY *key, const unsigned char *signature, const unsigned char *digest)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature, zokfw::zoksig::kSignatureSize, digest,
                            zokfw::zoksig::kDigestSize) == 1;
}

int verify(const char *path)
{
    namespace zs = zokfw::zoksig;
    if (path == nullptr)
        return kUnreadable;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return kUnreadable;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return kUnreadable;

    zs::Eocd eocd;
    if (!zs::find_eocd(fd.get(), st.st_size, eocd) || eocd.comment_size != zs::kCommentSize)
        return kNotSigned;
    unsigned char comment[zs::kCommentSize];
    unsigned char signature[zs::kSignatureSize];
    if (!zs::read_at(fd.get(), comment, sizeof comment, eocd.offset + static_cast<off_t>(zs::kEocdSize)))
        return kUnreadable;
    if (!zs::decode_comment(comment, sizeof comment, signature))
        return kNotSigned;

    std::vector<PkeyPtr> keys = load_trusted_keys();
    if (keys.empty())
        return kNoKeys;
    unsigned char digest[zs::kDigestSize];
    if (!zs::digest_prefix(fd.get(), eocd.offset + static_cast<off_t>(zs::kEocdCommentLength), digest))
        return kUnreadable;
    for (const PkeyPtr &key : keys) {
        if (verify_with(key.get(), signature, digest))
            return kValid;
    }
    return kBadSignature;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int VerifySignature(const char *path)
{
    int rc;
    try {
        rc = verify(path);
    } catch (...) {
        rc = kInternal;
    }
    /* Failed parses and verifications leave entries on this thread's
     * OpenSSL error queue; the caller's own OpenSSL use must not see them. */
    ERR_clear_error();
    return rc;
}
