/*
 * Downloads through libcurl, with the command-line TFTP client as fall-back
 * for old TFTP servers that refuse libcurl's option-bearing requests.
 */
#include "zokfw/fetch.h"
#include "zokfw/records.h"

#include "core/paths.h"
#include "core/unique.h"
#include "fetch/log_text.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr const char *kTftpClient = "/usr/bin/tftp";

/* Room of the temporary name below the root: "/fwupd/zok_XXXXXX" and more. */
constexpr size_t kTmpNameSize = 20;

/* libcurl's receive buffer, at most what libcurl accepts. */
#if defined(CURL_MAX_READ_SIZE) && CURL_MAX_READ_SIZE < 524288
constexpr long kReceiveBufferSize = CURL_MAX_READ_SIZE;
#else
constexpr long kReceiveBufferSize = 524288;
#endif

/* stdio buffer of the package file: libcurl hands over at most its receive
 * buffer per call, so the file sees few, large writes. */
constexpr size_t kFileBufferSize = 1u << 20;

struct CurlCleanup {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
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

bool is_http(CURL *curl)
{
    const char *scheme = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr)
        return false;
    return ::strcasecmp(scheme, "http") == 0 || ::strcasecmp(scheme, "https") == 0;
}

/*
 * One transfer into `file`. libcurl's global state is set up by the handle
 * and torn down after each transfer. An HTTP error status is a failed
 * transfer: the error page the server sends must never pass for a package.
 */
int transfer(const char *url, const char *user, const char *password, FILE *file)
{
    UniqueCurl curl(curl_easy_init());
    if (!curl)
        return -ENOENT;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    UniqueSecret credentials;
    if (user != nullptr) {
        if (password != nullptr) {
            const size_t size = std::strlen(user) + std::strlen(password) + 2;
            credentials.reset(static_cast<char *>(std::malloc(size)));
            if (!credentials) {
                curl.reset();
                curl_global_cleanup();
                return -ENOENT;
            }
            std::snprintf(credentials.get(), size, "%s:%s", user, password);
            curl_easy_setopt(curl.get(), CURLOPT_USERPWD, credentials.get());
        } else {
            curl_easy_setopt(curl.get(), CURLOPT_USERPWD, user);
        }
    }
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // libcurl's default 16 KiB receive buffer costs a system call and a
    // write-back per 16 KiB; packages run to hundreds of megabytes.
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, kReceiveBufferSize);

    CURLcode rc = curl_easy_perform(curl.get());
    // FAILONERROR lets some answers slip through where authentication is
    // involved (401, 407); the status decides.
    if (rc == CURLE_OK && is_http(curl.get())) {
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400)
            rc = CURLE_HTTP_RETURNED_ERROR;
    }
    curl.reset();
    curl_global_cleanup();
    return static_cast<int>(rc);
}

} // namespace

extern "C" {

int curl_get_file_by_url(const char *url, const char *user, const char *password, char **local_path,
                         int *remove_after_use)
{
    static const char *const self = "curl_get_file_by_url";
    if (url == nullptr || local_path == nullptr || remove_after_use == nullptr)
        return -1;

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

    int rc;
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
        rc = transfer(url, user, password, file.get());
        if (rc < 0)
            return discard(rc);
        // Data still in the stdio buffer is part of the package: a failed
        // flush is a failed write, never a success.
        if (std::fclose(file.release()) != 0 && rc == CURLE_OK)
            rc = CURLE_WRITE_ERROR;
    }

    switch (rc) {
    case CURLE_OK:
        *remove_after_use = 1;
        return 0;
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
