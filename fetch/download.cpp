/*
 * zokfw_download: a download that survives a dropped connection.
 *
 * Packages run to hundreds of megabytes over management networks that drop
 * connections; starting again from nothing after every drop can mean never
 * finishing. So a transfer that breaks is asked again from the first byte
 * that is missing (HTTP Range, FTP REST, both through libcurl's resume
 * offset), a bounded number of times with a growing pause between.
 *
 * What must never happen is a package spliced from two different files. A
 * resumed answer must cover exactly the rest of the size first announced,
 * or the whole file is fetched again; libcurl itself refuses an answer that
 * does not start at the offset asked for (a server that ignores the range
 * and sends the file from its start), and that too restarts from zero.
 *
 * A stalled transfer is not retried: its limit is already the longest wait
 * for nothing that the operator agreed to, and retrying would multiply it.
 * An HTTP error other than the passing ones (502, 503, 504, 408, 429) is the
 * server's answer and is not asked again either.
 */
#include "zokfw/failure.h"
#include "zokfw/fetch.h"
#include "zokfw/records.h"

#include "core/failure.h"
#include "core/paths.h"
#include "core/unique.h"
#include "fetch/curl_options.h"
#include "fetch/libcurl.h"
#include "fetch/log_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

using zokfw::fetch::Libcurl;
using Clock = std::chrono::steady_clock;

constexpr const char *kSelf = "zokfw_download";

/* Schemes whose transfers can be resumed; TFTP cannot. */
constexpr const char *kProtocols = "http,https,ftp,ftps";
constexpr long kProtocolBits = CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FTP | CURLPROTO_FTPS;

constexpr const char *kRetriesVariable = "ZOKFW_FETCH_RETRIES";
constexpr const char *kBackoffVariable = "ZOKFW_FETCH_BACKOFF_MS";
constexpr long kDefaultRetries = 4;
constexpr long kMostRetries = 100;
constexpr long kDefaultBackoffMs = 500;
constexpr long kLongestBackoffMs = 60000;
/* The pause stops doubling here (or at the first pause, when that is
 * longer): a server back after a minute is not kept waiting for minutes. */
constexpr long kBackoffCapMs = 8000;

constexpr auto kReportEvery = std::chrono::milliseconds(100);
constexpr auto kRateWindow = std::chrono::seconds(1);
constexpr auto kWaitStep = std::chrono::milliseconds(50);

struct CurlCleanup {
    const Libcurl *lc;
    void operator()(CURL *c) const { lc->easy_cleanup(c); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

/* What the caller asked for and the limits in force. */
struct Request {
    const char *url;
    const char *user;
    const char *password;
    std::string shown; // the URL fit for the log
    long connectTimeout;
    long stall;
    unsigned attempts;
    long backoffMs;
};

/* The download's state across attempts, and the current attempt's. */
struct Download {
    Download(const Libcurl &l, FILE *f, zokfw_download_fn fn, void *c, long stallSeconds)
        : lc(l), file(f), progress(fn), ctx(c), stall(stallSeconds)
    {
    }
    const Libcurl &lc;
    FILE *file;
    zokfw_download_fn progress;
    void *ctx;
    long stall;

    uint64_t have = 0;    // bytes of the package in the file
    uint64_t total = 0;   // the package's size, 0 while unknown
    uint64_t arrived = 0; // package bytes received over all attempts
    unsigned attempt = 0;
    bool cancelled = false;
    bool everConnected = false;

    // The current attempt.
    CURL *curl = nullptr;
    uint64_t from = 0;      // where it began in the file
    bool checked = false;   // its answer has been looked at
    bool foreign = false;   // its answer is no package data (HTTP status not 2xx)
    bool sizeChanged = false;
    bool stalled = false;
    bool connected = false;
    int writeErrno = 0;
    std::string location; // where a redirect answer pointed
    Clock::time_point lastData;
    Clock::time_point lastReport;
    Clock::time_point windowStart;
    uint64_t windowBytes = 0;
    uint64_t rate = 0;
};

bool is_http(const Download &d)
{
    const char *scheme = nullptr;
    if (d.lc.easy_getinfo(d.curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr)
        return false;
    return ::strcasecmp(scheme, "http") == 0 || ::strcasecmp(scheme, "https") == 0;
}

/* The first data of an attempt: is it the package, and does it fit the
 * size announced before? */
void check_answer(Download &d)
{
    d.checked = true;
    if (is_http(d)) {
        long status = 0;
        d.lc.easy_getinfo(d.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            // The page of a redirect: read and dropped, never stored.
            d.foreign = true;
            return;
        }
    }
    curl_off_t length = -1;
    if (d.lc.easy_getinfo(d.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return;
    const uint64_t size = d.from + static_cast<uint64_t>(length);
    if (d.total != 0 && size != d.total) {
        d.sizeChanged = true;
        return;
    }
    d.total = size;
}

size_t on_data(char *data, size_t size, size_t count, void *userp)
{
    Download &d = *static_cast<Download *>(userp);
    const size_t n = size * count;
    d.lastData = Clock::now();
    if (!d.checked)
        check_answer(d);
    if (d.foreign)
        return n;
    if (d.sizeChanged)
        return 0; // ends the attempt; the whole file is asked for again
    errno = 0;
    if (std::fwrite(data, 1, n, d.file) != n) {
        d.writeErrno = errno != 0 ? errno : EIO;
        return 0;
    }
    d.have += n;
    d.arrived += n;
    return n;
}

/* Updates the rate and tells the caller; false when the caller asked to
 * stop. Unforced reports come at most every kReportEvery. */
bool report(Download &d, Clock::time_point now, bool force)
{
    const auto window = now - d.windowStart;
    if (window >= kRateWindow) {
        const double seconds = std::chrono::duration<double>(window).count();
        d.rate = d.have > d.windowBytes
                     ? static_cast<uint64_t>(static_cast<double>(d.have - d.windowBytes) / seconds)
                     : 0;
        d.windowStart = now;
        d.windowBytes = d.have;
    }
    if (d.progress == nullptr || (!force && now - d.lastReport < kReportEvery))
        return true;
    d.lastReport = now;
    if (d.progress(d.ctx, d.have, d.total, d.rate, d.attempt) != 0) {
        d.cancelled = true;
        return false;
    }
    return true;
}

int on_progress(void *userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    Download &d = *static_cast<Download *>(userp);
    const auto now = Clock::now();
    if (!d.connected) {
        // The way to the server has its own limit, the connect time-out;
        // the stall clock starts once the connection stands.
        curl_off_t connect = 0;
        if (d.lc.easy_getinfo(d.curl, CURLINFO_CONNECT_TIME_T, &connect) == CURLE_OK &&
            connect > 0)
            d.connected = true;
        else
            d.lastData = now;
    }
    if (now - d.lastData >= std::chrono::seconds(d.stall)) {
        d.stalled = true;
        return 1;
    }
    return report(d, now, false) ? 0 : 1;
}

/* One request, from the end of what the file holds. */
CURLcode run_attempt(Download &d, const Request &req, long &status)
{
    const Libcurl &lc = d.lc;
    UniqueCurl curl(lc.easy_init(), CurlCleanup{&lc});
    if (!curl)
        return CURLE_OUT_OF_MEMORY;
    if (!zokfw::fetch::restrict_protocols(lc, curl.get(), kProtocols, kProtocolBits)) {
        zokfw_log("%s: This libcurl cannot be held to http, https, ftp and ftps\n", kSelf);
        return CURLE_FAILED_INIT;
    }
    CURL *c = curl.get();
    lc.easy_setopt(c, CURLOPT_URL, req.url);
    // The library may run in threads of a daemon: no signals from libcurl.
    lc.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Only through these options, never inside the URL: nothing that is
    // logged or shown can carry them.
    if (req.user != nullptr) {
        lc.easy_setopt(c, CURLOPT_USERNAME, req.user);
        lc.easy_setopt(c, CURLOPT_PASSWORD, req.password != nullptr ? req.password : "");
    }
    lc.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    lc.easy_setopt(c, CURLOPT_BUFFERSIZE, zokfw::fetch::kReceiveBufferSize);
    lc.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, req.connectTimeout);
    // An FTP server that stops answering its control connection.
    lc.easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, req.stall);
    lc.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    lc.easy_setopt(c, CURLOPT_WRITEDATA, &d);
    lc.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    lc.easy_setopt(c, CURLOPT_XFERINFODATA, &d);
    lc.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (d.have > 0)
        lc.easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(d.have));

    const auto now = Clock::now();
    d.curl = c;
    d.from = d.have;
    d.checked = d.foreign = d.sizeChanged = d.stalled = d.connected = false;
    d.writeErrno = 0;
    d.lastData = d.windowStart = now;
    d.windowBytes = d.have;
    d.rate = 0;

    CURLcode code = lc.easy_perform(c);
    status = 0;
    d.location.clear();
    if (is_http(d)) {
        lc.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        const char *target = nullptr;
        if (status >= 300 && status < 400 &&
            lc.easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr)
            d.location = target;
    }
    // A quick answer may come before any progress call saw the connection.
    curl_off_t connect = 0;
    if (!d.connected && (status != 0 || (lc.easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect) ==
                                             CURLE_OK &&
                                         connect > 0)))
        d.connected = true;
    if (d.connected || d.checked)
        d.everConnected = true;
    d.curl = nullptr;
    // What the file holds must be what `have` says before the next
    // attempt asks for the rest.
    errno = 0;
    if (std::fflush(d.file) != 0 && d.writeErrno == 0) {
        d.writeErrno = errno != 0 ? errno : EIO;
        if (code == CURLE_OK)
            code = CURLE_WRITE_ERROR;
    }
    return code;
}

/* What to do after an attempt. */
enum class Next { Done, Retry, Restart, Fail };

struct Verdict {
    Next next = Next::Fail;
    int rc = -ESRCH;
    int cause = ZOKFW_FAILURE_NONE;
};

Verdict fail(int rc, int cause = ZOKFW_FAILURE_NONE)
{
    Verdict v;
    v.next = Next::Fail;
    v.rc = rc;
    v.cause = cause;
    return v;
}

Verdict next(Next n)
{
    Verdict v;
    v.next = n;
    return v;
}

Verdict by_status(const Download &d, long status)
{
    zokfw_log("%s: Attempt %u: HTTP status %ld\n", kSelf, d.attempt, status);
    switch (status) {
    case 404:
    case 410:
        return fail(-ESRCH, ZOKFW_FAILURE_NOT_FOUND);
    case 401:
    case 403:
    case 407:
        return fail(-ESRCH, ZOKFW_FAILURE_DENIED);
    case 408:
    case 429:
    case 502:
    case 503:
    case 504:
        // A server or gateway that is busy or restarting for the moment.
        return next(Next::Retry);
    default:
        return fail(-ESRCH);
    }
}

Verdict judge(Download &d, const Request &req, CURLcode code, long status)
{
    if (d.cancelled) {
        zokfw_log("%s: Cancelled after %llu bytes\n", kSelf, static_cast<unsigned long long>(d.have));
        return fail(ZOKFW_FETCH_CANCELLED);
    }
    if (d.stalled || (code == CURLE_OPERATION_TIMEDOUT && d.connected)) {
        zokfw_log("%s: No data from %s for %ld s after %llu bytes: giving up\n", kSelf,
                  req.shown.c_str(), req.stall, static_cast<unsigned long long>(d.have));
        return fail(ZOKFW_FETCH_STALLED);
    }
    if (d.writeErrno != 0 || code == CURLE_WRITE_ERROR) {
        if (d.sizeChanged) {
            zokfw_log("%s: The file at %s changed its size (was %llu bytes): fetching it from the "
                      "start\n",
                      kSelf, req.shown.c_str(), static_cast<unsigned long long>(d.total));
            return next(Next::Restart);
        }
        const int err = d.writeErrno != 0 ? d.writeErrno : EIO;
        zokfw_log("%s: Cannot write the download: %s\n", kSelf, std::strerror(err));
        zokfw::note_errno(err);
        zokfw::note_write_failure(zokfw::paths::resolve(zokfw::paths::kFwupdDir).c_str());
        return fail(-ENOENT);
    }
    if (code == CURLE_OK) {
        if (status >= 300 && status < 400) {
            zokfw_log("%s: Redirect to %s not followed\n", kSelf,
                      d.location.empty() ? "(no location)"
                                         : zokfw::fetch::redact_url(d.location.c_str()).c_str());
            return fail(ZOKFW_FETCH_REDIRECTED);
        }
        if (status == 416 && d.from > 0) {
            // Asked from the end of the file: there is nothing more, when
            // the size known agrees.
            if (d.total != 0 && d.have == d.total)
                return next(Next::Done);
            zokfw_log("%s: %s has no byte %llu: fetching it from the start\n", kSelf,
                      req.shown.c_str(), static_cast<unsigned long long>(d.from));
            return next(Next::Restart);
        }
        // FAILONERROR lets some answers slip through where authentication
        // is involved (401, 407); the status decides.
        if (status >= 400)
            return by_status(d, status);
        return next(Next::Done);
    }
    switch (code) {
    case CURLE_HTTP_RETURNED_ERROR:
        return by_status(d, status);
    case CURLE_RANGE_ERROR:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_BAD_DOWNLOAD_RESUME:
        zokfw_log("%s: %s does not serve the file from byte %llu: fetching it from the start\n",
                  kSelf, req.shown.c_str(), static_cast<unsigned long long>(d.from));
        return next(Next::Restart);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: // connecting: a stall was handled above
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_CANT_GET_HOST:
        zokfw_log("%s: Attempt %u broke after %llu bytes: %s (curl %d)\n", kSelf, d.attempt,
                  static_cast<unsigned long long>(d.have), d.lc.easy_strerror(code),
                  static_cast<int>(code));
        return next(Next::Retry);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        zokfw_log("%s: Malformed URL %s\n", kSelf, req.shown.c_str());
        return fail(-4);
    default:
        break;
    }
    zokfw_log("%s: Attempt %u failed: %s (curl %d)\n", kSelf, d.attempt, d.lc.easy_strerror(code),
              static_cast<int>(code));
    switch (code) {
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_COULDNT_RETR_FILE:
        return fail(-ESRCH, ZOKFW_FAILURE_NOT_FOUND);
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
        return fail(-ESRCH, ZOKFW_FAILURE_DENIED);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return fail(-ESRCH, ZOKFW_FAILURE_UNREACHABLE);
    default:
        return fail(-ESRCH);
    }
}

/* Empties the file for a new start. */
bool restart(Download &d)
{
    if (std::fflush(d.file) != 0 || ::ftruncate(::fileno(d.file), 0) != 0) {
        d.writeErrno = errno != 0 ? errno : EIO;
        return false;
    }
    std::rewind(d.file);
    d.have = 0;
    d.total = 0;
    return true;
}

/* The pause before the next attempt; false when the caller stopped it. */
bool pause(Download &d, long ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    d.rate = 0;
    ++d.attempt; // what the caller sees is the attempt it waits for
    // The caller hears of the pause at once, however short it is.
    bool go = report(d, Clock::now(), true);
    for (auto now = Clock::now(); go && now < end; now = Clock::now()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, end - now));
        go = report(d, Clock::now(), false);
    }
    --d.attempt;
    return go;
}

int download(Download &d, const Request &req)
{
    long pauseMs = req.backoffMs;
    const long capMs = std::max(kBackoffCapMs, req.backoffMs);
    for (d.attempt = 1;; ++d.attempt) {
        if (d.attempt > 1 && d.have > 0)
            zokfw_log("%s: Attempt %u resumes at byte %llu\n", kSelf, d.attempt,
                      static_cast<unsigned long long>(d.have));
        const uint64_t before = d.have;
        long status = 0;
        const CURLcode code = run_attempt(d, req, status);
        Verdict v = judge(d, req, code, status);
        if (v.next == Next::Done) {
            report(d, Clock::now(), true);
            zokfw_log("%s: Fetched %s: %llu bytes in %u attempt%s, %llu received\n", kSelf,
                      req.shown.c_str(), static_cast<unsigned long long>(d.have), d.attempt,
                      d.attempt == 1 ? "" : "s", static_cast<unsigned long long>(d.arrived));
            return 0;
        }
        if (v.next == Next::Fail) {
            zokfw::note_failure(v.cause);
            return v.rc;
        }
        if (d.attempt >= req.attempts) {
            zokfw_log("%s: Giving up on %s after %u attempts\n", kSelf, req.shown.c_str(),
                      d.attempt);
            zokfw::note_failure(d.everConnected ? ZOKFW_FAILURE_RETRIES_EXHAUSTED
                                                : ZOKFW_FAILURE_UNREACHABLE);
            return -ESRCH;
        }
        if (v.next == Next::Restart) {
            // Not the link's fault: asked again at once.
            if (!restart(d)) {
                zokfw_log("%s: Cannot empty the download: %s\n", kSelf, std::strerror(d.writeErrno));
                zokfw::note_errno(d.writeErrno);
                return -ENOENT;
            }
            continue;
        }
        // A link that carried data is given the short pause again.
        if (d.have > before)
            pauseMs = req.backoffMs;
        if (!pause(d, pauseMs)) {
            zokfw_log("%s: Cancelled after %llu bytes\n", kSelf,
                      static_cast<unsigned long long>(d.have));
            return ZOKFW_FETCH_CANCELLED;
        }
        pauseMs = std::min(pauseMs * 2, capMs);
    }
}

bool resumable_scheme(const char *url)
{
    zokfw::UniqueMalloc<char> scheme(get_proto_from_url(url));
    if (!scheme)
        return false;
    for (const char *s : {"http", "https", "ftp", "ftps"})
        if (::strcasecmp(scheme.get(), s) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int zokfw_download(const char *url, const char *user, const char *password,
                              zokfw_download_fn progress, void *ctx, char **local_path)
{
    zokfw::clear_failure();
    if (url == nullptr || local_path == nullptr)
        return -1;

    Request req;
    req.url = url;
    req.user = user;
    req.password = password;
    req.shown = zokfw::fetch::redact_url(url);
    if (!resumable_scheme(url)) {
        zokfw_log("%s: Only http, https, ftp and ftps URLs are downloaded: %s\n", kSelf,
                  req.shown.c_str());
        return -4;
    }
    std::string why;
    const Libcurl *lc = zokfw::fetch::libcurl(&why);
    if (lc == nullptr) {
        zokfw_log("%s: libcurl cannot be loaded: %s\n", kSelf, why.c_str());
        return -ESRCH;
    }
    req.connectTimeout = zokfw::fetch::seconds_from(zokfw::fetch::kConnectTimeoutVariable,
                                                    zokfw::fetch::kDefaultConnectTimeout, kSelf);
    req.stall = zokfw::fetch::seconds_from(zokfw::fetch::kStallTimeoutVariable,
                                           zokfw::fetch::kDefaultStallTimeout, kSelf);
    req.attempts = 1 + static_cast<unsigned>(zokfw::fetch::setting_from(
                           kRetriesVariable, kDefaultRetries, 0, kMostRetries, "retries", kSelf));
    req.backoffMs = zokfw::fetch::setting_from(kBackoffVariable, kDefaultBackoffMs, 1,
                                               kLongestBackoffMs, "milliseconds", kSelf);

    const std::string tmpl = zokfw::paths::resolve(zokfw::paths::kTmpCopyTemplate);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp makes the file 0600, for this process's user alone.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        zokfw_log("%s: Cannot create %s: %s\n", kSelf, tmpl.c_str(), std::strerror(err));
        zokfw::note_errno(err);
        return -ENOENT;
    }
    // From here on every failure removes the file: nothing half-fetched is
    // left in /fwupd.
    auto discard = [&name](int rc) {
        ::unlink(name.data());
        return rc;
    };
    zokfw::UniqueFile file(::fdopen(fd, "wb"));
    if (!file) {
        ::close(fd);
        return discard(-ENOENT);
    }
    std::unique_ptr<char[]> iobuf(new (std::nothrow) char[zokfw::fetch::kFileBufferSize]);
    if (iobuf)
        std::setvbuf(file.get(), iobuf.get(), _IOFBF, zokfw::fetch::kFileBufferSize);

    zokfw_log("%s: Fetching %s\n", kSelf, req.shown.c_str());
    Download d(*lc, file.get(), progress, ctx, req.stall);
    int rc = download(d, req);
    errno = 0;
    if (std::fclose(file.release()) != 0 && rc == 0) {
        const int err = errno != 0 ? errno : EIO;
        zokfw_log("%s: Cannot write the download: %s\n", kSelf, std::strerror(err));
        zokfw::note_errno(err);
        rc = -ENOENT;
    }
    if (rc != 0)
        return discard(rc);
    *local_path = ::strdup(name.data());
    if (*local_path == nullptr)
        return discard(-ENOENT);
    return 0;
}
