/* zokfw_download against a loopback HTTP server that cuts, stalls, ignores
 * ranges or refuses: the package arrives whole or nothing is left. */
#include "zokfw/failure.h"
#include "zokfw/fetch.h"

#include "support/fetch_servers.h"
#include "support/files.h"
#include "support/mounts.h"
#include "support/testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

/* Short limits and pauses for the tests; the library's own are 30 s, 60 s,
 * four retries and half a second. */
class Limits {
public:
    Limits()
    {
        ::setenv("ZOKFW_FETCH_CONNECT_TIMEOUT", "2", 1);
        ::setenv("ZOKFW_FETCH_STALL_TIMEOUT", "2", 1);
        ::setenv("ZOKFW_FETCH_RETRIES", "2", 1);
        ::setenv("ZOKFW_FETCH_BACKOFF_MS", "50", 1);
    }
    ~Limits()
    {
        for (const char *v : {"ZOKFW_FETCH_CONNECT_TIMEOUT", "ZOKFW_FETCH_STALL_TIMEOUT",
                              "ZOKFW_FETCH_RETRIES", "ZOKFW_FETCH_BACKOFF_MS"})
            ::unsetenv(v);
    }
};

struct Report {
    uint64_t received, total, rate;
    unsigned attempt;
};

struct Downloaded {
    int rc = 0;
    int cause = ZOKFW_FAILURE_NONE;
    bool pathSet = false;
    std::string path;
    std::vector<Report> reports;
    std::chrono::steady_clock::duration took{};
};

/* Decides on each report whether to go on (0) or stop. */
using Decide = std::function<int(const Report &)>;

struct Observer {
    std::vector<Report> reports;
    Decide decide;
};

int observe(void *ctx, uint64_t received, uint64_t total, uint64_t rate, unsigned attempt)
{
    Observer &o = *static_cast<Observer *>(ctx);
    o.reports.push_back({received, total, rate, attempt});
    return o.decide ? o.decide(o.reports.back()) : 0;
}

/* A download that must end by itself: one still running after a minute
 * would hold an update for ever, and the test says so instead of hanging. */
Downloaded download(const std::string &url, const char *user = nullptr,
                    const char *password = nullptr, Decide decide = nullptr)
{
    auto done = std::async(std::launch::async, [&] {
        Downloaded d;
        Observer o{{}, decide};
        char *local = reinterpret_cast<char *>(&d); // must stay untouched on failure
        char *const sentinel = local;
        const auto start = std::chrono::steady_clock::now();
        d.rc = zokfw_download(url.c_str(), user, password, &observe, &o, &local);
        d.took = std::chrono::steady_clock::now() - start;
        d.cause = zokfw_last_failure(); // per thread: read on the downloading one
        d.pathSet = local != sentinel;
        if (d.pathSet && local != nullptr) {
            d.path = local;
            std::free(local);
        }
        d.reports = std::move(o.reports);
        return d;
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: the download of %s still runs after 60 s\n", url.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return done.get();
}

class Resumable : public ::testing::Test {
protected:
    TempRoot root;
    Limits limits;
    std::string srv = root.path("/srv");
    HttpServer server;

    void SetUp() override
    {
        ASSERT_EQ(::mkdir(srv.c_str(), 0755), 0);
    }
    void serve(const char *user = nullptr, const char *password = nullptr)
    {
        ASSERT_TRUE(server.start(srv, root.path("/http.log"), user, password));
    }
    std::string put(const std::string &name, size_t size, unsigned seed)
    {
        const std::string content = random_bytes(size, seed);
        write_file(srv + "/" + name, content);
        return content;
    }
    std::vector<std::string> requests() const
    {
        return split_lines(read_file(root.path("/http.log")));
    }
    void expect_nothing_left(const Downloaded &d)
    {
        EXPECT_FALSE(d.pathSet) << "the path is written on success only";
        EXPECT_TRUE(dir_entries(root.path("/fwupd")).empty()) << "a partial file is left";
    }
    void expect_package(const Downloaded &d, const std::string &content)
    {
        ASSERT_EQ(d.rc, 0) << root.log();
        ASSERT_TRUE(d.pathSet);
        EXPECT_EQ(d.path.rfind(root.path("/fwupd/zok_"), 0), 0u) << d.path;
        struct stat st {};
        ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
        EXPECT_TRUE(read_file(d.path) == content) << "the downloaded file differs from the served one";
    }
};

/* ---- transfers that break and are resumed ---- */

struct ResumeCase {
    const char *name;
    const char *query;
    bool swapped;                 // the server serves another file after the first cut
    std::vector<int> rangesAsked; // per request: the percentage asked from, -1 none
    // A reset throws away what the client had not read yet: it asks from
    // that point or earlier.
    bool atMost;
    const char *logged; // a line of the log
};

void PrintTo(const ResumeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Resume : public Resumable, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, PackageArrivesWholeAfterTheConnectionBreaks)
{
    const ResumeCase &c = GetParam();
    const size_t size = 4u << 20;
    const std::string first = put("p.bin", size, 11);
    const std::string other = put("other.bin", size + 4096, 12);
    serve();

    const Downloaded d = download(server.url(std::string("/p.bin?") + c.query));
    const std::string &content = c.swapped ? other : first;
    expect_package(d, content);

    // The requests the server saw: the first from the start, then each
    // from where the file ended (or from the start again).
    const auto lines = requests();
    ASSERT_EQ(lines.size(), c.rangesAsked.size()) << read_file(root.path("/http.log"));
    const std::string prefix = std::string("/p.bin?") + c.query + " NONE";
    size_t previous = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i) + ": " + lines[i]);
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0u);
        const std::string rest = lines[i].substr(prefix.size());
        const int pct = c.rangesAsked[i];
        if (pct < 0) {
            EXPECT_EQ(rest, "");
            continue;
        }
        ASSERT_EQ(rest.rfind(" range=", 0), 0u);
        const size_t from = std::stoul(rest.substr(7));
        if (c.atMost) {
            EXPECT_LE(from, size * pct / 100);
            EXPECT_GE(from, previous);
        } else {
            EXPECT_EQ(from, size * pct / 100);
        }
        previous = from;
    }
    EXPECT_NE(root.log().find(c.logged), std::string::npos) << root.log();

    // Progress: attempts counted up, never more received than the total,
    // and the last report is the whole package.
    ASSERT_FALSE(d.reports.empty());
    unsigned attempt = 1;
    for (const Report &r : d.reports) {
        EXPECT_GE(r.attempt, attempt);
        attempt = r.attempt;
        if (r.total != 0) {
            EXPECT_LE(r.received, r.total);
        }
    }
    EXPECT_EQ(attempt, c.rangesAsked.size());
    EXPECT_EQ(d.reports.back().received, content.size());
    EXPECT_EQ(d.reports.back().total, content.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resume,
    ::testing::Values(
        ResumeCase{"closed_at_30_and_70_percent", "drop=30,70", false, {-1, 30, 70}, false,
                   "zokfw_download: Attempt 3 resumes at byte 2936012\n"},
        ResumeCase{"reset_at_30_and_70_percent", "reset=30,70", false, {-1, 30, 70}, true,
                   "zokfw_download: Attempt 3 resumes at byte "},
        // Asked for the rest, it sends the whole file again: that answer is
        // refused and the file fetched from its start.
        ResumeCase{"server_ignores_the_range", "drop=30&ranges=no", false, {-1, 30, -1}, false,
                   "does not serve the file from byte 1258291: fetching it from the start\n"},
        // A different file behind the URL on the second request: its rest
        // must not be appended to the first one's start.
        ResumeCase{"file_replaced_meanwhile", "drop=30&swap=other.bin", true, {-1, 30, -1}, false,
                   "changed its size (was 4194304 bytes): fetching it from the start\n"}),
    [](const ::testing::TestParamInfo<ResumeCase> &i) { return std::string(i.param.name); });

/* ---- failures: a clear code, nothing left behind ---- */

struct FailureCase {
    const char *name;
    const char *path; // @UNREACHABLE@: a port nobody listens on
    int rc;
    int cause;
    size_t requests; // requests the server saw: retried or not
    const char *logged;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class Failure : public Resumable, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, EndsWithItsCodeAndLeavesNothing)
{
    const FailureCase &c = GetParam();
    put("p.bin", 1u << 20, 13);
    serve();
    std::string url = server.url(c.path);
    if (std::string(c.path) == "@UNREACHABLE@")
        url = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/p.bin";
    else if (c.path[0] != '/')
        url = c.path;

    const Downloaded d = download(url);
    EXPECT_EQ(d.rc, c.rc) << root.log();
    EXPECT_EQ(d.cause, c.cause);
    expect_nothing_left(d);
    EXPECT_EQ(requests().size(), c.requests) << read_file(root.path("/http.log"));
    EXPECT_NE(root.log().find(c.logged), std::string::npos) << root.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        // No byte for the stall limit (2 s here): not retried.
        FailureCase{"stall", "/p.bin?stall=40", ZOKFW_FETCH_STALLED, ZOKFW_FAILURE_NONE, 1,
                    "zokfw_download: No data from http://127.0.0.1:"},
        FailureCase{"not_found", "/missing.bin", -ESRCH, ZOKFW_FAILURE_NOT_FOUND, 1,
                    "zokfw_download: Attempt 1: HTTP status 404\n"},
        FailureCase{"forbidden", "/status/403", -ESRCH, ZOKFW_FAILURE_DENIED, 1,
                    "zokfw_download: Attempt 1: HTTP status 403\n"},
        FailureCase{"server_error", "/status/500", -ESRCH, ZOKFW_FAILURE_NONE, 1,
                    "zokfw_download: Attempt 1: HTTP status 500\n"},
        // A server that is busy for the moment is asked again.
        FailureCase{"unavailable_every_time", "/status/503", -ESRCH,
                    ZOKFW_FAILURE_RETRIES_EXHAUSTED, 3, "Giving up on http://127.0.0.1:"},
        FailureCase{"breaks_every_time", "/p.bin?drop=10,20,30,40,50", -ESRCH,
                    ZOKFW_FAILURE_RETRIES_EXHAUSTED, 3, "zokfw_download: Giving up on "},
        FailureCase{"nobody_listens", "@UNREACHABLE@", -ESRCH, ZOKFW_FAILURE_UNREACHABLE, 0,
                    "zokfw_download: Giving up on "},
        FailureCase{"redirect", "/redirect?to=http://127.0.0.1:1/p.bin", ZOKFW_FETCH_REDIRECTED,
                    ZOKFW_FAILURE_NONE, 1,
                    "zokfw_download: Redirect to http://127.0.0.1:1/p.bin not followed\n"},
        // Schemes whose transfers cannot be resumed, or are not downloads.
        FailureCase{"tftp", "tftp://127.0.0.1/p.bin", -4, ZOKFW_FAILURE_NONE, 0,
                    "zokfw_download: Only http, https, ftp and ftps URLs are downloaded: tftp://"},
        FailureCase{"file", "file:///etc/hostname", -4, ZOKFW_FAILURE_NONE, 0,
                    "zokfw_download: Only http, https, ftp and ftps URLs are downloaded: file://"},
        FailureCase{"malformed", "http://bad host/p.bin", -4, ZOKFW_FAILURE_NONE, 0,
                    "zokfw_download: Malformed URL http://bad host/p.bin\n"}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

/* The stall limit ends the download once, not once per attempt. */
TEST_F(Resumable, StallEndsTheDownloadWithinItsLimit)
{
    put("p.bin", 1u << 20, 14);
    serve();
    // A retried stall would take two limits and more: 6 s.
    ::setenv("ZOKFW_FETCH_STALL_TIMEOUT", "3", 1);
    const Downloaded d = download(server.url("/p.bin?stall=40"));
    EXPECT_EQ(d.rc, ZOKFW_FETCH_STALLED);
    EXPECT_GE(d.took, std::chrono::seconds(3));
    EXPECT_LT(d.took, std::chrono::milliseconds(5500)) << "more than one stall limit passed";
    expect_nothing_left(d);
}

/* ---- the caller stops it ---- */

struct CancelCase {
    const char *name;
    const char *query;
    std::function<int(const Report &)> decide;
    size_t requests;
};

void PrintTo(const CancelCase &c, std::ostream *os)
{
    *os << c.name;
}

class Cancel : public Resumable, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, StopsAndLeavesNothing)
{
    const CancelCase &c = GetParam();
    put("p.bin", 1u << 20, 15);
    serve();
    const Downloaded d = download(server.url(std::string("/p.bin?") + c.query), nullptr, nullptr,
                                  c.decide);
    EXPECT_EQ(d.rc, ZOKFW_FETCH_CANCELLED);
    expect_nothing_left(d);
    EXPECT_EQ(requests().size(), c.requests);
    EXPECT_NE(root.log().find("zokfw_download: Cancelled after "), std::string::npos) << root.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cancel,
    ::testing::Values(
        // 1 MiB at 2 MiB/s: reports come while the data flows.
        CancelCase{"while_receiving", "rate=2097152",
                   [](const Report &r) { return r.received >= (300u << 10) ? 1 : 0; }, 1},
        // The first attempt breaks; the stop comes in the pause before the
        // second, which is never made.
        CancelCase{"while_waiting_to_retry", "drop=30",
                   [](const Report &r) { return r.attempt >= 2 ? 1 : 0; }, 1}),
    [](const ::testing::TestParamInfo<CancelCase> &i) { return std::string(i.param.name); });

/* ---- credentials ---- */

/* They go to the server on every attempt, resumed ones included, and never
 * into the log; a password inside the URL is masked there. */
TEST_F(Resumable, CredentialsReachTheServerOnEveryAttemptAndNeverTheLog)
{
    const std::string content = put("p.bin", 2u << 20, 16);
    serve("alice", "s3cr:et pass");
    const Downloaded d = download(server.url("/p.bin?drop=50"), "alice", "s3cr:et pass");
    expect_package(d, content);
    const auto lines = requests();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "/p.bin?drop=50 alice:s3cr:et pass");
    EXPECT_EQ(lines[1], "/p.bin?drop=50 alice:s3cr:et pass range=1048576-");
    ::unlink(d.path.c_str());

    std::string inUrl = server.url("/p.bin?drop=25");
    inUrl.replace(inUrl.find("://") + 3, 0, "alice:s3cr%3Aet%20pass@");
    const Downloaded e = download(inUrl);
    expect_package(e, content);
    ::unlink(e.path.c_str());

    const Downloaded wrong = download(server.url("/p.bin"), "alice", "guessed-wrong");
    EXPECT_EQ(wrong.rc, -ESRCH);
    EXPECT_EQ(wrong.cause, ZOKFW_FAILURE_DENIED);
    expect_nothing_left(wrong);

    const std::string log = root.log();
    EXPECT_NE(log.find("zokfw_download: Fetching http://alice:***@127.0.0.1:"), std::string::npos)
        << log;
    for (const char *secret : {"s3cr", "guessed-wrong"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
}

/* FTP: a retrieval cut short at 30 and 70 % goes on with REST from where
 * the file ends, logged in each time with the credentials that never
 * reach the log. */
TEST_F(Resumable, FtpRetrievalResumesWithRest)
{
    const size_t size = 3u << 20;
    const std::string content = put("p.bin", size, 18);
    FtpServer ftp;
    ASSERT_TRUE(ftp.start(srv, root.path("/ftp.log"), "op", "ftp pass:1", "30,70"));
    const Downloaded d = download(ftp.url("/p.bin"), "op", "ftp pass:1");
    expect_package(d, content);
    EXPECT_EQ(split_lines(read_file(root.path("/ftp.log"))),
              (std::vector<std::string>{"p.bin 0", "p.bin " + std::to_string(size * 30 / 100),
                                        "p.bin " + std::to_string(size * 70 / 100)}));
    ASSERT_FALSE(d.reports.empty());
    EXPECT_EQ(d.reports.back().attempt, 3u);
    EXPECT_EQ(d.reports.back().total, size);
    ::unlink(d.path.c_str());

    const Downloaded wrong = download(ftp.url("/p.bin"), "op", "not it");
    EXPECT_EQ(wrong.rc, -ESRCH);
    EXPECT_EQ(wrong.cause, ZOKFW_FAILURE_DENIED);
    expect_nothing_left(wrong);
    const Downloaded missing = download(ftp.url("/none.bin"), "op", "ftp pass:1");
    EXPECT_EQ(missing.rc, -ESRCH);
    EXPECT_EQ(missing.cause, ZOKFW_FAILURE_NOT_FOUND);
    expect_nothing_left(missing);
    EXPECT_EQ(root.log().find("ftp pass"), std::string::npos) << root.log();
}

/* A /fwupd that fills up during the transfer, or cannot be written at
 * all: -2 with the cause, and nothing of the package left there. */
TEST_F(Resumable, UnwritableFwupdFailsWithItsCause)
{
    put("p.bin", 1u << 20, 19); // four times the room of the full mount
    struct Case {
        const char *name;
        void (*mount)(const std::string &);
        int cause;
    } const cases[] = {
        {"full", &mount_full, ZOKFW_FAILURE_NO_SPACE},
        {"read-only", &mount_read_only, ZOKFW_FAILURE_READ_ONLY},
    };
    serve();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const NamespaceRun run = run_in_mount_namespace(
            [&] {
                const std::string fwupd = root.path("/fwupd");
                c.mount(fwupd);
                if (::testing::Test::HasFatalFailure())
                    return;
                const std::vector<std::string> mounted = dir_entries(fwupd);
                const Downloaded d = download(server.url("/p.bin?case=" + std::string(c.name)));
                EXPECT_EQ(d.rc, -ENOENT) << root.log();
                EXPECT_EQ(d.cause, c.cause);
                EXPECT_FALSE(d.pathSet);
                EXPECT_EQ(dir_entries(fwupd), mounted) << "a partial file is left";
            },
            &why);
        if (run == NamespaceRun::Unavailable)
            GTEST_SKIP() << "no private mount namespace here: " << why;
        EXPECT_EQ(run, NamespaceRun::Passed);
    }
}

/* Unusable settings fall back to the defaults with a log line. */
TEST_F(Resumable, UnusableSettingsAreIgnoredWithALogLine)
{
    const std::string content = put("p.bin", 100000, 17);
    serve();
    ::setenv("ZOKFW_FETCH_RETRIES", "many", 1);
    ::setenv("ZOKFW_FETCH_BACKOFF_MS", "0", 1);
    const Downloaded d = download(server.url("/p.bin?drop=50"));
    expect_package(d, content);
    const std::string log = root.log();
    EXPECT_NE(log.find("zokfw_download: Ignoring ZOKFW_FETCH_RETRIES: not a number of retries "
                       "from 0 to 100\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("zokfw_download: Ignoring ZOKFW_FETCH_BACKOFF_MS: not a number of "
                       "milliseconds from 1 to 60000\n"),
              std::string::npos)
        << log;
}

} // namespace
