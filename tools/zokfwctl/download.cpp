// Downloading a package with zokfw_download while the operator watches.
#include "download.h"

#include "fetch.h"
#include "json.h"
#include "library.h"
#include "text.h"

#include <zokfw.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace zokfwctl {

namespace {

using Clock = std::chrono::steady_clock;

/* The terminal line is redrawn at most this often, JSON events come at
 * most this often: enough to see it move, not enough to flood a log. */
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr auto kEventEvery = std::chrono::milliseconds(500);

bool stderr_is_terminal()
{
    const char *term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

std::string duration_text(uint64_t seconds)
{
    char buf[32];
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return buf;
}

/* What the progress callback needs, and what it saw. */
struct Watch {
    const Context *ctx;
    std::string shown; // the URL as it may be shown
    Interrupts *interrupts;
    bool tty;
    bool interrupted = false;
    unsigned attempt = 1;
    uint64_t received = 0;
    uint64_t total = 0;
    uint64_t rate = 0;
    Clock::time_point lastDraw{};
    Clock::time_point lastEvent{};
    bool drawn = false;
    bool answered = false; // a server answered with the package
};

/* Seconds left at the current rate; negative when unknown. */
long long seconds_left(const Watch &w)
{
    if (w.total == 0 || w.rate == 0 || w.received > w.total)
        return -1;
    return static_cast<long long>((w.total - w.received + w.rate - 1) / w.rate);
}

void draw_line(Watch &w)
{
    std::string line = "Downloading: " + human_bytes(w.received);
    if (w.total != 0)
        line += " of " + human_bytes(w.total) + " (" +
                std::to_string(w.received * 100 / w.total) + "%)";
    if (w.rate != 0)
        line += ", " + human_bytes(w.rate) + "/s";
    const long long left = seconds_left(w);
    if (left >= 0)
        line += ", " + duration_text(static_cast<uint64_t>(left)) + " left";
    if (w.attempt > 1)
        line += ", attempt " + std::to_string(w.attempt);
    // Carriage return and erase to the end of the line: one line, redrawn.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    w.drawn = true;
}

void emit_event(const Watch &w, bool done)
{
    Json e;
    e["event"] = "download";
    e["url"] = w.shown;
    e["received"] = w.received;
    e["total"] = w.total != 0 ? Json(w.total) : Json(nullptr);
    e["bytes_per_second"] = w.rate;
    const long long left = seconds_left(w);
    e["seconds_left"] = done ? Json(0) : left >= 0 ? Json(left) : Json(nullptr);
    e["attempt"] = w.attempt;
    e["done"] = done;
    const std::string text = e.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

int on_progress(void *ctx, uint64_t received, uint64_t total, uint64_t rate, unsigned attempt)
{
    Watch &w = *static_cast<Watch *>(ctx);
    if (w.interrupts->pending() != 0) {
        w.interrupted = true;
        return 1;
    }
    const bool newAttempt = attempt != w.attempt;
    const uint64_t before = w.received;
    w.received = received;
    w.total = total;
    w.rate = rate;
    w.attempt = attempt;
    // Events report a transfer: none while no server has answered with
    // the package yet (an unreachable server gets its error document only).
    w.answered = w.answered || received != 0 || total != 0;
    const auto now = Clock::now();
    if (w.ctx->json) {
        if (w.answered && (newAttempt || now - w.lastEvent >= kEventEvery)) {
            emit_event(w, false);
            w.lastEvent = now;
        }
    } else if (w.tty) {
        if (newAttempt || now - w.lastDraw >= kRedrawEvery) {
            draw_line(w);
            w.lastDraw = now;
        }
    } else if (newAttempt) {
        if (before != 0)
            std::fprintf(stderr, "zokfwctl: the transfer broke after %s; attempt %u resumes it\n",
                         human_bytes(before).c_str(), attempt);
        else
            std::fprintf(stderr, "zokfwctl: the download failed; trying again (attempt %u)\n",
                         attempt);
        std::fflush(stderr);
    }
    return 0;
}

/* The failure of a download, by its code and cause. */
int download_failure(const Context &ctx, const std::string &url, const Watch &w, int rc)
{
    const std::string cannot = "cannot fetch " + shown_url(url) + ": ";
    const int cause = zokfw_last_failure();
    if (rc == ZOKFW_FETCH_CANCELLED && w.interrupted)
        return interrupted_fetch(ctx, url);
    if (rc == ZOKFW_FETCH_STALLED) {
        const char *limit = std::getenv("ZOKFW_FETCH_STALL_TIMEOUT");
        return fail(ctx, kExitFetch,
                    cannot + "the download stalled after " + human_bytes(w.received) +
                        ": no data for " + (limit != nullptr && limit[0] != '\0' ? limit : "60") +
                        " s (ZOKFW_FETCH_STALL_TIMEOUT); check the server and the network; " +
                        see_log(),
                    rc, true);
    }
    switch (cause) {
    case ZOKFW_FAILURE_NOT_FOUND:
        return fail(ctx, kExitFetch, cannot + "the server has no such file (not found): check the path",
                    rc, true);
    case ZOKFW_FAILURE_DENIED:
        return fail(ctx, kExitFetch,
                    cannot + "the server refused the access: check --user and the password", rc,
                    true);
    case ZOKFW_FAILURE_UNREACHABLE:
        return fail(ctx, kExitFetch,
                    cannot + "the server cannot be reached: check the address, the port and the "
                             "network; " + see_log(),
                    rc, true);
    case ZOKFW_FAILURE_RETRIES_EXHAUSTED:
        return fail(ctx, kExitFetch,
                    cannot + "the transfer broke on every one of " + std::to_string(w.attempt) +
                        " attempts (" + human_bytes(w.received) +
                        " had arrived); nothing was kept: try again later, or allow more attempts "
                        "with ZOKFW_FETCH_RETRIES; " + see_log(),
                    rc, true);
    default:
        break;
    }
    // Redirects, malformed URLs, a full or read-only /fwupd and the rest:
    // as a fetch by the library would have been reported.
    PackageInfo info;
    info.rc = rc;
    info.cause = cause;
    return package_failure(ctx, url, info);
}

} // namespace

bool downloads_itself(const std::string &url)
{
    const size_t end = url.find("://");
    if (end == std::string::npos)
        return false;
    const std::string scheme = url.substr(0, end);
    for (const char *s : {"http", "https", "ftp", "ftps"})
        if (::strcasecmp(scheme.c_str(), s) == 0)
            return true;
    return false;
}

LocalCopy::~LocalCopy()
{
    if (!path_.empty())
        ::unlink(path_.c_str());
}

void LocalCopy::reset(const std::string &path)
{
    if (!path_.empty() && path_ != path)
        ::unlink(path_.c_str());
    path_ = path;
}

int download_package(const Context &ctx, const std::string &url, const Credentials &cred,
                     Interrupts &interrupts, LocalCopy &copy)
{
    Watch w;
    w.ctx = &ctx;
    w.shown = shown_url(url);
    w.interrupts = &interrupts;
    w.tty = !ctx.json && stderr_is_terminal();
    char *local = nullptr;
    const auto start = Clock::now();
    const int rc = zokfw_download(url.c_str(), cred.user_or_null(), cred.password_or_null(),
                                  &on_progress, &w, &local);
    if (rc == 0) {
        copy.reset(local);
        std::free(local);
    }
    if (w.drawn) {
        if (rc == 0) {
            // The line's last state: what arrived, in how long.
            const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
            std::string line = "Downloaded " + human_bytes(w.received) + " in " +
                               duration_text(static_cast<uint64_t>(took.count()));
            if (w.attempt > 1)
                line += " (" + std::to_string(w.attempt) + " attempts)";
            std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
        }
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    if (rc != 0)
        return download_failure(ctx, url, w, rc);
    if (ctx.json)
        emit_event(w, true);
    return kExitOk;
}

} // namespace zokfwctl
