/* Downloads through libcurl against real servers on loopback, and the
 * command-line TFTP fall-back for old TFTP servers. */
#include "zokfw/fetch.h"
#include "zokfw/inventory.h"

#include "formats/cab.h"
#include "support/fetch_servers.h"
#include "support/files.h"
#include "support/testenv.h"

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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

/* The fall-back client takes no port beside the host, so the old server must
 * sit on port 69: in a private network namespace, where it meets neither a
 * TFTP server of the machine nor the other tests. */
void with_old_tftp_server(const std::string &dir, const std::string &log,
                          const std::function<void()> &body)
{
    std::string why;
    const NamespaceRun run = run_in_network_namespace(
        [&] {
            OldTftpServer server;
            const auto started = server.start(dir, log);
            ASSERT_EQ(started, OldTftpServer::Start::Ok) << server.error();
            body();
        },
        &why);
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private network namespace for TFTP's port 69: " << why;
    EXPECT_EQ(run, NamespaceRun::Passed);
}

TEST_F(Download, OldTftpServerFallsBackToTheClient)
{
    // Long enough for several 512-byte blocks, not a multiple of 512.
    const std::string content = put("/dir/image.bin", package_bytes(5000, 11));
    with_old_tftp_server(srv, root.path("/tftp.log"), [&] {
        const Fetched f = fetch("tftp://127.0.0.1/dir/image.bin");
        expect_package(f, content);
    });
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
    with_old_tftp_server(srv, root.path("/tftp.log"), [&] {
        const Fetched f = fetch("tftp://127.0.0.1/dir/none.bin");
        EXPECT_EQ(f.rc, -1);
        expect_nothing_left(f);
    });
    EXPECT_NE(root.log().find("fork_tftp_get_file_by_url: tftp failed (exit status 0): Error code 1"),
              std::string::npos)
        << root.log();
}

/* ---- stalled peers ---- */

/* Short limits for the tests; the library's own are 30 s and 60 s. */
class Limits {
public:
    Limits()
    {
        ::setenv("ZOKFW_FETCH_CONNECT_TIMEOUT", "2", 1);
        ::setenv("ZOKFW_FETCH_STALL_TIMEOUT", "2", 1);
    }
    ~Limits()
    {
        ::unsetenv("ZOKFW_FETCH_CONNECT_TIMEOUT");
        ::unsetenv("ZOKFW_FETCH_STALL_TIMEOUT");
    }
};

/* A fetch that must end by itself; one that is still running after a minute
 * would hold the update lock for ever, and the test says so instead of
 * hanging until the harness gives up. */
Fetched bounded_fetch(const std::string &url)
{
    auto done = std::async(std::launch::async, [url] { return fetch(url); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: the fetch of %s still runs after 60 s\n", url.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return done.get();
}

std::string curl_code(int code)
{
    return "curl_get_file_by_url: Return code from curl= " + std::to_string(code) + "\n";
}

enum class Peer { SilentTcp, FullBacklog, HeadersThenNothing, SilentTftp };

struct StallCase {
    const char *name;
    Peer peer;
};

void PrintTo(const StallCase &c, std::ostream *os)
{
    *os << c.name;
}

class Stalled : public Download, public ::testing::WithParamInterface<StallCase> {
protected:
    Limits limits;
};

TEST_P(Stalled, PeerEndsTheTransferWithAFetchError)
{
    const StallCase &c = GetParam();
    SilentTcpListener listener(c.peer == Peer::FullBacklog);
    SilentUdpPort udp;
    HttpServer server;
    std::string url;
    switch (c.peer) {
    case Peer::SilentTcp:
    case Peer::FullBacklog:
        ASSERT_GT(listener.port(), 0);
        url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/package.zip";
        break;
    case Peer::HeadersThenNothing:
        ASSERT_TRUE(server.start(srv, root.path("/http.log")));
        url = server.url("/stall");
        break;
    case Peer::SilentTftp:
        ASSERT_GT(udp.port(), 0);
        url = "tftp://127.0.0.1:" + std::to_string(udp.port()) + "/image.bin";
        break;
    }
    const Fetched f = bounded_fetch(url);
    EXPECT_EQ(f.rc, -ESRCH);
    expect_nothing_left(f);
    EXPECT_NE(root.log().find(curl_code(CURLE_OPERATION_TIMEDOUT)), std::string::npos)
        << root.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stalled,
    ::testing::Values(StallCase{"accepts_and_sends_nothing", Peer::SilentTcp},
                      StallCase{"never_completes_the_connection", Peer::FullBacklog},
                      StallCase{"sends_headers_then_nothing", Peer::HeadersThenNothing},
                      StallCase{"tftp_server_never_answers", Peer::SilentTftp}),
    [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

/* Unusable limits fall back to the defaults (the transfer works as usual). */
TEST_F(Download, UnusableLimitIsIgnoredWithALogLine)
{
    const std::string content = put("/p.zip", package_bytes(1000, 2));
    HttpServer server;
    ASSERT_TRUE(server.start(srv, root.path("/http.log")));
    for (const char *value : {"0", "-3", "ten", "5s", "86401"}) {
        ::setenv("ZOKFW_FETCH_STALL_TIMEOUT", value, 1);
        const Fetched f = fetch(server.url("/p.zip"));
        expect_package(f, content);
        ::unlink(f.path.c_str());
    }
    ::unsetenv("ZOKFW_FETCH_STALL_TIMEOUT");
    EXPECT_NE(root.log().find("curl_get_file_by_url: Ignoring ZOKFW_FETCH_STALL_TIMEOUT: not a "
                              "number of seconds from 1 to 86400\n"),
              std::string::npos)
        << root.log();
}

/* ---- protocols ---- */

/* What a URL may make libcurl do: only http, https, ftp, ftps and tftp, and
 * no redirect is followed. A silent listener shows whether anything
 * connected to the port the URL names. */
struct ProtocolCase {
    const char *name;
    const char *url; // @PORT@: the silent listener, @HTTP@: the HTTP server's base, @ROOT@: the root
    int expected;
    bool connects;      // whether the listener sees a connection
    const char *logged; // a line of the log
};

void PrintTo(const ProtocolCase &c, std::ostream *os)
{
    *os << c.name;
}

class Protocols : public Download, public ::testing::WithParamInterface<ProtocolCase> {
protected:
    Limits limits;
};

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

TEST_P(Protocols, OnlyPackageProtocolsAreFetched)
{
    const ProtocolCase &c = GetParam();
    put("/dir/package.zip", package_bytes(3000, 4));
    write_file(root.path("/secret.txt"), "local secret");
    SilentTcpListener listener;
    ASSERT_GT(listener.port(), 0);
    HttpServer server;
    ASSERT_TRUE(server.start(srv, root.path("/http.log")));
    std::string url = replace_all(c.url, "@PORT@", std::to_string(listener.port()));
    url = replace_all(url, "@HTTP@", server.url(""));
    url = replace_all(url, "@ROOT@", root.dir());

    const Fetched f = bounded_fetch(url);
    EXPECT_EQ(f.rc, c.expected);
    expect_nothing_left(f);
    EXPECT_EQ(listener.connected(), c.connects);
    std::string logged = replace_all(c.logged, "@PORT@", std::to_string(listener.port()));
    logged = replace_all(logged, "@ROOT@", root.dir());
    logged = replace_all(logged, "@URL@", url);
    EXPECT_NE(root.log().find(logged), std::string::npos) << root.log();
    EXPECT_EQ(root.log().find("hushhush"), std::string::npos) << root.log();
}

const char *const kRefused = "curl_get_file_by_url: Only http, https, ftp, ftps and tftp URLs are "
                             "fetched\ncurl_get_file_by_url: Malformed URL @URL@\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Protocols,
    ::testing::Values(
        ProtocolCase{"dict", "dict://127.0.0.1:@PORT@/d:x", -4, false, kRefused},
        ProtocolCase{"gopher", "gopher://127.0.0.1:@PORT@/_HELO%20x", -4, false, kRefused},
        ProtocolCase{"telnet", "telnet://127.0.0.1:@PORT@/", -4, false, kRefused},
        ProtocolCase{"smtp", "smtp://127.0.0.1:@PORT@/", -4, false, kRefused},
        ProtocolCase{"ldap", "ldap://127.0.0.1:@PORT@/", -4, false, kRefused},
        ProtocolCase{"unknown", "zzz://127.0.0.1:@PORT@/", -4, false, kRefused},
        // The local branch takes "file://" only; any other spelling reaches
        // libcurl, which must not read local files.
        ProtocolCase{"file_in_capitals", "FILE://@ROOT@/secret.txt", -4, false, kRefused},
        ProtocolCase{"redirect_to_file", "@HTTP@/redirect?to=file://@ROOT@/secret.txt",
                     ZOKFW_FETCH_REDIRECTED, false,
                     "curl_get_file_by_url: Redirect to file://@ROOT@/secret.txt not followed\n"},
        ProtocolCase{"redirect_to_dict", "@HTTP@/redirect?to=dict://127.0.0.1:@PORT@/d:x",
                     ZOKFW_FETCH_REDIRECTED, false,
                     "curl_get_file_by_url: Redirect to dict://127.0.0.1:@PORT@/d:x not followed\n"},
        ProtocolCase{"redirect_to_gopher", "@HTTP@/redirect?to=gopher://127.0.0.1:@PORT@/_x",
                     ZOKFW_FETCH_REDIRECTED, false,
                     "curl_get_file_by_url: Redirect to gopher://127.0.0.1:@PORT@/_x not followed\n"},
        // Not even a redirect to an allowed place is taken for the package:
        // the page of a redirect is no package.
        ProtocolCase{"redirect_to_http", "@HTTP@/redirect?to=http://127.0.0.1:@PORT@/p.zip",
                     ZOKFW_FETCH_REDIRECTED, false,
                     "curl_get_file_by_url: Redirect to http://127.0.0.1:@PORT@/p.zip not followed\n"},
        // A password in the target never reaches the log.
        ProtocolCase{"redirect_with_password",
                     "@HTTP@/redirect?to=http://u:hushhush@127.0.0.1:@PORT@/p.zip",
                     ZOKFW_FETCH_REDIRECTED, false,
                     "curl_get_file_by_url: Redirect to http://u:***@127.0.0.1:@PORT@/p.zip not "
                     "followed\n"},
        // The allowed ones do reach out (and meet a silent peer here).
        ProtocolCase{"ftp", "ftp://127.0.0.1:@PORT@/p.zip", -ESRCH, true, "Return code from curl= 28"},
        ProtocolCase{"ftps", "ftps://127.0.0.1:@PORT@/p.zip", -ESRCH, true,
                     "Return code from curl= 28"},
        ProtocolCase{"https", "https://127.0.0.1:@PORT@/p.zip", -ESRCH, true,
                     "Return code from curl= 28"},
        ProtocolCase{"http_capitals", "HTTP://127.0.0.1:@PORT@/p.zip", -ESRCH, true,
                     "Return code from curl= 28"}),
    [](const ::testing::TestParamInfo<ProtocolCase> &i) { return std::string(i.param.name); });

/* ---- several threads ---- */

/* libcurl's global state stays up for the process: two transfers at once,
 * from two threads, each arrives whole, round after round (one ending must
 * not tear down what the other still uses). */
TEST_F(Download, ParallelTransfersInTwoThreads)
{
    const std::string a = put("/a.bin", package_bytes(3u << 20, 21));
    const std::string b = put("/b.bin", package_bytes(2u << 20, 22));
    HttpServer server;
    ASSERT_TRUE(server.start(srv, root.path("/http.log")));
    for (int round = 0; round < 4; ++round) {
        Fetched fa, fb;
        std::thread ta([&] { fa = fetch(server.url("/a.bin")); });
        std::thread tb([&] { fb = fetch(server.url("/b.bin")); });
        ta.join();
        tb.join();
        expect_package(fa, a);
        expect_package(fb, b);
        ::unlink(fa.path.c_str());
        ::unlink(fb.path.c_str());
    }
}

/* ---- libcurl loaded on first use ---- */

bool libcurl_mapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libcurl") != std::string::npos)
            return true;
    return false;
}

/* Runs the current test again in a process of its own when libcurl is
 * already mapped here (an earlier test of the same run fetched); true when
 * it did, and then the test is done. */
bool rerun_in_fresh_process()
{
    if (!libcurl_mapped())
        return false;
    if (std::getenv("ZOKFW_TEST_FRESH") != nullptr) {
        ADD_FAILURE() << "libcurl is mapped at the start of a fresh process";
        return true;
    }
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ZOKFW_TEST_FRESH", "1", 1);
        ::execl("/proc/self/exe", "test_fetch_curl", filter.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fresh run failed";
    return true;
}

const char *const kInventory = "component=0x10|1|9|0|0|FQDD.A1|1001|Alpha one|1.0\n";

TEST_F(Download, LibcurlIsMappedOnlyOnceAFetchNeedsIt)
{
    if (rerun_in_fresh_process())
        return;
    root.write_ini({root.add_provider("prov", kInventory)});
    uint32_t count = 0;
    ZokFWUpComponent **comps = nullptr;
    ASSERT_EQ(getAllZokFWUpComponents(&count, &comps), 0);
    EXPECT_EQ(count, 1u);
    for (uint32_t i = 0; i < count; ++i)
        std::free(comps[i]);
    std::free(comps);

    const std::string in = root.path("/tmp/cab-in");
    ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
    write_file(in + "/payload.bin", package_bytes(5000, 8));
    const std::string cab = root.path("/tmp/p.cab");
    ASSERT_EQ(run("cd '" + in + "' && gcab -c -z '" + cab + "' payload.bin >/dev/null"), 0);
    const std::string out = root.path("/tmp/cab-out");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(cab_extract(cab.c_str(), out.c_str()), 0);

    EXPECT_FALSE(libcurl_mapped()) << "listing the inventory or unpacking a cabinet mapped libcurl";

    const std::string content = put("/p.zip", package_bytes(4000, 9));
    HttpServer server;
    ASSERT_TRUE(server.start(srv, root.path("/http.log")));
    expect_package(fetch(server.url("/p.zip")), content);
    EXPECT_TRUE(libcurl_mapped());
}

/* The file the dynamic loader opens for "libcurl.so.4", as a child that
 * loads it sees it in its own map (this process must not load it). */
std::string libcurl_file()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::string();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string path;
        if (::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL) != nullptr) {
            std::ifstream maps("/proc/self/maps");
            std::string line;
            while (path.empty() && std::getline(maps, line)) {
                const size_t at = line.find('/');
                if (at != std::string::npos && line.find("/libcurl", at) != std::string::npos)
                    path = line.substr(at);
            }
        }
        (void)!::write(fds[1], path.data(), path.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string path;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        path.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return path;
}

/* A machine without libcurl still lists, checks and updates from local
 * packages; a download there is a fetch error that says why. */
TEST_F(Download, MissingLibcurlIsAFetchError)
{
    if (rerun_in_fresh_process())
        return;
    const std::string file = libcurl_file();
    ASSERT_FALSE(file.empty()) << "libcurl.so.4 does not load here at all";
    const std::string empty = root.path("/empty.so");
    write_file(empty, "");
    std::string why;
    const NamespaceRun run = run_in_mount_namespace(
        [&] {
            ASSERT_EQ(::mount(empty.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0)
                << file << ": " << std::strerror(errno);
            for (int i = 0; i < 2; ++i) {
                const Fetched f = fetch("http://127.0.0.1:1/package.zip");
                EXPECT_EQ(f.rc, -ESRCH);
                expect_nothing_left(f);
            }
        },
        &why);
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace to hide libcurl in: " << why;
    ASSERT_EQ(run, NamespaceRun::Passed);
    EXPECT_NE(root.log().find("curl_get_file_by_url: libcurl cannot be loaded: "),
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
