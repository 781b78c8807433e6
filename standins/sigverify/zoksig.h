/*
 * Where a signed package keeps its signature, shared by the verifier
 * (libzokfw_sigverify) and the signing tool (zokfw-sign), so that the two can
 * never disagree about the format.
 *
 * A signed package is an ordinary zip archive whose archive comment is
 * exactly kCommentSize bytes:
 *
 *     "ZOKSIG1 " + base64(Ed25519 signature, 64 bytes)      (8 + 88 bytes)
 *
 * The signature is made over the 32-byte SHA-256 digest of every byte of the
 * file that precedes the comment-length field of the end-of-central-
 * directory record, i.e. the first eocd_offset + 20 bytes. Hashing first
 * lets the digest be computed in one streaming pass; Ed25519 over the whole
 * file would need the whole file in memory. The comment length is not
 * hashed, but it must be kCommentSize and the comment must end the file, so
 * it cannot change without breaking the check. The base64 text must be the
 * canonical encoding (re-encoding the signature gives the same bytes): a
 * decoder that tolerated unused bits would let a changed comment pass.
 *
 * Header-only: the verifier and the tool link OpenSSL's crypto library
 * themselves.
 */
#ifndef ZOKFW_STANDINS_ZOKSIG_H
#define ZOKFW_STANDINS_ZOKSIG_H

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

namespace zokfw {
namespace zoksig {

constexpr char kMagic[] = "ZOKSIG1 ";
constexpr size_t kMagicSize = sizeof kMagic - 1;
constexpr size_t kSignatureSize = 64;
constexpr size_t kBase64Size = 4 * ((kSignatureSize + 2) / 3);
constexpr size_t kCommentSize = kMagicSize + kBase64Size;
constexpr size_t kDigestSize = 32;

/* End-of-central-directory record: signature, then fixed fields, the comment
 * length at offset 20, the comment at 22. */
constexpr size_t kEocdSize = 22;
constexpr size_t kEocdCommentLength = 20;
constexpr size_t kMaxComment = 0xffff;
constexpr unsigned char kEocdSignature[4] = {'P', 'K', 5, 6};

/* Owner of an OpenSSL key. */
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

/* Owner of the package's descriptor; close() reports the close, for a
 * writer that must know its data reached the file. */
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int close()
    {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

inline uint16_t le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void put_le16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>(v >> 8);
}

/* Reads exactly `len` bytes at `offset`; false on a short read or error. */
inline bool read_at(int fd, void *buf, size_t len, off_t offset)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t got = ::pread(fd, p, len, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        len -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

/* Where the end-of-central-directory record starts, and how long the comment
 * after it is. */
struct Eocd {
    off_t offset = 0;
    size_t comment_size = 0;
};

/*
 * Finds the end-of-central-directory record of a file of `file_size` bytes:
 * scanning back from the end, the first record signature whose comment
 * length reaches exactly to the end of the file, and whose central directory
 * lies before it (the zip64 marker 0xffffffff passes). Reads at most the
 * last 64 KiB + 22 bytes, whatever the file holds.
 */
inline bool find_eocd(int fd, off_t file_size, Eocd &out)
{
    if (file_size < static_cast<off_t>(kEocdSize))
        return false;
    const off_t tail_size = file_size < static_cast<off_t>(kEocdSize + kMaxComment)
                                ? file_size
                                : static_cast<off_t>(kEocdSize + kMaxComment);
    std::unique_ptr<unsigned char[]> tail(new (std::nothrow) unsigned char[static_cast<size_t>(tail_size)]);
    if (!tail)
        return false;
    const off_t tail_start = file_size - tail_size;
    if (!read_at(fd, tail.get(), static_cast<size_t>(tail_size), tail_start))
        return false;
    for (off_t pos = tail_size - static_cast<off_t>(kEocdSize); pos >= 0; --pos) {
        const unsigned char *rec = tail.get() + pos;
        if (std::memcmp(rec, kEocdSignature, sizeof kEocdSignature) != 0)
            continue;
        const size_t comment = le16(rec + kEocdCommentLength);
        if (static_cast<off_t>(pos + kEocdSize + comment) != tail_size)
            continue;
        const off_t eocd_offset = tail_start + pos;
        const uint32_t cd_size = le32(rec + 12);
        const uint32_t cd_offset = le32(rec + 16);
        if (cd_offset != 0xffffffffu && cd_size != 0xffffffffu &&
            static_cast<uint64_t>(cd_offset) + cd_size > static_cast<uint64_t>(eocd_offset))
            continue;
        out.offset = eocd_offset;
        out.comment_size = comment;
        return true;
    }
    return false;
}

/* SHA-256 over the first `length` bytes of the file, in one pass through a
 * fixed buffer. */
inline bool digest_prefix(int fd, off_t length, unsigned char digest[kDigestSize])
{
    constexpr size_t kChunk = 256 * 1024;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunk]);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!buf || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return false;
    off_t offset = 0;
    while (offset < length) {
        const size_t want = length - offset < static_cast<off_t>(kChunk) ? static_cast<size_t>(length - offset)
                                                                        : kChunk;
        if (!read_at(fd, buf.get(), want, offset))
            return false;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), want) != 1)
            return false;
        offset += static_cast<off_t>(want);
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == kDigestSize;
}

/* The comment that carries `signature`. */
inline std::string encode_comment(const unsigned char signature[kSignatureSize])
{
    unsigned char b64[kBase64Size + 1];
    const int n = EVP_EncodeBlock(b64, signature, static_cast<int>(kSignatureSize));
    std::string out(kMagic);
    out.append(reinterpret_cast<const char *>(b64), static_cast<size_t>(n));
    return out;
}

/* The signature carried by a comment; false unless the comment is exactly
 * the form encode_comment writes. */
inline bool decode_comment(const unsigned char *comment, size_t size, unsigned char signature[kSignatureSize])
{
    if (size != kCommentSize || std::memcmp(comment, kMagic, kMagicSize) != 0)
        return false;
    unsigned char raw[kBase64Size];
    const int n = EVP_DecodeBlock(raw, comment + kMagicSize, static_cast<int>(kBase64Size));
    /* EVP_DecodeBlock keeps the padding as zero bytes: 66 for 64. */
    if (n < static_cast<int>(kSignatureSize))
        return false;
    std::memcpy(signature, raw, kSignatureSize);
    const std::string again = encode_comment(signature);
    return std::memcmp(again.data(), comment, kCommentSize) == 0;
}

/* A key's fingerprint: SHA-256 of its public key as DER SubjectPublicKeyInfo
 * (what `openssl pkey -pubout -outform DER | sha256sum` prints), in lower-case
 * hex; empty when the key cannot be encoded. */
inline std::string fingerprint(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0)
        return std::string();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(len), md, &mdlen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok)
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < mdlen; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

/*
 * The revoked fingerprints listed in `text` (the revocation file beside the
 * trusted keys): one per line, hex, case and blanks ignored, '#' starts a
 * comment. A line that is not 64 hex digits names nothing.
 */
inline std::set<std::string> parse_revoked(const std::string &text)
{
    std::set<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string fp;
        bool ok = true;
        for (size_t i = pos; i < nl && text[i] != '#'; ++i) {
            const char c = text[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == ':')
                continue;
            if (c >= '0' && c <= '9')
                fp += c;
            else if (c >= 'a' && c <= 'f')
                fp += c;
            else if (c >= 'A' && c <= 'F')
                fp += static_cast<char>(c - 'A' + 'a');
            else
                ok = false;
        }
        if (ok && fp.size() == 64)
            out.insert(fp);
        pos = nl + 1;
    }
    return out;
}

/* The revoked fingerprints of the file at `path`; none when it is missing. */
inline std::set<std::string> load_revoked(const std::string &path)
{
    std::string text;
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!f)
        return {};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() < (1u << 20))
        text.append(buf, n);
    return parse_revoked(text);
}

} // namespace zoksig
} // namespace zokfw

#endif
