/* Package signatures: zokfw-sign and VerifySignature against packages made
 * with Info-ZIP zip and keys made with openssl. */
#include "platform/signature.h"
#include "platform/unzip.h"
#include "support/testenv.h"

#include <nlohmann/json.hpp>
#include <zokfw/history.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using zokfw::test::exists;
using zokfw::test::read_file;
using zokfw::test::run;
using zokfw::test::write_file;

namespace {

/* VerifySignature's results. */
constexpr int kValid = 0;
constexpr int kUnreadable = 1;
constexpr int kNotSigned = 2;
constexpr int kBadSignature = 3;
constexpr int kNoKeys = 4;
constexpr int kAmbiguous = 6;
constexpr int kRevoked = ZOKFW_SIG_REVOKED;

/* The signature comment: "ZOKSIG1 " and 88 characters of base64. */
constexpr size_t kCommentSize = 96;

class Signature : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys = root.path("/etc/zokfw/keys");
        key = root.path("/tmp/signing.pem");
        other = root.path("/tmp/other.pem");
        pkg = root.path("/tmp/pkg.zip");
        ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null"), 0);
        ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out '" + other + "' 2>/dev/null"), 0);
        ASSERT_EQ(run("openssl pkey -in '" + key + "' -pubout -out '" + keys + "/trusted.pem'"), 0);
        const std::string src = root.path("/tmp/src");
        write_file(src + "/package.xml", "<SoftwareComponent vendorVersion=\"2.0\"/>\n");
        write_file(src + "/payload/fw.bin", std::string(3000, 'F') + "end");
        ASSERT_EQ(run("cd '" + src + "' && zip -qr '" + pkg + "' package.xml payload"), 0);
        unsigned_bytes = read_file(pkg);
    }

    int sign(const std::string &with, const std::string &package)
    {
        return run("'" + zokfw::test::build_dir() + "/zokfw-sign' --key '" + with + "' '" + package +
                   "' 2>/dev/null");
    }

    zokfw::test::TempRoot root;
    std::string keys, key, other, pkg, unsigned_bytes;
};

TEST_F(Signature, SignedPackageVerifies)
{
    ASSERT_EQ(sign(key, pkg), 0);
    EXPECT_EQ(VerifySignature(pkg.c_str()), kValid);
    const std::string signed_bytes = read_file(pkg);
    /* Info-ZIP writes an empty comment; only the comment changed. */
    ASSERT_EQ(signed_bytes.size(), unsigned_bytes.size() + kCommentSize);
    EXPECT_EQ(signed_bytes.compare(0, unsigned_bytes.size() - 2, unsigned_bytes, 0, unsigned_bytes.size() - 2), 0);
    EXPECT_EQ(signed_bytes.substr(unsigned_bytes.size(), 8), "ZOKSIG1 ");
}

/* The format as documented, checked without the verifier: an Ed25519
 * signature, in base64 after "ZOKSIG1 ", over the SHA-256 digest of every
 * byte before the end record's comment-length field. */
TEST_F(Signature, SignatureCoversTheDigestOfEverythingBeforeTheCommentLength)
{
    ASSERT_EQ(sign(key, pkg), 0);
    const std::string bytes = read_file(pkg);
    const size_t eocd = bytes.size() - kCommentSize - 22;
    ASSERT_EQ(bytes.compare(eocd, 4, "PK\x05\x06"), 0);
    ASSERT_EQ(static_cast<unsigned char>(bytes[eocd + 20]), kCommentSize);
    ASSERT_EQ(bytes[eocd + 21], 0);

    unsigned char digest[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), eocd + 20, digest, &len, EVP_sha256(), nullptr), 1);
    unsigned char sig[66];
    ASSERT_EQ(EVP_DecodeBlock(sig, reinterpret_cast<const unsigned char *>(bytes.data()) + eocd + 22 + 8, 88), 66);

    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen((keys + "/trusted.pem").c_str(), "r"), &std::fclose);
    ASSERT_TRUE(f);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> pub(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr),
                                                         &EVP_PKEY_free);
    ASSERT_TRUE(pub);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig, 64, digest, sizeof digest), 1);
}

TEST_F(Signature, EveryChangedByteIsRejected)
{
    ASSERT_EQ(sign(key, pkg), 0);
    const std::string good = read_file(pkg);
    const std::string bad = root.path("/tmp/bad.zip");
    for (size_t i = 0; i < good.size(); ++i) {
        std::string b = good;
        b[i] = static_cast<char>(b[i] ^ 0x01);
        write_file(bad, b);
        EXPECT_NE(VerifySignature(bad.c_str()), kValid) << "byte " << i << " flipped";
    }
    /* Every other character in every place of the signature text: the last
     * character before the padding has unused bits, and a decoder that
     * ignored them would accept a changed comment. */
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    for (size_t i = good.size() - kCommentSize + 8; i < good.size(); ++i) {
        for (char c : alphabet) {
            if (c == good[i])
                continue;
            std::string b = good;
            b[i] = c;
            write_file(bad, b);
            EXPECT_NE(VerifySignature(bad.c_str()), kValid) << "comment byte " << i << " set to " << c;
        }
    }
}

TEST_F(Signature, UnsignedTruncatedExtendedAndForeignAreRejected)
{
    ASSERT_EQ(sign(key, pkg), 0);
    const std::string good = read_file(pkg);
    const std::string foreign = root.path("/tmp/foreign.zip");
    write_file(foreign, unsigned_bytes);
    ASSERT_EQ(sign(other, foreign), 0);
    /* A comment that starts like a signature but is not one. */
    std::string lookalike = unsigned_bytes;
    lookalike[lookalike.size() - 2] = static_cast<char>(kCommentSize);
    lookalike += "ZOKSIG1 " + std::string(88, 'A');
    /* Nothing but end-record signatures: the search must stay in bounds. */
    std::string hostile;
    for (int i = 0; i < 40000; ++i)
        hostile += std::string("PK\x05\x06", 4);

    struct Case {
        const char *what;
        std::string bytes;
        int rc;
    } cases[] = {
        {"unsigned Info-ZIP archive", unsigned_bytes, kNotSigned},
        {"signed by a key that is not trusted", read_file(foreign), kBadSignature},
        {"last byte cut", good.substr(0, good.size() - 1), kNotSigned},
        {"comment cut", good.substr(0, good.size() - kCommentSize), kNotSigned},
        {"cut in half", good.substr(0, good.size() / 2), kNotSigned},
        {"shorter than an end record", good.substr(0, 21), kNotSigned},
        {"empty file", "", kNotSigned},
        {"a byte appended", good + "x", kNotSigned},
        {"signature comment of zeros", lookalike, kNotSigned},
        {"signature records only", hostile, kNotSigned},
        {"not a zip archive", std::string(5000, 'z'), kNotSigned},
    };
    const std::string path = root.path("/tmp/case.zip");
    for (const Case &c : cases) {
        write_file(path, c.bytes);
        EXPECT_EQ(VerifySignature(path.c_str()), c.rc) << c.what;
    }
    EXPECT_EQ(VerifySignature(root.path("/tmp/missing.zip").c_str()), kUnreadable);
    EXPECT_EQ(VerifySignature(root.path("/tmp").c_str()), kUnreadable);
    EXPECT_EQ(VerifySignature(nullptr), kUnreadable);
}

TEST_F(Signature, SignedArchiveMustReadOneWay)
{
    const std::string src = root.path("/tmp/src");
    /* A stored member whose data is an end record: a reader searching
     * back from the end could settle on it. */
    write_file(src + "/tail.bin", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    const std::string second_end = root.path("/tmp/second_end.zip");
    ASSERT_EQ(run("cd '" + src + "' && zip -q0r '" + second_end + "' package.xml payload tail.bin"), 0);
    /* Bytes before the first member: the directory no longer ends where
     * the end record says. */
    const std::string shifted = root.path("/tmp/shifted.zip");
    write_file(shifted, std::string(100, 'J') + unsigned_bytes);
    /* Zip64 records between the directory and the end record are sound. */
    const std::string zip64 = root.path("/tmp/zip64.zip");
    ASSERT_EQ(run("cd '" + src + "' && zip -q -fz -r '" + zip64 + "' package.xml payload"), 0);

    struct Case {
        const char *what;
        std::string path;
        int rc;
    } cases[] = {
        {"second end record in the signed bytes", second_end, kAmbiguous},
        {"directory does not end at the end record", shifted, kAmbiguous},
        {"zip64 archive", zip64, kValid},
        {"plain archive", pkg, kValid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sign(key, c.path), 0);
        EXPECT_EQ(VerifySignature(c.path.c_str()), c.rc);
    }
}

TEST_F(Signature, TrustedKeysComeFromTheKeysDirectory)
{
    ASSERT_EQ(sign(key, pkg), 0);
    const std::string trusted = read_file(keys + "/trusted.pem");
    ASSERT_EQ(run("openssl pkey -in '" + other + "' -pubout -out '" + root.path("/tmp/other.pub") + "'"), 0);
    const std::string untrusted = read_file(root.path("/tmp/other.pub"));
    ASSERT_EQ(run("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                  "openssl pkey -pubout -out '" + root.path("/tmp/rsa.pub") + "'"),
              0);
    const std::string rsa = read_file(root.path("/tmp/rsa.pub"));

    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; /* name, content */
        int rc;
    } cases[] = {
        {"no key files", {}, kNoKeys},
        {"only another key", {{"other.pem", untrusted}}, kBadSignature},
        {"only junk and a non-Ed25519 key", {{"junk.pem", "not a key\n"}, {"rsa.pem", rsa}}, kNoKeys},
        {"the key among others", {{"a.pem", untrusted}, {"b.pem", "junk"}, {"c.pem", trusted}}, kValid},
        {"the key second in one file", {{"bundle.pem", untrusted + rsa + trusted}}, kValid},
        {"the key under another name", {{"vendor.crt", trusted}}, kValid},
    };
    for (const Case &c : cases) {
        zokfw::test::remove_tree(keys);
        ASSERT_EQ(::mkdir(keys.c_str(), 0755), 0);
        for (const auto &f : c.files)
            write_file(keys + "/" + f.first, f.second);
        EXPECT_EQ(VerifySignature(pkg.c_str()), c.rc) << c.what;
    }
    zokfw::test::remove_tree(keys);
    EXPECT_EQ(VerifySignature(pkg.c_str()), kNoKeys) << "no keys directory";
}

TEST_F(Signature, SigningAgainReplacesTheSignature)
{
    ASSERT_EQ(sign(key, pkg), 0);
    const size_t size = read_file(pkg).size();
    ASSERT_EQ(sign(key, pkg), 0);
    EXPECT_EQ(read_file(pkg).size(), size);
    EXPECT_EQ(VerifySignature(pkg.c_str()), kValid);
    ASSERT_EQ(sign(other, pkg), 0);
    EXPECT_EQ(VerifySignature(pkg.c_str()), kBadSignature);
    ASSERT_EQ(sign(key, pkg), 0);
    EXPECT_EQ(VerifySignature(pkg.c_str()), kValid);
}

TEST_F(Signature, LongerCommentIsReplaced)
{
    const std::string comment(300, 'c');
    ASSERT_EQ(run("echo '" + comment + "' | zip -qz '" + pkg + "'"), 0);
    ASSERT_GT(read_file(pkg).size(), unsigned_bytes.size() + 300);
    ASSERT_EQ(sign(key, pkg), 0);
    EXPECT_EQ(read_file(pkg).size(), unsigned_bytes.size() + kCommentSize);
    EXPECT_EQ(VerifySignature(pkg.c_str()), kValid);
}

TEST_F(Signature, SignedPackageStaysAnOrdinaryZip)
{
    ASSERT_EQ(sign(key, pkg), 0);
    ASSERT_EQ(run("zip -T -q '" + pkg + "' >/dev/null"), 0);
    const std::string dest = root.path("/tmp/zok_dest");
    std::string a[] = {"unzip", "-o", "-q", pkg, "-d", dest, "package.xml", "payload*"};
    char *argv[] = {&a[0][0], &a[1][0], &a[2][0], &a[3][0], &a[4][0], &a[5][0], &a[6][0], &a[7][0], nullptr};
    ASSERT_EQ(UzpMain(8, argv), 0);
    EXPECT_EQ(read_file(dest + "/payload/fw.bin"), std::string(3000, 'F') + "end");
}

TEST_F(Signature, SigningToolRefusesBadInput)
{
    write_file(root.path("/tmp/junk.pem"), "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n");
    ASSERT_EQ(run("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out '" +
                  root.path("/tmp/rsa.pem") + "' 2>/dev/null"),
              0);
    write_file(root.path("/tmp/text.zip"), "not a zip archive at all");
    const std::string tool = "'" + zokfw::test::build_dir() + "/zokfw-sign'";
    struct Case {
        const char *what;
        std::string args;
        std::string file; /* must stay untouched */
        int rc;
    } cases[] = {
        {"no arguments", "", pkg, 2},
        {"no key", "'" + pkg + "'", pkg, 2},
        {"no package", "--key '" + key + "'", pkg, 2},
        {"key file missing", "--key '" + root.path("/tmp/none.pem") + "' '" + pkg + "'", pkg, 1},
        {"key not PEM", "--key '" + root.path("/tmp/junk.pem") + "' '" + pkg + "'", pkg, 1},
        {"public key instead of private", "--key '" + keys + "/trusted.pem' '" + pkg + "'", pkg, 1},
        {"RSA key", "--key '" + root.path("/tmp/rsa.pem") + "' '" + pkg + "'", pkg, 1},
        {"package missing", "--key '" + key + "' '" + root.path("/tmp/none.zip") + "'", pkg, 1},
        {"package not a zip", "--key '" + key + "' '" + root.path("/tmp/text.zip") + "'",
         root.path("/tmp/text.zip"), 1},
        {"package is a directory", "--key '" + key + "' '" + root.path("/tmp") + "'", pkg, 1},
    };
    for (const Case &c : cases) {
        const std::string before = read_file(c.file);
        const std::string err = root.path("/tmp/sign.err");
        EXPECT_EQ(run(tool + " " + c.args + " 2>'" + err + "'"), c.rc) << c.what;
        EXPECT_EQ(read_file(c.file), before) << c.what;
        EXPECT_NE(read_file(err).find("zokfw-sign"), std::string::npos) << c.what << ": says nothing";
    }
    EXPECT_FALSE(exists(root.path("/tmp/none.zip")));
}

/* OpenSSL's own view of a key's fingerprint: SHA-256 of the DER public key. */
std::string openssl_fingerprint(zokfw::test::TempRoot &root, const std::string &pem)
{
    const std::string out = root.path("/tmp/fp.txt");
    if (run("openssl pkey -in '" + pem + "' -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-64 >'" + out +
            "'") != 0)
        return "";
    std::string fp = read_file(out);
    while (!fp.empty() && (fp.back() == '\n' || fp.back() == ' '))
        fp.pop_back();
    return fp;
}

TEST_F(Signature, FingerprintIsWhatOpenSslComputesForThePublicKey)
{
    const std::string expected = openssl_fingerprint(root, key);
    ASSERT_EQ(expected.size(), 64u);
    ASSERT_NE(expected, openssl_fingerprint(root, other));
    const std::string tool = "'" + zokfw::test::build_dir() + "/zokfw-sign' --fingerprint ";
    const std::string out = root.path("/tmp/sign.out");
    /* The private key and its public half name the same key. */
    for (const std::string &pem : {key, keys + "/trusted.pem"}) {
        ASSERT_EQ(run(tool + "'" + pem + "' >'" + out + "'"), 0) << pem;
        EXPECT_EQ(read_file(out), expected + "\n") << pem;
    }
    ASSERT_EQ(sign(key, pkg), 0);
    char seen[65] = "";
    EXPECT_EQ(VerifySignatureKey(pkg.c_str(), seen, sizeof seen), kValid);
    EXPECT_EQ(std::string(seen), expected);
    std::unique_ptr<char, void (*)(void *)> list(zokfw_keys_list(), &std::free);
    ASSERT_TRUE(list);
    const nlohmann::json j = nlohmann::json::parse(list.get());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["file"], "trusted.pem");
    EXPECT_EQ(j[0]["fingerprint"], expected);
    EXPECT_EQ(j[0]["revoked"], false);
}

/* A revoked key is refused with its own result while its file is still
 * among the trusted keys, and a revocation names one key only. */
TEST_F(Signature, RevokedKeyIsRefusedWhileStillTrusted)
{
    const std::string fp = openssl_fingerprint(root, key);
    const std::string other_fp = openssl_fingerprint(root, other);
    ASSERT_EQ(fp.size(), 64u);
    ASSERT_EQ(run("openssl pkey -in '" + other + "' -pubout -out '" + keys + "/second.pem'"), 0);
    std::string upper_colons;
    for (size_t i = 0; i < fp.size(); i += 2)
        upper_colons += (i ? ":" : "") + fp.substr(i, 2);
    for (char &c : upper_colons)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string signed_by_key = pkg;
    const std::string signed_by_other = root.path("/tmp/other_signed.zip");
    write_file(signed_by_other, unsigned_bytes);
    ASSERT_EQ(sign(key, signed_by_key), 0);
    ASSERT_EQ(sign(other, signed_by_other), 0);

    struct Case {
        const char *what;
        bool file; /* false: no revocation file */
        std::string revocations;
        int by_key, by_other;
    } cases[] = {
        {"no revocation file", false, "", kValid, kValid},
        {"the key revoked", true, fp + "\n", kRevoked, kValid},
        {"upper case with colons and a comment", true,
         "# leaked 2026-11\n  " + upper_colons + "  # old release key\r\n", kRevoked, kValid},
        {"commented out", true, "# " + fp + "\n", kValid, kValid},
        {"one digit short", true, fp.substr(1) + "\n", kValid, kValid},
        {"both revoked, blank lines between", true, "\n" + other_fp + "\n\n\n" + fp, kRevoked, kRevoked},
    };
    const std::string file = root.path("/etc/zokfw/keys.revoked");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(file.c_str());
        if (c.file)
            write_file(file, c.revocations);
        EXPECT_EQ(VerifySignature(signed_by_key.c_str()), c.by_key);
        EXPECT_EQ(VerifySignature(signed_by_other.c_str()), c.by_other);
        std::unique_ptr<char, void (*)(void *)> list(zokfw_keys_list(), &std::free);
        ASSERT_TRUE(list);
        for (const auto &k : nlohmann::json::parse(list.get())) {
            const bool is_key = k["fingerprint"] == fp;
            EXPECT_EQ(k["revoked"].get<bool>(), (is_key ? c.by_key : c.by_other) == kRevoked) << k.dump();
        }
    }
    /* Revocation wins over a second copy of the key under another name. */
    write_file(file, fp + "\n");
    write_file(keys + "/copy.pem", read_file(keys + "/trusted.pem"));
    EXPECT_EQ(VerifySignature(signed_by_key.c_str()), kRevoked);
}

} // namespace
