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
 *   6  signed, but the archive can be read two ways: its central directory
 *      does not end where the end record says, or the bytes before the end
 *      record hold another end record that a zip reader could take instead
 *   7  signed by a key whose fingerprint is listed in the revocation file
 *      /etc/zokfw/keys.revoked, whether or not the key is still in the
 *      directory (a leaked key must not sign anything that goes through)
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

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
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
    kAmbiguous = 6,
    kRevoked = ZOKFW_SIG_REVOKED,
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

/* Zip64 records: the locator sits right before the end record and points at
 * the zip64 end record, which follows the central directory. */
constexpr unsigned char kZip64Locator[4] = {'P', 'K', 6, 7};
constexpr unsigned char kZip64End[4] = {'P', 'K', 6, 6};
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndFixed = 56;

uint64_t le64(const unsigned char *p)
{
    return static_cast<uint64_t>(zokfw::zoksig::le32(p)) | static_cast<uint64_t>(zokfw::zoksig::le32(p + 4)) << 32;
}

/* Where the central directory ends according to the zip64 records, or -1. */
int64_t zip64_directory_end(int fd, off_t eocd_offset)
{
    namespace zs = zokfw::zoksig;
    if (eocd_offset < static_cast<off_t>(kZip64LocatorSize + kZip64EndFixed))
        return -1;
    const off_t locator_at = eocd_offset - static_cast<off_t>(kZip64LocatorSize);
    unsigned char loc[kZip64LocatorSize];
    if (!zs::read_at(fd, loc, sizeof loc, locator_at) || std::memcmp(loc, kZip64Locator, 4) != 0)
        return -1;
    const uint64_t end_at = le64(loc + 8);
    unsigned char rec[kZip64EndFixed];
    if (end_at > static_cast<uint64_t>(locator_at) - kZip64EndFixed ||
        !zs::read_at(fd, rec, sizeof rec, static_cast<off_t>(end_at)) || std::memcmp(rec, kZip64End, 4) != 0)
        return -1;
    /* The record's own size field counts what follows it; it must reach
     * the locator exactly. */
    if (end_at + 12 + le64(rec + 4) != static_cast<uint64_t>(locator_at))
        return -1;
    const uint64_t cd_size = le64(rec + 40);
    const uint64_t cd_offset = le64(rec + 48);
    if (cd_offset > end_at || cd_size != end_at - cd_offset)
        return -1;
    return static_cast<int64_t>(end_at);
}

/*
 * A signed archive must read one way only. Its central directory ends where
 * the end record (or, for zip64, the zip64 end record) begins, and no other
 * end-record signature lies in the stretch before the end record that zip
 * readers search for one (the last 64 KiB and the record's size), so that
 * no reader can settle on another directory than the one the signer saw.
 */
bool unambiguous(int fd, const zokfw::zoksig::Eocd &eocd)
{
    namespace zs = zokfw::zoksig;
    unsigned char rec[zs::kEocdSize];
    if (!zs::read_at(fd, rec, sizeof rec, eocd.offset))
        return false;
    const uint32_t cd_size = zs::le32(rec + 12);
    const uint32_t cd_offset = zs::le32(rec + 16);
    const bool plain = static_cast<uint64_t>(cd_offset) + cd_size == static_cast<uint64_t>(eocd.offset);
    if (!plain && zip64_directory_end(fd, eocd.offset) < 0)
        return false;

    const off_t span = static_cast<off_t>(zs::kMaxComment + zs::kEocdSize);
    const off_t start = eocd.offset > span ? eocd.offset - span : 0;
    const size_t len = static_cast<size_t>(eocd.offset - start);
    std::unique_ptr<unsigned char[]> before(new unsigned char[len + 1]);
    if (!zs::read_at(fd, before.get(), len, start))
        return false;
    /* The signature cannot overlap itself, so one that began in these bytes
     * and ran into the record would not be one. */
    return ::memmem(before.get(), len, zs::kEocdSignature, sizeof zs::kEocdSignature) == nullptr;
}

bool verify_with(EVP_PKEY *key, const unsigned char *signature, const unsigned char *digest)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature, zokfw::zoksig::kSignatureSize, digest,
                            zokfw::zoksig::kDigestSize) == 1;
}

/* `signer` gets the fingerprint of the key the signature matches (also a
 * revoked one). */
int verify(const char *path, std::string *signer)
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
    if (!unambiguous(fd.get(), eocd))
        return kAmbiguous;

    std::vector<PkeyPtr> keys = load_trusted_keys();
    if (keys.empty())
        return kNoKeys;
    unsigned char digest[zs::kDigestSize];
    /* One pass from start to end: the most read-ahead the kernel gives. */
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!zs::digest_prefix(fd.get(), eocd.offset + static_cast<off_t>(zs::kEocdCommentLength), digest))
        return kUnreadable;
    for (const PkeyPtr &key : keys) {
        if (!verify_with(key.get(), signature, digest))
            continue;
        const std::string fp = zs::fingerprint(key.get());
        if (signer != nullptr)
            *signer = fp;
        /* Read only once a key matched: an unsigned package costs nothing. */
        const std::set<std::string> revoked =
            zs::load_revoked(zokfw::paths::resolve(zokfw::paths::kRevokedKeysFile));
        return revoked.count(fp) != 0 ? kRevoked : kValid;
    }
    return kBadSignature;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int VerifySignatureKey(const char *path, char *fingerprint,
                                                                         size_t size)
{
    int rc;
    if (fingerprint != nullptr && size > 0)
        fingerprint[0] = '\0';
    try {
        std::string signer;
        rc = verify(path, &signer);
        if (fingerprint != nullptr && size > signer.size())
            std::memcpy(fingerprint, signer.c_str(), signer.size() + 1);
    } catch (...) {
        rc = kInternal;
    }
    /* Failed parses and verifications leave entries on this thread's
     * OpenSSL error queue; the caller's own OpenSSL use must not see them. */
    ERR_clear_error();
    return rc;
}

extern "C" __attribute__((visibility("default"))) int VerifySignature(const char *path)
{
    return VerifySignatureKey(path, nullptr, 0);
}
