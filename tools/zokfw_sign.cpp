/*
 * zokfw-sign --key PRIVATE.pem PACKAGE.zip
 * zokfw-sign --fingerprint KEY.pem
 *
 * Signs a zip package in place: the archive comment is replaced by the
 * Ed25519 signature that libzokfw_sigverify checks (format in
 * standins/sigverify/zoksig.h). Any earlier comment, an earlier signature
 * included, is replaced, so signing twice leaves one valid signature. The
 * key is an Ed25519 private key in PEM form, as made by
 *     openssl genpkey -algorithm ed25519 -out PRIVATE.pem
 * and its public half (openssl pkey -in PRIVATE.pem -pubout) goes into the
 * trusted-keys directory of the controller.
 *
 * --fingerprint prints the fingerprint of the key in KEY.pem (public or
 * private): SHA-256 of its public key as DER SubjectPublicKeyInfo, in hex,
 * the form the revocation file beside the trusted keys lists.
 *
 * Exit status: 0 signed (or printed), 1 the package or key could not be used, 2 bad
 * command line.
 */
#include "standins/sigverify/zoksig.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

namespace zs = zokfw::zoksig;

const char *const kUsage = "usage: zokfw-sign --key PRIVATE.pem PACKAGE.zip\n"
                           "       zokfw-sign --fingerprint KEY.pem\n";

using zs::Fd;
using zs::PkeyPtr;

std::string openssl_error()
{
    unsigned long e = ERR_get_error();
    if (e == 0)
        return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

PkeyPtr load_private_key(const char *path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "re"), &std::fclose);
    if (!f) {
        std::fprintf(stderr, "zokfw-sign: cannot open key %s: %s\n", path, std::strerror(errno));
        return PkeyPtr();
    }
    PkeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key) {
        std::fprintf(stderr, "zokfw-sign: %s holds no PEM private key (%s)\n", path, openssl_error().c_str());
        return PkeyPtr();
    }
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        std::fprintf(stderr, "zokfw-sign: %s is not an Ed25519 key (make one with: openssl genpkey "
                             "-algorithm ed25519)\n", path);
        return PkeyPtr();
    }
    return key;
}

bool sign_digest(EVP_PKEY *key, const unsigned char *digest, unsigned char *signature)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = zs::kSignatureSize;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &len, digest, zs::kDigestSize) != 1 || len != zs::kSignatureSize) {
        std::fprintf(stderr, "zokfw-sign: signing failed (%s)\n", openssl_error().c_str());
        return false;
    }
    return true;
}

bool write_all_at(int fd, const unsigned char *p, size_t len, off_t offset)
{
    while (len > 0) {
        ssize_t w = ::pwrite(fd, p, len, offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        len -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

int sign_package(const char *key_path, const char *package)
{
    PkeyPtr key = load_private_key(key_path);
    if (!key)
        return 1;

    Fd fd(::open(package, O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        std::fprintf(stderr, "zokfw-sign: cannot open %s: %s\n", package, std::strerror(errno));
        return 1;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "zokfw-sign: %s is not a regular file\n", package);
        return 1;
    }
    zs::Eocd eocd;
    if (!zs::find_eocd(fd.get(), st.st_size, eocd)) {
        std::fprintf(stderr, "zokfw-sign: %s is not a zip archive (no end-of-central-directory record)\n",
                     package);
        return 1;
    }

    const off_t signed_length = eocd.offset + static_cast<off_t>(zs::kEocdCommentLength);
    unsigned char digest[zs::kDigestSize];
    if (!zs::digest_prefix(fd.get(), signed_length, digest)) {
        std::fprintf(stderr, "zokfw-sign: cannot read %s: %s\n", package, std::strerror(errno));
        return 1;
    }
    unsigned char signature[zs::kSignatureSize];
    if (!sign_digest(key.get(), digest, signature))
        return 1;

    /* New comment length and comment, then cut off whatever an older,
     * longer comment left behind. */
    const std::string comment = zs::encode_comment(signature);
    unsigned char tail[2 + zs::kCommentSize];
    zs::put_le16(tail, static_cast<uint16_t>(zs::kCommentSize));
    std::memcpy(tail + 2, comment.data(), zs::kCommentSize);
    const off_t new_size = signed_length + static_cast<off_t>(sizeof tail);
    if (!write_all_at(fd.get(), tail, sizeof tail, signed_length) || ::ftruncate(fd.get(), new_size) != 0 ||
        ::fsync(fd.get()) != 0 || fd.close() != 0) {
        std::fprintf(stderr, "zokfw-sign: cannot write %s: %s\n", package, std::strerror(errno));
        return 1;
    }
    return 0;
}

/* The public half of the first key in the file: a public key block, or the
 * public half of a private key. */
int print_fingerprint(const char *path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "re"), &std::fclose);
    if (!f) {
        std::fprintf(stderr, "zokfw-sign: cannot open key %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    PkeyPtr key(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
    if (!key) {
        std::rewind(f.get());
        key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    }
    const std::string fp = key ? zs::fingerprint(key.get()) : std::string();
    if (fp.empty()) {
        std::fprintf(stderr, "zokfw-sign: %s holds no PEM key (%s)\n", path, openssl_error().c_str());
        return 1;
    }
    std::printf("%s\n", fp.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *key = nullptr;
    const char *package = nullptr;
    const char *fingerprint = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fingerprint" && i + 1 < argc) {
            fingerprint = argv[++i];
        } else if (a == "--key" && i + 1 < argc) {
            key = argv[++i];
        } else if (a.compare(0, 6, "--key=") == 0) {
            key = argv[i] + 6;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] != '-' && package == nullptr) {
            package = argv[i];
        } else {
            std::fprintf(stderr, "zokfw-sign: unexpected argument '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (fingerprint != nullptr && key == nullptr && package == nullptr)
        return print_fingerprint(fingerprint);
    if (fingerprint != nullptr || key == nullptr || key[0] == '\0' || package == nullptr) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return sign_package(key, package);
}
