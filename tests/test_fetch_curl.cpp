/* Downloads through libcurl against real servers on loopback, and the
 * command-line TFTP fall-back for old TFTP servers. */
#include "zokfw/fetch.h"

#include "support/fetch_servers.h"
#include "support/files.h"
#include "support/testenv.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

/* Binary content with the bytes a text-mode transfer would mangle. */
std::string package_bytes(size_t n, unsigned seed)
{
    std::string s = random_bytes(n, seed);
    const std::string tricky = "\r\n\r\0\n\r\r\n";
    for (size_t i = 0; i + tricky.size() < n; i += 97)
        s.replace(i, tricky.size(), tricky);
    return s;
}

struct Fetched {
    int rc = 0;
    std::string path;
    int remove = 0;
};

Fetched fetch(const std::string &url, const char *user = nullptr, const char *password = nullptr)
{
    Fetched f;
    char *local = nullptr;
    f.rc = get_file_by_url(url.c_str(), user, password, &local, &f.remove);
    if (local != nullptr)
        f.path = local;
    std::free(local);
    return f;
}

class Download : public ::testing::Test {
protected:
    TempRoot root;
    std::string srv = root.path("/srv");

    void SetUp() override
    {
        ASSERT_EQ(::mkdir(srv.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((srv + "/dir").c_str(), 0755), 0);
    }
    std::string put(const std::string &rel, const std::string &content)
    {
        write_file(srv + rel, content);
        ::chmod((srv + rel).c_str(), 0644);
        return content;
    }
    void expect_package(const Fetched &f, const std::string &content)
    {
        EXPECT_EQ(f.rc, 0);
        EXPECT_EQ(f.remove, 1);
        EXPECT_EQ(f.path.rfind(root.path("/fwupd/zok_"), 0), 0u) << f.path;
        EXPECT_TRUE(read_file(f.path) == content) << "fetched file differs from the served one";
    }
    /* A failed fetch leaves nothing behind in /fwupd and nothing to remove. */
    void expect_nothing_left(const Fetched &f)
    {
        EXPECT_EQ(f.remove, 0);
        EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty());
    }
};

/* ---- HTTP ---- */

struct HttpCase {
    const char *name;
    const char *server_user, *server_password; // server_user null: no authentication
    const char *path;
    const char *user, *password;
    int expected;
    const char *credentials_seen; // as the server decoded them, or NONE
};

void PrintTo(const HttpCase &c, std::ostream *os)
{
    *os << c.name;
}

class Http : public Download, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(Http, TransfersOrFailsCleanly)
{
    const HttpCase &c = GetParam();
    const std::string content = put("/dir/package.zip", package_bytes(300000, 7));
    HttpServer server;
    ASSERT_TRUE(server.start(srv, root.path("/http.log"), c.server_user, c.server_password));

    const Fetched f = fetch(server.url(c.path), c.user, c.password);
    EXPECT_EQ(f.rc, c.expected);
    if (c.expected == 0) {
        expect_package(f, content);
    } else {
        expect_nothing_left(f);
        EXPECT_NE(root.log().find("curl_get_file_by_url: Return code from curl= " +
                                  std::to_string(CURLE_HTTP_RETURNED_ERROR) + "\n"),
                  std::string::npos)
            << root.log();
    }
    const auto requests = split_lines(read_file(root.path("/http.log")));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), std::string(c.path) + " " + c.credentials_seen);
    if (c.password != nullptr) {
        EXPECT_EQ(root.log().find(c.password), std::string::npos) << "password in the log";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http,
    ::testing::Values(
        HttpCase{"plain", nullptr, nullptr, "/dir/package.zip", nullptr, nullptr, 0, "NONE"},
        HttpCase{"basic_auth", "alice", "pa:ss,w0rd", "/dir/package.zip", "alice", "pa:ss,w0rd", 0,
                 "alice:pa:ss,w0rd"},
        // A user name alone goes out as "user" with an empty password.
        HttpCase{"user_without_password", "alice", nullptr, "/dir/package.zip", "alice", nullptr, 0,
                 "alice:"},
        // A password without a user name is not sent at all.
        HttpCase{"password_without_user", "alice", "x", "/dir/package.zip", nullptr, "x", -ESRCH,
                 "NONE"},
        HttpCase{"wrong_password", "alice", "right", "/dir/package.zip", "alice", "wrong", -ESRCH,
                 "alice:wrong"},
        HttpCase{"not_found", nullptr, nullptr, "/dir/missing.zip", nullptr, nullptr, -ESRCH,
                 "NONE"},
        HttpCase{"forbidden", nullptr, nullptr, "/status/403", nullptr, nullptr, -ESRCH, "NONE"},
        HttpCase{"server_error", nullptr, nullptr, "/status/500", nullptr, nullptr, -ESRCH,
                 "NONE"}),
    [](const ::testing::TestParamInfo<HttpCase> &i) { return std::string(i.param.name); });

TEST_F(Download, LargePackageArrivesWhole)
{
    const std::string content = put("/big.bin", package_bytes(24u << 20, 3));
    HttpServer server;
    ASSERT_TRUE(server.start(srv, root.path("/http.log")));
    expect_package(fetch(server.url("/big.bin")), content);
}

TEST_F(Download, UnreachableServerIsAFailedTransfer)
{
    const int port = free_tcp_port();
    ASSERT_GT(port, 0);
    const Fetched f = fetch("http://127.0.0.1:" + std::to_string(port) + "/package.zip");
    EXPECT_EQ(f.rc, -ESRCH);
    expect_nothing_left(f);
    EXPECT_NE(root.log().find("curl_get_file_by_url: Return code from curl= " +
                              std::to_string(CURLE_COULDNT_CONNECT) + "\n"),
              std::string::npos)
        << root.log();
}

TEST_F(Download, MalformedUrlGivesMinusFour)
{
    struct Case {
        const char *url;
        const char *logged;
    } cases[] = {
        {"http://", "http://"},
        {"http://bad host/x", "http://bad host/x"},
        // A password in the URL never reaches the log.
        {"http://bob:topsecret@/x", "http://bob:***@/x"},
    };
    for (const Case &c : cases) {
        const Fetched f = fetch(c.url);
        EXPECT_EQ(f.rc, -4) << c.url;
        expect_nothing_left(f);
        EXPECT_NE(root.log().find(std::string("curl_get_file_by_url: Malformed URL ") + c.logged +
                                  "\n"),
                  std::string::npos)
            << root.log();
    }
    EXPECT_EQ(root.log().find("topsecret"), std::string::npos);
}

/* ---- TFTP: a current server through libcurl ---- */

TEST_F(Download, TftpServerThroughLibcurl)
{
    const std::string content = put("/dir/image.bin", package_bytes(200000, 5));
    TftpdHpa server;
    ASSERT_TRUE(server.start(srv)) << "in.tftpd did not come up";
    const Fetched f = fetch(server.url("/dir/image.bin"));
    expect_package(f, content);
    ::unlink(f.path.c_str());

    const Fetched missing = fetch(server.url("/dir/none.bin"));
    EXPECT_EQ(missing.rc, -ESRCH);
    expect_nothing_left(missing);
    EXPECT_NE(root.log().find("curl_get_file_by_url: Return code from curl= " +
                              std::to_string(CURLE_TFTP_NOTFOUND) + "\n"),
              std::string::npos)
        << root.log();
}

/* ---- TFTP: an old server, fall-back to /usr/bin/tftp ---- */

std::vector<std::string> plain_requests(const std::vector<std::string> &lines)
{
    std::vector<std::string> plain;
    for (const std::string &l : lines)
        if (std::count(l.begin(), l.end(), ' ') == 2)
            plain.push_back(l);
    return plain;
}

TEST_F(Download, OldTftpServerFallsBackToTheClient)
{
    // Long enough for several 512-byte blocks, not a multiple of 512.
    const std::string content = put("/dir/image.bin", package_bytes(5000, 11));
    OldTftpServer server;
    const auto started = server.start(srv, root.path("/tftp.log"));
    if (started == OldTftpServer::Start::PortUnavailable)
        GTEST_SKIP() << server.error();
    ASSERT_EQ(started, OldTftpServer::Start::Ok) << server.error();

    const Fetched f = fetch("tftp://127.0.0.1/dir/image.bin");
    expect_package(f, content);
    EXPECT_NE(root.log().find("curl_get_file_by_url: User is using a very old TFTP server that curl "
                              "doesn't support. Let's try and fall back to commandline tftp\n"),
              std::string::npos)
        << root.log();

    // libcurl asked once with options; the client asked exactly once, plainly,
    // for the path without its leading '/' (its default mode is netascii,
    // which the comparison above shows to arrive unchanged).
    const auto requests = split_lines(read_file(root.path("/tftp.log")));
    const auto plain = plain_requests(requests);
    ASSERT_EQ(plain.size(), 1u) << read_file(root.path("/tftp.log"));
    EXPECT_EQ(plain[0], "RRQ dir/image.bin netascii");
    EXPECT_EQ(requests.size(), 2u) << read_file(root.path("/tftp.log"));
}

TEST_F(Download, OldTftpServerWithoutTheFileFails)
{
    OldTftpServer server;
    const auto started = server.start(srv, root.path("/tftp.log"));
    if (started == OldTftpServer::Start::PortUnavailable)
        GTEST_SKIP() << server.error();
    ASSERT_EQ(started, OldTftpServer::Start::Ok) << server.error();

    const Fetched f = fetch("tftp://127.0.0.1/dir/none.bin");
    EXPECT_EQ(f.rc, -1);
    expect_nothing_left(f);
    EXPECT_NE(root.log().find("fork_tftp_get_file_by_url: tftp failed (exit status 0): Error code 1"),
              std::string::npos)
        << root.log();
}

/* ---- the client run itself, with a stand-in at /usr/bin/tftp ---- */

/* Records its arguments (one per line) and behaves as FAKE_TFTP_MODE says. */
const char *const kFakeClient = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_TFTP_ARGS"
case "$FAKE_TFTP_MODE" in
  ok) printf 'payload' > "$5"; exit 0 ;;
  status) exit 3 ;;
  report) echo "Error code 2: Access violation"; exit 0 ;;
  killed) kill -9 $$ ;;
esac
exit 0
)";

struct ClientCase {
    const char *name;
    const char *url;
    const char *mode;
    bool executable;
    int expected;
    const char *args;   // recorded arguments joined by ' ', null: never run
    const char *logged; // a fragment of the log, or null
};

void PrintTo(const ClientCase &c, std::ostream *os)
{
    *os << c.name;
}

class TftpClient : public ::testing::TestWithParam<ClientCase> {
protected:
    TempRoot root;
};

TEST_P(TftpClient, RunsTheClientSafely)
{
    const ClientCase &c = GetParam();
    const std::string fake = root.path("/fake-tftp");
    write_file(fake, kFakeClient);
    ASSERT_EQ(::chmod(fake.c_str(), c.executable ? 0755 : 0644), 0);
    const std::string args_file = root.path("/tftp.args");
    const std::string local = root.path("/fwupd/zok_abcdef");
    write_file(local, "");
    ::setenv("FAKE_TFTP_ARGS", args_file.c_str(), 1);
    ::setenv("FAKE_TFTP_MODE", c.mode, 1);

    std::string why;
    const NamespaceRun run = run_in_mount_namespace(
        [&] {
            ASSERT_EQ(::mount(fake.c_str(), "/usr/bin/tftp", nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            EXPECT_EQ(fork_tftp_get_file_by_url(c.url, local.c_str()), c.expected);
        },
        &why);
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace to replace /usr/bin/tftp in: " << why;
    ASSERT_EQ(run, NamespaceRun::Passed);

    if (c.args == nullptr) {
        EXPECT_FALSE(exists(args_file)) << "the client ran: " << read_file(args_file);
    } else {
        std::string joined;
        for (const std::string &a : split_lines(read_file(args_file)))
            joined += (joined.empty() ? "" : " ") + a;
        std::string expected = c.args;
        expected.replace(expected.find("LOCAL"), 5, local);
        EXPECT_EQ(joined, expected);
    }
    if (c.logged != nullptr) {
        EXPECT_NE(root.log().find(c.logged), std::string::npos) << root.log();
    }
    if (std::string(c.mode) == "ok" && c.expected == 0) {
        EXPECT_EQ(read_file(local), "payload");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TftpClient,
    ::testing::Values(
        ClientCase{"fetched", "tftp://10.0.0.1/dir/image.bin", "ok", true, 0,
                   "10.0.0.1 -c get dir/image.bin LOCAL", nullptr},
        ClientCase{"exit_status", "tftp://10.0.0.1/image.bin", "status", true, -1,
                   "10.0.0.1 -c get image.bin LOCAL",
                   "fork_tftp_get_file_by_url: tftp failed (exit status 3)"},
        ClientCase{"error_report", "tftp://10.0.0.1/image.bin", "report", true, -1,
                   "10.0.0.1 -c get image.bin LOCAL", "Error code 2: Access violation"},
        ClientCase{"killed", "tftp://10.0.0.1/image.bin", "killed", true, -1,
                   "10.0.0.1 -c get image.bin LOCAL",
                   "fork_tftp_get_file_by_url: tftp killed by signal 9"},
        ClientCase{"not_startable", "tftp://10.0.0.1/image.bin", "ok", false, -1, nullptr,
                   "fork_tftp_get_file_by_url: execvp() failed d\n"},
        ClientCase{"host_as_option", "tftp://-v/image.bin", "ok", true, -1, nullptr,
                   "fork_tftp_get_file_by_url: Refusing to run tftp for tftp://-v/image.bin"},
        ClientCase{"file_as_option", "tftp://10.0.0.1/-c", "ok", true, -1, nullptr,
                   "fork_tftp_get_file_by_url: Refusing"},
        ClientCase{"no_file", "tftp://10.0.0.1/", "ok", true, -1, nullptr,
                   "fork_tftp_get_file_by_url: Refusing"},
        ClientCase{"no_path", "tftp://10.0.0.1", "ok", true, -1, nullptr,
                   "fork_tftp_get_file_by_url: Refusing"}),
    [](const ::testing::TestParamInfo<ClientCase> &i) { return std::string(i.param.name); });

} // namespace
