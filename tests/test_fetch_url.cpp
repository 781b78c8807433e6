/* URL dispatch, the file:// branch and the shared file helpers. */
#include "zokfw/fetch.h"

#include "support/files.h"
#include "support/testenv.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using zokfw::test::TempRoot;
using zokfw::test::dir_entries;
using zokfw::test::exists;
using zokfw::test::random_bytes;
using zokfw::test::read_file;
using zokfw::test::write_file;

namespace {

std::string text_or_null(char *p)
{
    std::string s = p != nullptr ? std::string("\"") + p + "\"" : "null";
    std::free(p);
    return s;
}

/* ---- URL splitting ---- */

struct SplitCase {
    const char *url;
    const char *scheme, *host, *path; // null: the part is missing
};

class UrlSplit : public ::testing::TestWithParam<SplitCase> {};

std::string quoted(const char *p)
{
    return p != nullptr ? std::string("\"") + p + "\"" : "null";
}

TEST_P(UrlSplit, GivesSchemeHostAndPath)
{
    const SplitCase &c = GetParam();
    EXPECT_EQ(text_or_null(get_proto_from_url(c.url)), quoted(c.scheme));
    EXPECT_EQ(text_or_null(get_hostname_from_url(c.url)), quoted(c.host));
    EXPECT_EQ(text_or_null(get_remote_path_from_url(c.url)), quoted(c.path));

    char *scheme = reinterpret_cast<char *>(1), *host = scheme, *path = scheme;
    EXPECT_EQ(parse_url(c.url, &scheme, &host, &path), 0);
    EXPECT_EQ(text_or_null(scheme), quoted(c.scheme));
    EXPECT_EQ(text_or_null(host), quoted(c.host));
    EXPECT_EQ(text_or_null(path), quoted(c.path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlSplit,
    ::testing::Values(SplitCase{"tftp://10.0.0.1/dir/image.bin", "tftp", "10.0.0.1", "/dir/image.bin"},
                      SplitCase{"tftp://10.0.0.1", "tftp", nullptr, nullptr},
                      SplitCase{"://host/x", "", "host", "/x"},
                      SplitCase{"no-scheme/dir/file", nullptr, nullptr, nullptr},
                      SplitCase{"http://user@host:8080/a?b", "http", "user@host:8080", "/a?b"},
                      SplitCase{"ftp:///abs", "ftp", "", "/abs"},
                      SplitCase{"a://b://c/d", "a", "b:", "//c/d"},
                      SplitCase{"tftp://h/", "tftp", "h", "/"}));

TEST(UrlSplit, OutputsMayBeLeftOut)
{
    char *host = nullptr;
    EXPECT_EQ(parse_url("tftp://10.0.0.1/x", nullptr, &host, nullptr), 0);
    EXPECT_EQ(text_or_null(host), "\"10.0.0.1\"");
    EXPECT_EQ(parse_url(nullptr, nullptr, nullptr, nullptr), 0);
}

/* ---- dispatch and file:// ---- */

class LocalFetch : public ::testing::Test {
protected:
    TempRoot root;
    char *local = nullptr;
    int remove = 0;

    void TearDown() override { std::free(local); }
};

TEST_F(LocalFetch, ExistingFileIsUsedInPlace)
{
    const std::string pkg = root.path("/pkgs/package.zip");
    write_file(pkg, "PK payload");
    ASSERT_EQ(get_file_by_url(("file://" + pkg).c_str(), "user", "pw", &local, &remove), 0);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(std::string(local), pkg);
    EXPECT_EQ(remove, 0);
    EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty()) << "a local package must not be copied";
}

TEST_F(LocalFetch, DirectoryOnlyNeedsToExist)
{
    ASSERT_EQ(get_file_by_url(("file://" + root.path("/var")).c_str(), nullptr, nullptr, &local,
                              &remove),
              0);
    EXPECT_EQ(std::string(local), root.path("/var"));
}

TEST_F(LocalFetch, RelativePathIsTakenFromTheWorkingDirectory)
{
    write_file(root.path("/work/package.zip"), "x");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(root.path("/work").c_str()), 0);
    const int rc = get_file_by_url("file://package.zip", nullptr, nullptr, &local, &remove);
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(local, "package.zip");
}

TEST_F(LocalFetch, MissingFileLeavesTheOutputsUntouched)
{
    char sentinel[] = "untouched";
    local = sentinel;
    remove = 7;
    EXPECT_EQ(get_file_by_url(("file://" + root.path("/nope.zip")).c_str(), nullptr, nullptr,
                              &local, &remove),
              -ESRCH);
    EXPECT_EQ(local, sentinel);
    EXPECT_EQ(remove, 7);
    local = nullptr;
}

TEST_F(LocalFetch, MissingArgumentsAreRefused)
{
    EXPECT_EQ(get_file_by_url(nullptr, nullptr, nullptr, &local, &remove), -1);
    EXPECT_EQ(get_file_by_url("file:///etc/hostname", nullptr, nullptr, nullptr, &remove), -1);
    EXPECT_EQ(get_file_by_url("file:///etc/hostname", nullptr, nullptr, &local, nullptr), -1);
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(remove, 0);
}

/* The scheme tests are exact and case-sensitive: FILE:// is not the local
 * branch, it goes to libcurl, which fetches no local files: a malformed URL,
 * and nothing is copied into /fwupd. */
TEST_F(LocalFetch, CapitalSchemeIsRefusedByLibcurl)
{
    const std::string pkg = root.path("/pkgs/package.zip");
    write_file(pkg, random_bytes(70000, 1));
    EXPECT_EQ(get_file_by_url(("FILE://" + pkg).c_str(), nullptr, nullptr, &local, &remove), -4);
    EXPECT_EQ(remove, 0);
    EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty());
    EXPECT_NE(root.log().find("curl_get_file_by_url: Malformed URL FILE://" + pkg + "\n"),
              std::string::npos)
        << root.log();
}

/* cifs:// reaches the share fetcher, which refuses to mount without
 * credentials before touching anything. */
TEST_F(LocalFetch, CifsSchemeGoesToTheShareFetcher)
{
    EXPECT_EQ(get_file_by_url("cifs:////127.0.0.1/share/p.zip", nullptr, nullptr, &local, &remove),
              -1);
    EXPECT_NE(root.log().find("cifs_mount_share: "), std::string::npos) << root.log();
    EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty());
}

/* ---- temporary names ---- */

TEST(TmpFileName, BufferMustHoldTheNameBelowTheRoot)
{
    TempRoot root;
    const int need = static_cast<int>(root.dir().size()) + 18;
    std::vector<char> buffer(need + 8, 'x');

    EXPECT_EQ(get_tmp_file_name(buffer.data(), need - 1), -1);
    EXPECT_EQ(get_tmp_file_name(buffer.data(), 0), -1);
    EXPECT_EQ(get_tmp_file_name(buffer.data(), -5), -1);
    EXPECT_EQ(get_tmp_file_name(nullptr, need), -1);
    EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty());

    ASSERT_EQ(get_tmp_file_name(buffer.data(), need), 0);
    const std::string name = buffer.data();
    EXPECT_EQ(name.size(), static_cast<size_t>(need - 1));
    EXPECT_EQ(name.rfind(root.path("/fwupd/zok_"), 0), 0u) << name;
    struct stat st;
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<char> second(need);
    ASSERT_EQ(get_tmp_file_name(second.data(), need), 0);
    EXPECT_NE(name, std::string(second.data()));
    EXPECT_EQ(dir_entries(root.path("/fwupd")).size(), 2u);
}

TEST(TmpFileName, MissingDirectoryGivesENOENT)
{
    TempRoot root;
    ASSERT_EQ(::rmdir(root.path("/fwupd").c_str()), 0);
    std::vector<char> buffer(root.dir().size() + 20);
    EXPECT_EQ(get_tmp_file_name(buffer.data(), static_cast<int>(buffer.size())), -ENOENT);
}

/* Without a root the name is "/fwupd/zok_XXXXXX": 17 bytes are one short, 18
 * pass the length test (and then depend on /fwupd existing on the machine). */
TEST(TmpFileName, WithoutRootTheNameTakesEighteenBytes)
{
    ::unsetenv("ZOKFW_ROOT");
    char buffer[32];
    EXPECT_EQ(get_tmp_file_name(buffer, 17), -1);
    const int rc = get_tmp_file_name(buffer, 18);
    struct stat st;
    if (::stat("/fwupd", &st) == 0 && S_ISDIR(st.st_mode)) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(std::strlen(buffer), 17u);
        EXPECT_EQ(std::string(buffer).rfind("/fwupd/zok_", 0), 0u);
        ::unlink(buffer);
    } else {
        EXPECT_EQ(rc, -ENOENT) << "the length test passed, only the directory is missing";
    }
}

/* ---- file copy ---- */

class CopyFile : public ::testing::TestWithParam<size_t> {
protected:
    TempRoot root;
};

TEST_P(CopyFile, CopiesEveryByte)
{
    const std::string src = root.path("/src.bin");
    const std::string dst = root.path("/fwupd/dst.bin");
    const std::string content = random_bytes(GetParam(), static_cast<unsigned>(GetParam()));
    write_file(src, content);
    const mode_t mask = ::umask(022);
    const int rc = copy_file(src.c_str(), dst.c_str());
    ::umask(mask);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(read_file(dst) == content) << "copy differs from the source";
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Empty, one byte, around the copy buffer size, several buffers and a tail.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyFile,
                         ::testing::Values(0, 1, 4096, (1u << 20) - 1, 1u << 20,
                                           3 * (1u << 20) + 17));

TEST(CopyFileErrors, MissingSourceCreatesNoDestination)
{
    TempRoot root;
    const std::string dst = root.path("/fwupd/dst.bin");
    EXPECT_EQ(copy_file(root.path("/missing").c_str(), dst.c_str()), -ENOENT);
    EXPECT_FALSE(exists(dst));
}

TEST(CopyFileErrors, EachFailureHasItsCode)
{
    TempRoot root;
    const std::string src = root.path("/src.bin");
    write_file(src, "data");
    struct Case {
        const char *what;
        std::string source, destination;
        int expected;
    } cases[] = {
        {"destination directory missing", src, root.path("/none/dst"), -ENOENT},
        {"source is a directory (read fails)", root.path("/fwupd"), root.path("/tmp/d1"), -EISDIR},
        {"destination full (write fails)", src, "/dev/full", -1},
        {"null source", "", root.path("/tmp/d2"), -ENOENT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(copy_file(c.source.empty() ? nullptr : c.source.c_str(), c.destination.c_str()),
                  c.expected)
            << c.what;
}

TEST(FileExists, FollowsLinksAndAcceptsAnyKind)
{
    TempRoot root;
    write_file(root.path("/f"), "");
    ASSERT_EQ(::symlink(root.path("/f").c_str(), root.path("/good-link").c_str()), 0);
    ASSERT_EQ(::symlink(root.path("/gone").c_str(), root.path("/bad-link").c_str()), 0);
    EXPECT_EQ(file_exists(root.path("/f").c_str()), 1);
    EXPECT_EQ(file_exists(root.path("/fwupd").c_str()), 1);
    EXPECT_EQ(file_exists(root.path("/good-link").c_str()), 1);
    EXPECT_EQ(file_exists(root.path("/bad-link").c_str()), 0);
    EXPECT_EQ(file_exists(root.path("/gone").c_str()), 0);
    EXPECT_EQ(file_exists(nullptr), 0);
}

} // namespace
