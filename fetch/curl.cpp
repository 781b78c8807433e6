/*
 * Downloads through libcurl, with the command-line TFTP client as fall-back
 * for old TFTP servers that refuse libcurl's option-bearing requests.
 *
 * libcurl is loaded by the first transfer (fetch/libcurl.h). Only the
 * protocols a package is documented to come by are fetched: http, https,
 * ftp, ftps and tftp; anything else is a malformed URL, for the first
 * request and for a redirect alike, so that a URL cannot make the library
 * send chosen bytes to some local service (dict://, gopher://) or read a
 * local file past the file:// branch.
 *
 * A transfer that cannot connect within ZOKFW_FETCH_CONNECT_TIMEOUT seconds
 * (default 30), or that receives no data for ZOKFW_FETCH_STALL_TIMEOUT
 * seconds (default 60), fails like any other failed transfer: a stalled
 * server must not hold the update lock for ever. Both variables exist so
 * that tests and slow links can set their own limits (1 to 86400).
 */
#include "zokfw/fetch.h"
#include "zokfw/records.h"

#include "core/failure.h"
#include "core/paths.h"
#include "core/unique.h"
#include "fetch/curl_options.h"
#include "fetch/libcurl.h"
#include "fetch/log_text.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr const char *kTftpClient = "/usr/bin/tftp";
constexpr const char *kSelf = "curl_get_file_by_url";

/* What a URL may lead to, first request and redirects alike. */
constexpr const char *kAllowedProtocols = "http,https,ftp,ftps,tftp";
constexpr long kAllowedProtocolBits = CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FTP |
                                      CURLPROTO_FTPS | CURLPROTO_TFTP;

/* Room of the temporary name below the root: "/fwupd/zok_XXXXXX" and more. */
constexpr size_t kTmpNameSize = 20;

using zokfw::fetch::kFileBufferSize;
using zokfw::fetch::kReceiveBufferSize;
using zokfw::fetch::Libcurl;

struct CurlCleanup {
    const Libcurl *lc;
    void operator()(CURL *c) const { lc->easy_cleanup(c); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

/* Credentials text; wiped before it goes back to the allocator. */
struct SecretFree {
    void operator()(char *p) const
    {
        ::explicit_bzero(p, std::strlen(p));
        std::free(p);
    }
};
using UniqueSecret = std::unique_ptr<char, SecretFree>;

/* The first line of the TFTP client's report, fit for one log line. */
std::string first_line(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n' || out.size() >= 200)
            break;
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    return out;
}

bool scheme_is(const char *url, const char *scheme)
{
    zokfw::UniqueMalloc<char> proto(get_proto_from_url(url));
    return proto && ::strcasecmp(proto.get(), scheme) == 0;
}

bool is_http(const Libcurl &lc, CURL *curl)
{
    const char *scheme = nullptr;
    if (lc.easy_getinfo(curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr)
        return false;
    return ::strcasecmp(scheme, "http") == 0 || ::strcasecmp(scheme, "https") == 0;
}

struct Outcome {
    int code = CURLE_OK; // a CURLcode, or a negative errno before any transfer
    /* An HTTP answer that points elsewhere (3xx): its target, never followed. */
    bool redirected = false;
    std::string location;
};

/*
 * One transfer into `file`. An HTTP error status is a failed transfer: the
 * error page the server sends must never pass for a package. Neither may the
 * page of a redirect, which is not followed.
 */
Outcome transfer(const Libcurl &lc, const char *url, const char *user, const char *password,
                 FILE *file)
{
    Outcome out;
    UniqueCurl curl(lc.easy_init(), CurlCleanup{&lc});
    if (!curl) {
        out.code = -ENOENT;
        return out;
    }
    if (!zokfw::fetch::restrict_protocols(lc, curl.get(), kAllowedProtocols, kAllowedProtocolBits)) {
        zokfw_log("curl_get_file_by_url: This libcurl cannot be held to http, https, ftp, ftps and "
                  "tftp\n");
        out.code = -ENOENT;
        return out;
    }
    lc.easy_setopt(curl.get(), CURLOPT_WRITEDATA, file);
    lc.easy_setopt(curl.get(), CURLOPT_URL, url);
    UniqueSecret credentials;
    if (user != nullptr) {
        if (password != nullptr) {
            const size_t size = std::strlen(user) + std::strlen(password) + 2;
            credentials.reset(static_cast<char *>(std::malloc(size)));
            if (!credentials) {
                out.code = -ENOENT;
                return out;
            }
            std::snprintf(credentials.get(), size, "%s:%s", user, password);
            lc.easy_setopt(curl.get(), CURLOPT_USERPWD, credentials.get());
        } else {
            lc.easy_setopt(curl.get(), CURLOPT_USERPWD, user);
        }
    }
    lc.easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // libcurl's default 16 KiB receive buffer costs a system call and a
    // write-back per 16 KiB; packages run to hundreds of megabytes.
    lc.easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, kReceiveBufferSize);

    // Fewer than one byte a second over the stall time is no progress.
    const long stall = zokfw::fetch::seconds_from(zokfw::fetch::kStallTimeoutVariable,
                                                  zokfw::fetch::kDefaultStallTimeout, kSelf);
    lc.easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    lc.easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, stall);
    // An FTP server that stops answering its control connection.
    lc.easy_setopt(curl.get(), CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
    // libcurl's TFTP takes the connect time-out as the limit of the whole
    // transfer, which would cut large images short; TFTP has no connection
    // to wait for and the stall limit covers a silent server.
    if (!scheme_is(url, "tftp"))
        lc.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT,
                       zokfw::fetch::seconds_from(zokfw::fetch::kConnectTimeoutVariable,
                                                  zokfw::fetch::kDefaultConnectTimeout, kSelf));

    out.code = lc.easy_perform(curl.get());
    // FAILONERROR lets some answers slip through where authentication is
    // involved (401, 407); the status decides.
    if (out.code == CURLE_OK && is_http(lc, curl.get())) {
        long status = 0;
        lc.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400) {
            out.code = CURLE_HTTP_RETURNED_ERROR;
        } else if (status >= 300) {
            out.redirected = true;
            const char *target = nullptr;
            if (lc.easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
                target != nullptr)
                out.location = target;
        }
    }
    return out;
}

} // namespace

extern "C" {

int curl_get_file_by_url(const char *url, const char *user, const char *password, char **local_path,
                         int *remove_after_use)
{
    static const char *const self = "curl_get_file_by_url";
    if (url == nullptr || local_path == nullptr || remove_after_use == nullptr)
        return -1;

    std::string why;
    const Libcurl *lc = zokfw::fetch::libcurl(&why);
    if (lc == nullptr) {
        zokfw_log("%s: libcurl cannot be loaded: %s\n", self, why.c_str());
        return -ESRCH;
    }

    std::vector<char> name(zokfw::paths::root().size() + kTmpNameSize);
    if (get_tmp_file_name(name.data(), static_cast<int>(name.size())) != 0)
        return -ENOENT;
    // From here on every failure removes the temporary file again: nothing
    // half-fetched is left in /fwupd.
    auto discard = [&name](int code) {
        ::unlink(name.data());
        return code;
    };

    *local_path = ::strdup(name.data());
    if (*local_path == nullptr)
        return discard(-ENOENT);

    Outcome outcome;
    {
        std::unique_ptr<char[]> iobuf(new (std::nothrow) char[kFileBufferSize]);
        // get_tmp_file_name has just created the file empty: open it as it
        // is. Truncating an existing file with O_TRUNC makes ext4 flush it
        // when it is closed (its guard for replace-by-truncate), and the
        // caller's unlink then waits for that write-back: about 0.1 s on a
        // 200 MB package. Not following a link keeps the write on the
        // file that was created.
        const int fd = ::open(name.data(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        zokfw::UniqueFile file(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
        if (!file) {
            if (fd >= 0)
                ::close(fd);
            return discard(-ENOENT);
        }
        if (iobuf)
            std::setvbuf(file.get(), iobuf.get(), _IOFBF, kFileBufferSize);
        outcome = transfer(*lc, url, user, password, file.get());
        if (outcome.code < 0)
            return discard(outcome.code);
        // Data still in the stdio buffer is part of the package: a failed
        // flush is a failed write, never a success.
        if (std::fclose(file.release()) != 0 && outcome.code == CURLE_OK)
            outcome.code = CURLE_WRITE_ERROR;
    }
    if (outcome.code == CURLE_WRITE_ERROR)
        zokfw::note_write_failure(zokfw::paths::resolve(zokfw::paths::kFwupdDir).c_str());

    const int rc = outcome.code;
    if (rc == CURLE_OK && outcome.redirected) {
        zokfw_log("%s: Redirect to %s not followed\n", self,
                  outcome.location.empty() ? "(no location)"
                                           : zokfw::fetch::redact_url(outcome.location.c_str()).c_str());
        return discard(ZOKFW_FETCH_REDIRECTED);
    }
    switch (rc) {
    case CURLE_OK:
        *remove_after_use = 1;
        return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Unknown to libcurl, or known and not allowed.
        zokfw_log("%s: Only http, https, ftp, ftps and tftp URLs are fetched\n", self);
        zokfw_log("%s: Malformed URL %s\n", self, zokfw::fetch::redact_url(url).c_str());
        return discard(-4);
    case CURLE_URL_MALFORMAT:
        zokfw_log("%s: Malformed URL %s\n", self, zokfw::fetch::redact_url(url).c_str());
        return discard(-4);
    case CURLE_TFTP_ILLEGAL: {
        zokfw_log("%s: User is using a very old TFTP server that curl doesn't support. Let's try "
                  "and fall back to commandline tftp\n",
                  self);
        *remove_after_use = 1;
        const int result = fork_tftp_get_file_by_url(url, name.data());
        if (result != 0) {
            *remove_after_use = 0;
            return discard(result);
        }
        return 0;
    }
    default:
        zokfw_log("%s: Return code from curl= %d\n", self, rc);
        return discard(-ESRCH);
    }
}

/*
 * Runs "tftp HOST -c get FILE LOCAL" and waits for it. The client reports
 * its failures (unknown host, missing file, time-out) as text and mostly
 * still exits with 0, so whatever it prints counts as failure too: in its
 * quiet mode a good transfer prints nothing.
 */
int fork_tftp_get_file_by_url(const char *url, const char *local_file)
{
    static const char *const self = "fork_tftp_get_file_by_url";
    if (url == nullptr || local_file == nullptr)
        return -1;

    // Split before forking: the child of a possibly threaded process must
    // restrict itself to async-signal-safe calls.
    zokfw::UniqueMalloc<char> host(get_hostname_from_url(url));
    zokfw::UniqueMalloc<char> path(get_remote_path_from_url(url));
    const char *remote = path ? path.get() + 1 : nullptr;
    // Text of the URL must never turn into an option of the client.
    if (!host || host.get()[0] == '\0' || host.get()[0] == '-' || remote == nullptr ||
        remote[0] == '\0' || remote[0] == '-' || local_file[0] == '-') {
        zokfw_log("%s: Refusing to run tftp for %s\n", self, zokfw::fetch::redact_url(url).c_str());
        return -1;
    }
    const char *argv[] = {"tftp", host.get(), "-c", "get", remote, local_file, nullptr};

    int exec_pipe[2];
    int out_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        zokfw_log("%s: pipe() failed %x\n", self, errno);
        return -1;
    }
    zokfw::UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        zokfw_log("%s: pipe() failed %x\n", self, errno);
        return -1;
    }
    zokfw::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

    const pid_t pid = ::fork();
    if (pid < 0) {
        zokfw_log("%s: fork() failed %x\n", self, errno);
        return -1;
    }
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_write.get(), STDOUT_FILENO);
        ::dup2(out_write.get(), STDERR_FILENO);
        ::execv(kTftpClient, const_cast<char *const *>(argv));
        const int err = errno;
        (void)!::write(exec_write.get(), &err, sizeof err);
        ::_exit(127);
    }
    exec_write.reset();
    out_write.reset();

    int exec_errno = 0;
    ssize_t n;
    do
        n = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    const bool started = n != static_cast<ssize_t>(sizeof exec_errno);

    std::string report;
    if (started) {
        char chunk[512];
        for (;;) {
            n = ::read(out_read.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (report.size() < 4096)
                report.append(chunk, static_cast<size_t>(n));
        }
    }

    // A signal handled by the caller must not leave the client running
    // unattended: an interrupted wait is repeated.
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);

    if (!started) {
        zokfw_log("%s: execvp() failed %x\n", self, exec_errno);
        return -1;
    }
    if (waited != pid) {
        zokfw_log("%s: waitpid() failed %x\n", self, errno);
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !report.empty()) {
        if (WIFSIGNALED(status))
            zokfw_log("%s: tftp killed by signal %d\n", self, WTERMSIG(status));
        else
            zokfw_log("%s: tftp failed (exit status %d): %s\n", self,
                      WIFEXITED(status) ? WEXITSTATUS(status) : -1, first_line(report).c_str());
        return -1;
    }
    return 0;
}

} // extern "C"
