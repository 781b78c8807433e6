#include "library.h"
#include "common.h"
#include "libcalls.h"
#include "paths.h"
#include "text.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

using nlohmann::json;

namespace zokfwd {

namespace {

constexpr size_t kMaxLine = 1 << 20;

int gHelperFd = -1;

/* Runs in every child the helper's process forks (the library's update
 * back ends among them): they must not keep the daemon's line open, or
 * the daemon would never see the helper go. */
void close_line_in_child()
{
    if (gHelperFd >= 0)
        ::close(gHelperFd);
    gHelperFd = -1;
}

void reap_children()
{
    int st = 0;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
}

/* One line from fd; children are reaped while waiting. False at the end. */
bool read_line(int fd, std::string &pending, std::string &line)
{
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        if (pending.size() > kMaxLine)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, 1000);
        reap_children();
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            continue;
        char buf[16384];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}


json text_or_null(const ZokFWUpComponent *c, uint32_t off)
{
    if (off == 0)
        return nullptr;
    return rec_str(c, off);
}

json component_json(const ZokFWUpComponent *c)
{
    return json{{"index", c->index},
                {"fqdd", text_or_null(c, c->fqdd)},
                {"componentId", text_or_null(c, c->comp)},
                {"name", text_or_null(c, c->name)},
                {"version", text_or_null(c, c->rev)},
                {"type", c->type},
                {"flags", c->flags},
                {"updateable", c->updateable != 0}};
}

json records_json(const PackageInfo &pkg)
{
    json out = json::array();
    for (const auto &r : pkg.records) {
        if (!r) {
            out.push_back(nullptr);
            continue;
        }
        out.push_back(component_json(r.get()));
    }
    return out;
}

void fill_credentials(const json &req, Credentials &cred)
{
    if (req.contains("user") && req["user"].is_string()) {
        cred.user = req["user"].get<std::string>();
        cred.hasUser = true;
    }
    if (req.contains("password") && req["password"].is_string()) {
        cred.password = req["password"].get<std::string>();
        cred.hasPassword = true;
    }
}

bool busy()
{
    return getNamedSemaphoreAndTryLock() != 0;
}

/* The reply to a package that could not be fetched or read, in words. */
json package_error(const std::string &url, int rc)
{
    const bool isFile = url.compare(0, 7, "file://") == 0;
    const bool isCifs = url.compare(0, 7, "cifs://") == 0;
    std::string kind = "fetch";
    std::string why = "the package could not be fetched: check that the server is reachable, "
                      "the path and the credentials";
    if (rc == -4) {
        why = "the URL is malformed";
    } else if (isFile && rc == -3) {
        why = "the package file does not exist";
    } else if ((isFile && rc != -3) || (!isCifs && rc == -1)) {
        kind = "package";
        why = isFile && rc == -2
                  ? "the package cannot be described: it may be made for another platform"
                  : "no parser recognises the package (not a signed package with a trusted key, "
                    "nor a chassis package)";
    }
    return json{{"ok", false}, {"stage", kind}, {"rc", rc}, {"message", why}};
}

/* The inventory with, for each component, the first package record that
 * applies to it (by the library's own rule), whether any does, and whether
 * an update of all components sends it anything with these flags: a
 * chassis package goes as one request to the first chassis component that
 * takes it and carries its entries that are not force-only (all of them
 * when forced); a device package sends every record that applies. */
json applicability(const PackageInfo &pkg, uint32_t flags)
{
    Inventory inv = read_inventory();
    json out = json::array();
    if (inv.rc != 0)
        return out;
    const PackageComponent *head = pkg.records.empty() ? nullptr : pkg.records[0].get();
    const bool chassis = pkg.chassis();
    const bool forced = (flags & UPD_FLAG_FORCE) != 0;
    bool recipient = false;
    for (const auto &c : inv.items) {
        json e = component_json(c.get());
        e["match"] = nullptr;
        bool any = false, sent = false;
        for (size_t r = 0; r < pkg.records.size(); ++r) {
            const PackageComponent *rec = pkg.records[r].get();
            if (zokfw_record_applies(head, rec, c.get()) == 0)
                continue;
            any = true;
            if (e["match"].is_null() && (r > 0 || !chassis))
                e["match"] = r;
            if ((r > 0 || !chassis) && (!chassis || forced || !(rec->flags & COMP_FORCE_ONLY)))
                sent = true;
        }
        if (chassis && !recipient && zokfw_record_applies(head, head, c.get()) != 0)
            sent = recipient = true;
        e["applies"] = any;
        e["sent"] = sent;
        out.push_back(e);
    }
    return out;
}

json do_inventory()
{
    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return json{{"ok", false}, {"rc", inv.rc}};
    json comps = json::array();
    for (const auto &c : inv.items)
        comps.push_back(component_json(c.get()));
    return json{{"ok", true}, {"components", comps}};
}

/* Fetched once, then described and judged from the local copy: the
 * applicability answer and the library's pre-flight report of the same
 * bytes. A package that no format takes is still judged (its signature
 * state says why); every other failure is told in words. */
json do_check(const json &req)
{
    const std::string url = req.value("url", "");
    if (busy())
        return json{{"ok", false}, {"busy", true}};
    Credentials cred;
    fill_credentials(req, cred);
    const uint32_t flags = req.value("flags", 0u);
    char *localPath = nullptr;
    int removeAfterUse = 0;
    int rc = 0;
    if (downloads_itself(url)) {
        // The resumable download: a dropped connection costs a retry, not
        // the check.
        rc = zokfw_download(url.c_str(), cred.user_or_null(), cred.password_or_null(), nullptr,
                            nullptr, &localPath);
        if (rc != 0) {
            const int cause = zokfw_last_failure();
            return json{{"ok", false},
                        {"stage", "fetch"},
                        {"rc", rc},
                        {"message", download_failure_words(rc, cause, 0, 0)}};
        }
        removeAfterUse = 1;
    } else {
        rc = get_file_by_url(url.c_str(), cred.user_or_null(), cred.password_or_null(),
                             &localPath, &removeAfterUse);
    }
    const std::string local = localPath != nullptr ? localPath : "";
    std::free(localPath);
    struct Drop {
        const std::string &path;
        bool own;
        ~Drop()
        {
            if (own && !path.empty())
                ::unlink(path.c_str());
        }
    } drop{local, removeAfterUse != 0};
    if (rc != 0)
        return package_error(url, rc);
    const std::string localUrl = "file://" + local;
    Credentials none;
    PackageInfo pkg = query_package(localUrl, none, false);
    char *text = zokfw_preflight(localUrl.c_str(), nullptr, nullptr, flags);
    json preflight = text != nullptr ? json::parse(text, nullptr, false) : json();
    std::free(text);
    if (preflight.is_discarded() || !preflight.is_object())
        preflight = nullptr;
    const bool judged = preflight.is_object() && preflight["error"].is_null();
    if (pkg.rc != 0) {
        if (!judged)
            return package_error(localUrl, pkg.rc);
        return json{{"ok", true},
                    {"recognised", false},
                    {"chassis", false},
                    {"records", json::array()},
                    {"inventory", json::array()},
                    {"preflight", preflight}};
    }
    return json{{"ok", true},
                {"recognised", true},
                {"chassis", pkg.chassis()},
                {"records", records_json(pkg)},
                {"inventory", applicability(pkg, flags)},
                {"preflight", judged ? preflight : json(nullptr)}};
}

/* The update history with each record's own chain hash (SHA-256 of the
 * record as the library writes it), and the chain's check. */
json do_history()
{
    json out = {{"ok", false}};
    char *raw = zokfw_history_read();
    if (raw == nullptr)
        return out;
    nlohmann::ordered_json records = nlohmann::ordered_json::parse(raw, nullptr, false);
    std::free(raw);
    if (records.is_discarded() || !records.is_array())
        return out;
    json hashes = json::array();
    for (const auto &r : records) {
        const std::string line = r.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(line.data(), line.size(), md, &len, EVP_sha256(), nullptr);
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned i = 0; i < len; ++i) {
            hex += digits[md[i] >> 4];
            hex += digits[md[i] & 15];
        }
        hashes.push_back(hex);
    }
    char *report = nullptr;
    const int vrc = zokfw_history_verify(&report);
    json verify = report != nullptr ? json::parse(report, nullptr, false) : json();
    std::free(report);
    if (verify.is_discarded())
        verify = nullptr;
    out["ok"] = true;
    out["records"] = json::parse(records.dump(-1, ' ', false, json::error_handler_t::replace));
    out["hashes"] = hashes;
    out["verify"] = {{"rc", vrc}, {"report", verify}};
    return out;
}

bool daemon_gone(int fd)
{
    struct pollfd p = {fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

/* Writes the back end's result where the daemon looks for it: plain
 * system calls only, in the forked back end on its way out. */
void write_exit_marker(const char *tmp, const char *path, int rc)
{
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", rc);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (ok)
        ::rename(tmp, path);
    else
        ::unlink(tmp);
}

/* Writes a progress state where the daemon reads it: replaced whole by a
 * rename, so a reader sees one state or the next. Not synced: a state lost
 * to a power cut is followed by the next one, and a flash chip is spared a
 * sync a second. */
void publish_state(const std::string &path, const json &state, bool sync)
{
    const std::string text = state.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (sync) {
        write_file_atomic(path, text, 0600);
        return;
    }
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) == 0 && ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return;
    ::unlink(tmp.c_str());
}

/* What the downloader's progress callback keeps. */
struct DownloadWatch {
    std::string statePath;
    std::string packageDir; // real path of the library's /fwupd
    std::string partial;    // the library's file for this download, once seen
    uint64_t received = 0, total = 0, rate = 0;
    unsigned attempt = 1;
    std::chrono::steady_clock::time_point last{};
};

json download_state(const DownloadWatch &w)
{
    json j = {{"done", false},
              {"received", w.received},
              {"total", w.total},
              {"rate", w.rate},
              {"attempt", w.attempt}};
    if (!w.partial.empty())
        j["partial"] = w.partial;
    return j;
}

/* The library names its file only on success. A downloader killed before
 * that would leave it behind unnamed, so the file is found among this
 * process's open descriptors while it is written, and named in the state:
 * whoever finds the downloader dead removes it. */
void find_partial(DownloadWatch &w)
{
    if (!w.partial.empty() || w.packageDir.empty())
        return;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    const std::string prefix = w.packageDir + "/" + paths::kDownloadPrefix;
    while (struct dirent *e = ::readdir(d)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        const std::string t = target;
        if (t.size() == prefix.size() + 6 && t.compare(0, prefix.size(), prefix) == 0) {
            w.partial = t;
            break;
        }
    }
    ::closedir(d);
}

int on_download_progress(void *ctx, uint64_t received, uint64_t total, uint64_t rate,
                         unsigned attempt)
{
    DownloadWatch &w = *static_cast<DownloadWatch *>(ctx);
    const bool newAttempt = attempt != w.attempt;
    w.received = received;
    w.total = total;
    w.rate = rate;
    w.attempt = attempt;
    find_partial(w);
    const auto now = std::chrono::steady_clock::now();
    if (newAttempt || now - w.last >= std::chrono::milliseconds(250)) {
        publish_state(w.statePath, download_state(w), false);
        w.last = now;
    }
    return 0;
}

/* The downloader, in a child of the helper: it fetches the package while
 * the helper goes on answering, and tells the daemon through the state
 * file. It holds the lock of `lockFd` until it ends, so that the daemon
 * tells a download still running from one whose process died; it outlives
 * a restart of the daemon, which then follows it again. */
[[noreturn]] void run_download(const std::string &url, Credentials &cred,
                               const std::string &statePath)
{
    DownloadWatch w;
    w.statePath = statePath;
    char real[PATH_MAX];
    const std::string dir = paths::resolve(paths::kPackageDir);
    if (::realpath(dir.c_str(), real) != nullptr)
        w.packageDir = real;
    publish_state(statePath, download_state(w), false);
    char *local = nullptr;
    const int rc = zokfw_download(url.c_str(), cred.user_or_null(), cred.password_or_null(),
                                  &on_download_progress, &w, &local);
    const int cause = rc != 0 ? zokfw_last_failure() : ZOKFW_FAILURE_NONE;
    wipe(cred.password);
    json end = download_state(w);
    end.erase("partial");
    end["done"] = true;
    end["rc"] = rc;
    if (rc == 0 && local != nullptr) {
        end["path"] = local;
        struct stat st;
        if (::stat(local, &st) == 0)
            end["received"] = end["total"] = static_cast<uint64_t>(st.st_size);
    } else {
        end["cause"] = cause;
        end["reason"] = download_failure_words(rc, cause, w.received, w.attempt);
    }
    std::free(local);
    publish_state(statePath, end, true);
    ::_exit(rc == 0 ? 0 : 1);
}

/* Starts the download of an http, https, ftp or ftps package in a child
 * and answers at once: {"ok": true, "pid": N}. The child writes its
 * progress and its end to "state", and holds a lock on "state".lock while
 * it runs. */
json do_download(const json &req)
{
    const std::string url = req.value("url", "");
    const std::string statePath = req.value("state", "");
    if (statePath.empty() || !downloads_itself(url))
        return json{{"ok", false}, {"stage", "request"}, {"message", "bad request"}};
    Credentials cred;
    fill_credentials(req, cred);
    ::unlink(statePath.c_str());
    const std::string lockPath = statePath + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd >= 0)
            ::close(lockFd);
        return json{{"ok", false}, {"stage", "start"},
                    {"message", "cannot lock the download's state file"}};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's copy of the descriptor keeps the lock; the helper's
        // line was closed by the fork handler.
        run_download(url, cred, statePath);
    }
    ::close(lockFd);
    if (pid < 0) {
        ::unlink(lockPath.c_str());
        return json{{"ok", false}, {"stage", "start"}, {"message", "cannot start the download"}};
    }
    return json{{"ok", true}, {"pid", pid}};
}

json do_update(const json &req, int fd)
{
    const std::string url = req.value("url", "");
    const std::string startedPath = req.value("started", "");
    const std::string exitPath = req.value("exit", "");
    const std::string exitTmp = exitPath + ".tmp";
    const bool all = req.value("all", false);
    uint32_t flags = req.value("flags", 0u);
    std::vector<uint32_t> indexes;
    if (req.contains("indexes") && req["indexes"].is_array())
        for (const auto &i : req["indexes"])
            if (i.is_number_unsigned())
                indexes.push_back(i.get<uint32_t>());
    // "owned": the file:// URL names the daemon's own download, which the
    // update removes when done and every failure here removes at once.
    const bool owned = req.value("owned", false) && url.compare(0, 7, "file://") == 0;
    auto drop_owned = [&] {
        if (owned)
            ::unlink(url.c_str() + 7);
    };
    if (startedPath.empty() || exitPath.empty() || (!all && indexes.empty())) {
        drop_owned();
        return json{{"ok", false}, {"stage", "request"}, {"message", "bad request"}};
    }
    if (busy()) {
        drop_owned();
        return json{{"ok", false}, {"busy", true}};
    }

    Credentials cred;
    fill_credentials(req, cred);
    // Fetched and recognised once, before the back end starts: a failure
    // is then told in words, and the back end reads the local copy.
    PackageInfo pkg = query_package(url, cred, true);
    if (pkg.rc != 0) {
        drop_owned();
        return package_error(url, pkg.rc);
    }
    std::string updateUrl = url;
    const bool temporary = owned || (!pkg.localUrl.empty() && pkg.localUrl != url);
    if (temporary) {
        if (!owned)
            updateUrl = pkg.localUrl;
        flags |= UPD_FLAG_DELETE_FILE;
    }
    auto drop_copy = [&] {
        if (temporary && updateUrl.compare(0, 7, "file://") == 0)
            ::unlink(updateUrl.c_str() + 7);
    };
    const json inventory = applicability(pkg, flags);
    if (daemon_gone(fd)) {
        drop_copy();
        return json{{"ok", false}, {"stage", "request"}, {"message", "daemon gone"}};
    }

    // Every status from here on is this request's.
    if (getZokFWUpSharedMem() == 0) {
        const uint32_t noIndex = 0xffffffffu, none = UPD_STATUS_NONE;
        setUpdateStatus(&noIndex, &none, nullptr);
        save_status_by_fqdd("ALL", UPD_STATUS_NONE);
    }
    ::unlink(exitPath.c_str());
    if (!write_file_atomic(startedPath, "started\n", 0600)) {
        drop_copy();
        return json{{"ok", false}, {"stage", "request"}, {"message", "cannot record the task"}};
    }
    // The history names where the package came from, not the local copy.
    const std::string source = owned ? req.value("source", "") : (temporary ? url : "");
    if (!source.empty())
        zokfw_history_source(updateUrl.c_str(), source.c_str());
    const pid_t self = ::getpid();
    int rc = all ? updateAllComponents(updateUrl.c_str(), nullptr, nullptr, BACKGROUND_FORK, flags)
                 : updateComponentsByIndex(static_cast<uint32_t>(indexes.size()), indexes.data(),
                                           updateUrl.c_str(), nullptr, nullptr, BACKGROUND_FORK,
                                           flags);
    if (::getpid() != self) {
        // The forked back end: its result goes to the marker, and nothing of
        // the helper runs here (no destructors, no exit handlers).
        write_exit_marker(exitTmp.c_str(), exitPath.c_str(), rc);
        ::_exit(rc == 0 ? 0 : 1);
    }
    // The request ran in the back end, which took the registration with
    // it; none stays behind in the helper.
    if (!source.empty())
        zokfw_history_source(updateUrl.c_str(), nullptr);
    if (rc != 0) {
        ::unlink(startedPath.c_str());
        drop_copy();
        if (busy())
            return json{{"ok", false}, {"busy", true}};
        return json{{"ok", false}, {"stage", "start"}, {"rc", rc},
                    {"message", "the update could not be started"}};
    }
    return json{{"ok", true},
                {"chassis", pkg.chassis()},
                {"records", records_json(pkg)},
                {"inventory", inventory}};
}

} // namespace

int library_helper_main(int fd)
{
    gHelperFd = fd;
    ::pthread_atfork(nullptr, nullptr, close_line_in_child);
    // Signals meant for the daemon's terminal or process group are not
    // for the helper and the update back ends it starts.
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    std::string pending, line;
    while (read_line(fd, pending, line)) {
        json req = json::parse(line, nullptr, false);
        wipe(line);
        json reply;
        if (req.is_discarded() || !req.is_object()) {
            reply = json{{"ok", false}, {"message", "bad request"}};
        } else {
            const std::string op = req.value("op", "");
            if (op == "inventory")
                reply = do_inventory();
            else if (op == "check")
                reply = do_check(req);
            else if (op == "history")
                reply = do_history();
            else if (op == "update")
                reply = do_update(req, fd);
            else if (op == "download")
                reply = do_download(req);
            else if (op == "busy")
                reply = json{{"ok", true}, {"busy", busy()}};
            else
                reply = json{{"ok", false}, {"message", "unknown op"}};
            if (req.contains("password") && req["password"].is_string()) {
                std::string &pw = req["password"].get_ref<std::string &>();
                wipe(pw);
            }
        }
        std::string out = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        if (!write_all(fd, out))
            break;
    }
    return 0;
}

LibraryClient::LibraryClient(boost::asio::io_context &io, std::string exe)
    : io_(io), strand_(boost::asio::make_strand(io)), exe_(std::move(exe))
{
}

LibraryClient::~LibraryClient()
{
    close_now();
}

void LibraryClient::shutdown()
{
    boost::asio::post(strand_, [this]() { close_now(); });
}

void LibraryClient::close_now()
{
    closed_ = true;
    if (sock_) {
        boost::system::error_code ec;
        sock_->close(ec);
        sock_.reset();
    }
    reap();
}

void LibraryClient::reap()
{
    if (pid_ > 0) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_)
            pid_ = -1;
    }
}

bool LibraryClient::spawn()
{
    reap();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    const char *argv[] = {exe_.c_str(), "--library-helper", nullptr};
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the daemon
        // may have other threads.
        if (sv[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(sv[1], 3) < 0) {
            ::_exit(127);
        }
        ::close_range(4, ~0u, 0);
        ::execv(exe_.c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    ::close(sv[1]);
    pid_ = pid;
    sock_ = std::make_unique<boost::asio::local::stream_protocol::socket>(strand_);
    boost::system::error_code ec;
    sock_->assign(boost::asio::local::stream_protocol(), sv[0], ec);
    if (ec) {
        ::close(sv[0]);
        sock_.reset();
        return false;
    }
    in_.consume(in_.size());
    return true;
}

void LibraryClient::call(json request, Callback cb)
{
    ++pending_;
    auto line = std::make_shared<std::string>(
        request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    boost::asio::post(strand_, [this, line, cb = std::move(cb)]() mutable {
        queue_.push_back({std::move(*line), std::move(cb)});
        wipe(*line);
        if (!busy_)
            next();
    });
}

void LibraryClient::finish(bool ok, const json &reply)
{
    Job job = std::move(queue_.front());
    queue_.pop_front();
    wipe(job.line);
    busy_ = false;
    --pending_;
    if (!ok && sock_) {
        boost::system::error_code ec;
        sock_->close(ec);
        sock_.reset();
        reap();
    }
    job.cb(ok, reply);
    if (!busy_ && !queue_.empty())
        next();
}

void LibraryClient::next()
{
    if (queue_.empty() || busy_)
        return;
    if (closed_) {
        finish(false, json());
        return;
    }
    if (!sock_ && !spawn()) {
        log_line("cannot start the library helper");
        finish(false, json());
        return;
    }
    busy_ = true;
    boost::asio::async_write(
        *sock_, boost::asio::buffer(queue_.front().line),
        [this](const boost::system::error_code &ec, size_t) {
            if (ec) {
                finish(false, json());
                return;
            }
            boost::asio::async_read_until(
                *sock_, in_, '\n', [this](const boost::system::error_code &ec2, size_t n) {
                    if (ec2) {
                        log_line("the library helper ended unexpectedly");
                        finish(false, json());
                        return;
                    }
                    std::string line(boost::asio::buffers_begin(in_.data()),
                                     boost::asio::buffers_begin(in_.data()) + n);
                    in_.consume(n);
                    json reply = json::parse(line, nullptr, false);
                    finish(!reply.is_discarded(), reply);
                });
        });
}

} // namespace zokfwd
