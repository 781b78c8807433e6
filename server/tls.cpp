/*
 * Makes a self-signed TLS certificate and key when neither file exists yet. ensure_certificate
 * generates a P-256 key and builds and signs a CA-capable X.509 certificate that names the given
 * hosts. It then writes the key and the certificate through write_pem, which creates each file
 * under a temporary name and renames it into place. add_ext turns an OpenSSL config-style string
 * into one extension on the certificate. An empty returned string means success; any other string
 * is the reason it failed.
 */
#include "tls.h"
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <memory>

namespace zokfwd {

namespace {

// Deleters so the unique_ptr holders free the key and the certificate on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};

bool add_ext(X509 *cert, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as its own issuer; the key identifier extensions added later read
    // the issuer from this context.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        return false;
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so this one is freed whether or not adding succeeded.
    X509_EXTENSION_free(ext);
    return ok == 1;
}

/* Writes through a new file created with `mode`, then renames it into
 * place: the key is never readable by others, not even for a moment. */
bool write_pem(const std::string &path, unsigned mode, bool key, EVP_PKEY *pkey, X509 *cert)
{
    // A leftover .new from an interrupted run is removed first, since O_EXCL would otherwise
    // refuse to create it; O_NOFOLLOW refuses a symlink at that name.
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    FILE *f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    bool ok = key ? PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1
                  : PEM_write_X509(f, cert) == 1;
    // Each call runs before `&& ok` is tested, so the flush, sync and close all happen even after
    // an earlier failure, and the stream is always closed.
    ok = std::fflush(f) == 0 && ok;
    // Syncing before the rename means the final name never points at contents that are not yet on
    // disk.
    ok = ::fsync(::fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

} // namespace

std::string ensure_certificate(const std::string &certPath, const std::string &keyPath,
                               const std::vector<std::string> &names)
{
    struct stat st;
    const bool haveCert = ::stat(certPath.c_str(), &st) == 0;
    const bool haveKey = ::stat(keyPath.c_str(), &st) == 0;
    // Both present: nothing is made, and their contents are not checked.
    if (haveCert && haveKey)
        return std::string();
    if (haveCert != haveKey)
        return "only one of " + certPath + " and " + keyPath +
               " exists: remove it to have a new pair made, or supply the other";

    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_EC_gen("P-256"));
    if (!pkey)
        return "cannot make a key";
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!cert)
        return "cannot make a certificate";
    // The value 2 means X.509 v3, which the extensions need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial positive when read as a signed ASN.1 integer.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour back, so clocks slightly behind still accept it, for 3650 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), pkey.get());
    X509_NAME *subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("zokfwd"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("zokfwd self-signed"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), subject);

    std::string san;
    for (const std::string &n : names) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(n, ec);
        san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
    }
    // As `openssl req -x509` makes it: its own trust anchor, so that
    // clients can be given this file as their CA.
    if (!add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !add_ext(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !add_ext(cert.get(), NID_subject_key_identifier, "hash") ||
        !add_ext(cert.get(), NID_authority_key_identifier, "keyid:always") ||
        (!san.empty() && !add_ext(cert.get(), NID_subject_alt_name, san)))
        return "cannot add the certificate's extensions";
    if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0)
        return "cannot sign the certificate";

    for (const std::string *p : {&certPath, &keyPath}) {
        const std::string dir = p->substr(0, p->rfind('/'));
        if (!dir.empty() && !make_dirs(dir, 0700))
            return "cannot create the directory " + dir;
    }
    // The key is written first. If the certificate then fails, the key is removed so the next run
    // does not hit the one-of-two case and can make a fresh pair.
    if (!write_pem(keyPath, 0600, true, pkey.get(), nullptr))
        return "cannot write the key " + keyPath;
    if (!write_pem(certPath, 0644, false, nullptr, cert.get())) {
        ::unlink(keyPath.c_str());
        return "cannot write the certificate " + certPath;
    }
    log_line("made a self-signed certificate %s (key %s)", certPath.c_str(), keyPath.c_str());
    return std::string();
}

} // namespace zokfwd
