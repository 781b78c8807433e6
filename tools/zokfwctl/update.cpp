// zokfwctl update: starts an update through the public entry points and
// follows it through the shared status block until it ends.
#include "ctl.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

namespace zokfwctl {

namespace {

volatile sig_atomic_t gSignal = 0;

void on_signal(int sig)
{
    gSignal = sig;
}

/* One component whose progress is shown. */
struct Track {
    uint32_t index = 0;
    std::string fqdd;
    std::string name;
    std::string before;     // installed version before the update
    std::string target;     // the package's version for it, when known
    bool applies = false;   // a package record applies to it
    std::string finalLabel; // the outcome, once known
    uint32_t status = UPD_STATUS_NONE;
    bool ownSlot = false;   // the status came from the component's own slot
    bool fresh = false;     // the slot has been written by this request
    std::string printed;    // last plain line printed for it
};

/* Thread ids of this process: a detached update thread is gone when its id
 * is no longer listed. */
std::set<long> task_ids()
{
    std::set<long> ids;
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir("/proc/self/task"), &::closedir);
    if (!d)
        return ids;
    while (struct dirent *e = ::readdir(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        ids.insert(std::strtol(e->d_name, nullptr, 10));
    }
    return ids;
}

/* Thread names the library gives its update workers (cut to the kernel's
 * 15 characters). */
bool is_worker_name(long id)
{
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.rfind("UpdCompByIndex", 0) == 0 || name.rfind("UpdAllComponen", 0) == 0;
}

/*
 * The threads that carry a detached update: the threads started by the
 * request, narrowed to the ones bearing the worker's name as soon as one
 * does. Helper threads that start beside it (a sanitizer's, a provider's)
 * would otherwise keep the wait going after the update has ended; where the
 * platform does not name threads, every new thread counts.
 */
class WorkerWatch {
public:
    explicit WorkerWatch(const std::set<long> &before)
    {
        for (long id : task_ids())
            if (!before.count(id))
                fresh_.insert(id);
    }

    /* `settled`: the request has written its final status and let go of
     * the update semaphore — enough when no thread ever showed the
     * worker's name (it may end before we look). */
    bool done(bool settled)
    {
        const std::set<long> now = task_ids();
        if (!named_) {
            std::set<long> named;
            for (long id : fresh_)
                if (now.count(id) && is_worker_name(id))
                    named.insert(id);
            if (!named.empty()) {
                fresh_ = named;
                named_ = true;
            }
        }
        if (!named_ && settled)
            return true;
        for (long id : fresh_)
            if (now.count(id))
                return false;
        return true;
    }

private:
    std::set<long> fresh_;
    bool named_ = false;
};

bool parse_index_list(const std::string &text, std::vector<uint32_t> &out)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
        if (part.empty() || part.size() > 10 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long long v = std::strtoull(part.c_str(), nullptr, 10);
        if (v >= 0xffffffffull)
            return false;
        out.push_back(static_cast<uint32_t>(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

std::string field_text(const char *f, size_t n)
{
    return std::string(f, strnlen(f, n));
}

class Follower {
public:
    Follower(FILE *out, bool tty, std::vector<Track> &tracks)
        : out_(out), tty_(tty), tracks_(tracks), start_(std::chrono::steady_clock::now())
    {
    }

    /* Reads the block and updates every track. `ended`: the update is over,
     * so every slot value is this request's final word. */
    void poll(bool ended)
    {
        uint32_t index = 0;
        uint32_t status = 0;
        ZokFWUpSharedMem snap;
        if (getUpdateStatus(&index, &status) != 0 || !snapshot_block(snap))
            return;
        request_ = snap.currentStatus;
        currentFqdd_ = field_text(snap.currentFqdd, sizeof snap.currentFqdd);
        ended_ = ended;
        const bool started = request_ != UPD_STATUS_NONE || ended;
        // Slot values left by an earlier update are replaced at the start
        // of this one; until the request has gone past the download, only
        // the early steps are taken as this request's own.
        const bool pastDownload = request_ != UPD_STATUS_NONE && request_ != UPD_STATUS_DOWNLOADING;
        bool haveAll = false;
        uint32_t allStatus = 0;
        for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i)
            if (field_text(snap.slots[i].fqdd, 256) == "ALL") {
                haveAll = true;
                allStatus = snap.slots[i].status;
            }
        for (Track &t : tracks_) {
            bool own = false;
            uint32_t s = 0;
            const std::string key = t.fqdd.substr(0, ZOKFW_FQDD_FIELD - 1);
            for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS && !t.fqdd.empty(); ++i)
                if (field_text(snap.slots[i].fqdd, 256) == key) {
                    own = true;
                    s = snap.slots[i].status;
                    break;
                }
            if (!own && haveAll) {
                s = allStatus;
            }
            const bool early = s == UPD_STATUS_DOWNLOADING || s == UPD_STATUS_PREPARING;
            if ((own || haveAll) && (ended || pastDownload || early))
                t.fresh = true;
            t.ownSlot = own;
            if (!started) {
                t.status = UPD_STATUS_NONE;
            } else if (t.fresh && (own || haveAll)) {
                t.status = s;
                // The request-wide step stands for a component whose turn
                // has not come yet.
                if (!ended && s == UPD_STATUS_PREPARING &&
                    ((!own && request_ == UPD_STATUS_IN_PROGRESS) ||
                     (own && index != 0xffffffffu && currentFqdd_ != t.fqdd)))
                    t.status = UPD_STATUS_NONE;
            } else {
                t.status = index == 0xffffffffu ? request_ : UPD_STATUS_NONE;
            }
        }
    }

    void render()
    {
        if (tty_)
            draw_terminal();
        else
            draw_lines();
    }

    uint32_t request_status() const { return request_; }

private:
    static int step_of(uint32_t s)
    {
        switch (s) {
        case UPD_STATUS_DOWNLOADING: return 1;
        case UPD_STATUS_PREPARING: return 2;
        case UPD_STATUS_IN_PROGRESS: return 3;
        case UPD_STATUS_COMPLETE: return 4;
        default: return 0;
        }
    }

    std::string label(const Track &t) const
    {
        if (!t.finalLabel.empty())
            return t.finalLabel;
        if (ended_ && t.status != UPD_STATUS_COMPLETE && !status_is_failure(t.status))
            return t.applies ? "not updated" : "not updated: the package does not apply";
        if (t.status == UPD_STATUS_NONE)
            return "waiting";
        return status_label(t.status);
    }

    void draw_terminal()
    {
        static const char kSpin[] = {'|', '/', '-', '\\'};
        struct winsize ws;
        size_t width = 80;
        if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
            width = ws.ws_col;
        size_t fq = 4, nm = 4;
        for (const Track &t : tracks_) {
            fq = std::max(fq, t.fqdd.size());
            nm = std::max(nm, t.name.size());
        }
        fq = std::min<size_t>(fq, 32);
        nm = std::min<size_t>(nm, 24);
        // The step is what matters: on a narrow terminal the name goes
        // first, then the FQDD is cut, so that the bar and the step fit.
        const size_t fixed = 8 + 22 + 3 + 28;
        if (fixed + fq + nm + 2 > width)
            nm = 0;
        if (fixed + fq + 1 > width)
            fq = width > fixed + 8 ? width - fixed - 1 : 8;
        ++frame_;
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::string screen;
        if (drawn_ > 0)
            screen += "\033[" + std::to_string(drawn_) + "A";
        char head[64];
        std::snprintf(head, sizeof head, "%5.1fs", secs);
        std::vector<std::string> lines;
        lines.push_back(std::string("Update ") + head + "  " + status_label(request_ ? request_ : 0));
        if (request_ == UPD_STATUS_NONE)
            lines.back() = std::string("Update ") + head + "  starting";
        for (const Track &t : tracks_) {
            const int step = step_of(t.status);
            const bool failed = status_is_failure(t.status);
            const bool active = !ended_ && !failed && step > 0 && step < 4;
            std::string bar = "[";
            for (int i = 1; i <= 4; ++i) {
                const int cells = 5;
                char c = '.';
                if (failed)
                    c = 'x';
                else if (i < step || step == 4)
                    c = '#';
                else if (i == step)
                    c = '>';
                bar += std::string(static_cast<size_t>(cells), c);
            }
            bar += "]";
            std::string spin = active ? std::string(1, kSpin[frame_ % 4]) : std::string(" ");
            char buf[512];
            std::string name;
            if (nm > 0) {
                char nb[64];
                std::snprintf(nb, sizeof nb, " %-*.*s", static_cast<int>(nm), static_cast<int>(nm),
                              printable(t.name).c_str());
                name = nb;
            }
            std::snprintf(buf, sizeof buf, "  [%u] %-*.*s%s %s %s %s", t.index,
                          static_cast<int>(fq), static_cast<int>(fq), printable(t.fqdd).c_str(),
                          name.c_str(),
                          bar.c_str(), spin.c_str(), label(t).c_str());
            lines.push_back(buf);
        }
        for (std::string &l : lines) {
            if (l.size() >= width)
                l.resize(width - 1);
            screen += "\r\033[2K" + l + "\n";
        }
        drawn_ = static_cast<int>(lines.size());
        std::fputs(screen.c_str(), out_);
        std::fflush(out_);
    }

    void draw_lines()
    {
        if (tracks_.empty()) {
            std::string l = status_label(request_);
            if (request_ != UPD_STATUS_NONE && l != printedRequest_) {
                std::fprintf(out_, "ALL: %s\n", l.c_str());
                printedRequest_ = l;
            }
        }
        for (Track &t : tracks_) {
            if (t.status == UPD_STATUS_NONE)
                continue;
            std::string l = label(t);
            if (l == t.printed)
                continue;
            std::fprintf(out_, "%s [%u]: %s\n", printable(t.fqdd).c_str(), t.index, l.c_str());
            t.printed = l;
        }
        std::fflush(out_);
    }

    FILE *out_;
    bool tty_;
    std::vector<Track> &tracks_;
    std::chrono::steady_clock::time_point start_;
    uint32_t request_ = UPD_STATUS_NONE;
    std::string currentFqdd_;
    std::string printedRequest_;
    int drawn_ = 0;
    unsigned frame_ = 0;
    bool ended_ = false;
};

/* The failure class of a request that did not update everything. */
int exit_for_status(uint32_t s)
{
    switch (s) {
    case UPD_STATUS_ERR_BLADES_ON:
    case UPD_STATUS_ERR_CHASSIS_OFF:
    case UPD_STATUS_ERR_POWER_LOCK:
        return kExitPower;
    case UPD_STATUS_ERR_DOWNLOAD:
        return kExitFetch;
    case UPD_STATUS_ERR_PACKAGE:
    case UPD_STATUS_ERR_NO_COMPONENTS:
        return kExitPackage;
    case UPD_STATUS_ERR_NO_COMPONENT:
        return kExitNoComponent;
    default:
        return kExitUpdateFailed;
    }
}

int severity(int exitStatus)
{
    // The most telling class wins when components failed differently.
    switch (exitStatus) {
    case kExitPower: return 5;
    case kExitFetch: return 4;
    case kExitPackage: return 3;
    case kExitNoComponent: return 2;
    case kExitUpdateFailed: return 1;
    default: return 0;
    }
}

} // namespace

int cmd_update(Context &ctx, std::vector<std::string> args)
{
    Parsed p = parse_options(args, {"--all", "--force", "--override-power", "--factory-mode"},
                             {"--user", "--password-file", "--index", "--mode"});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    bool all = false;
    uint32_t flags = 0;
    uint32_t mode = BACKGROUND_THREAD;
    std::string modeName = "thread";
    std::vector<uint32_t> indexes;
    for (const auto &o : p.options) {
        if (o.first == "--all") {
            all = true;
        } else if (o.first == "--force") {
            flags |= UPD_FLAG_FORCE;
        } else if (o.first == "--override-power") {
            flags |= UPD_FLAG_OVERRIDE_POWER;
        } else if (o.first == "--factory-mode") {
            flags |= UPD_FLAG_FACTORY_MODE;
        } else if (o.first == "--index") {
            if (!parse_index_list(o.second, indexes))
                return usage_error(ctx, "--index takes inventory indexes (0, 1, ... or 0,2), not '" +
                                            o.second + "'");
        } else if (o.first == "--mode") {
            modeName = o.second;
            if (o.second == "inline")
                mode = BACKGROUND_INLINE;
            else if (o.second == "thread")
                mode = BACKGROUND_THREAD;
            else if (o.second == "fork")
                mode = BACKGROUND_FORK;
            else
                return usage_error(ctx, "--mode is inline, thread or fork, not '" + o.second + "'");
        }
    }
    if (p.positional.size() != 1)
        return usage_error(ctx, "update needs exactly one package URL");
    if (all == !indexes.empty())
        return usage_error(ctx, "update needs either --index N... or --all");
    {
        // The library takes the indexes in the caller's order; a repeated
        // index would only be updated twice.
        std::vector<uint32_t> unique;
        for (uint32_t i : indexes)
            if (std::find(unique.begin(), unique.end(), i) == unique.end())
                unique.push_back(i);
        indexes.swap(unique);
    }
    Credentials cred;
    int rc = credentials_from(ctx, p, cred);
    if (rc != kExitOk)
        return rc;
    const std::string url = normalise_url(p.positional[0]);

    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return inventory_failure(ctx, inv.rc);
    for (uint32_t i : indexes) {
        if (i >= inv.items.size()) {
            std::string have = inv.items.empty()
                                   ? std::string("the inventory is empty")
                                   : "the inventory has indexes 0 to " +
                                         std::to_string(inv.items.size() - 1);
            return fail(ctx, kExitNoComponent,
                        "no component with index " + std::to_string(i) + " (" + have +
                            "); see 'zokfwctl list'");
        }
    }
    if (getNamedSemaphoreAndTryLock() != 0)
        return fail(ctx, kExitBusy,
                    "another update is running: wait for it to end ('zokfwctl status' shows it)");

    // Fetch and recognise the package once, up front: the failure is then
    // reported by class, and the update reads the local copy instead of
    // fetching it a second time.
    if (!ctx.json && url.compare(0, 7, "file://") != 0) {
        std::fprintf(ctx.out, "Fetching %s\n", printable(url).c_str());
        std::fflush(ctx.out);
    }
    PackageInfo pkg = query_package(url, cred, true);
    if (pkg.rc != 0)
        return package_failure(ctx, url, pkg.rc);
    const bool chassis = pkg.chassis();
    std::string updateUrl = url;
    if (!pkg.localUrl.empty() && pkg.localUrl != url) {
        // A temporary copy: it goes when the update is done.
        updateUrl = pkg.localUrl;
        flags |= UPD_FLAG_DELETE_FILE;
    }

    std::vector<Track> tracks;
    auto add_track = [&](const ZokFWUpComponent *c) {
        Track t;
        t.index = c->index;
        t.fqdd = rec_str(c, c->fqdd);
        t.name = rec_str(c, c->name);
        t.before = rec_str(c, c->rev);
        for (size_t r = chassis ? 1 : 0; r < pkg.records.size(); ++r) {
            const PackageComponent *rec = pkg.records[r].get();
            if (zokfw_record_applies(pkg.records[0].get(), rec, c) != 0) {
                t.applies = true;
                t.target = rec_str(rec, rec->rev);
                break;
            }
        }
        tracks.push_back(t);
    };
    if (all) {
        for (const Component &c : inv.items) {
            const PackageComponent *head = pkg.records.empty() ? nullptr : pkg.records[0].get();
            bool applies = false;
            for (const auto &rec : pkg.records)
                applies = applies || zokfw_record_applies(head, rec.get(), c.get()) != 0;
            if (applies)
                add_track(c.get());
        }
    } else {
        for (uint32_t i : indexes)
            add_track(inv.items[i].get());
    }

    // Progress goes to a descriptor of its own: while a package is
    // unpacked the library points the process's standard output elsewhere
    // for a moment, and the display must not land there.
    FILE *progress = nullptr;
    {
        int fd = ::fcntl(::fileno(ctx.out), F_DUPFD_CLOEXEC, 3);
        if (fd >= 0)
            progress = ::fdopen(fd, "w");
        if (progress == nullptr) {
            if (fd >= 0)
                ::close(fd);
            progress = ctx.out;
        }
    }
    std::unique_ptr<FILE, void (*)(FILE *)> progressOwner(
        progress != ctx.out ? progress : nullptr, [](FILE *f) {
            if (f)
                std::fclose(f);
        });
    const char *term = std::getenv("TERM");
    const bool tty = !ctx.json && ::isatty(::fileno(ctx.out)) &&
                     !(term != nullptr && std::strcmp(term, "dumb") == 0);
    const bool show = !ctx.json && mode != BACKGROUND_INLINE;

    if (!ctx.json) {
        std::fprintf(progress, "Updating %s from %s (%s mode)\n",
                     all ? "all components the package applies to"
                         : (std::to_string(tracks.size()) + " component" +
                            (tracks.size() == 1 ? "" : "s"))
                               .c_str(),
                     url.c_str(), modeName.c_str());
        std::fflush(progress);
    }

    // Every status read from here on belongs to this request: the current
    // step starts from "none".
    {
        const uint32_t noIndex = 0xffffffffu;
        const uint32_t none = UPD_STATUS_NONE;
        setUpdateStatus(&noIndex, &none, nullptr);
    }

    // An update that runs in this process must not be cut off half-way:
    // the update semaphore and the power lock would stay taken. Signals
    // only interrupt the following of a background process.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt, oldTerm, oldHup;
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGHUP, &sa, &oldHup);

    std::vector<uint32_t> idx = indexes;
    const pid_t self = ::getpid();
    const std::set<long> before = task_ids();
    std::fflush(nullptr);
    int result = all ? updateAllComponents(updateUrl.c_str(), cred.user_or_null(),
                                           cred.password_or_null(), mode, flags)
                     : updateComponentsByIndex(static_cast<uint32_t>(idx.size()), idx.data(),
                                               updateUrl.c_str(), cred.user_or_null(),
                                               cred.password_or_null(), mode, flags);
    if (::getpid() != self) {
        // The forked back end returns here with the update's result; the
        // front end in the parent reports it.
        ::_exit(result == 0 ? 0 : 1);
    }

    Follower follower(progress, tty, tracks);
    bool interrupted = false;
    bool warned = false;
    if (mode != BACKGROUND_INLINE && result == 0) {
        WorkerWatch worker(before);
        for (;;) {
            bool done = false;
            if (mode == BACKGROUND_THREAD) {
                uint32_t index = 0, status = UPD_STATUS_NONE;
                getUpdateStatus(&index, &status);
                const bool final = status == UPD_STATUS_COMPLETE || status_is_failure(status);
                done = worker.done(final && getNamedSemaphoreAndTryLock() == 0);
            } else {
                int st = 0;
                pid_t r = ::waitpid(-1, &st, WNOHANG);
                done = r > 0 || (r < 0 && errno == ECHILD);
            }
            follower.poll(done);
            if (done)
                break; // the last frame shows the outcomes
            if (show)
                follower.render();
            if (gSignal != 0) {
                if (mode == BACKGROUND_FORK) {
                    interrupted = true;
                    break;
                }
                if (!warned) {
                    std::fprintf(stderr,
                                 "zokfwctl: the update runs inside zokfwctl and cannot be stopped "
                                 "safely; waiting for it to end\n");
                    warned = true;
                }
                gSignal = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } else {
        follower.poll(true);
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);

    if (interrupted)
        return fail(ctx, kExitInterrupted,
                    "stopped following; the update goes on in its back-end process: follow it "
                    "with 'zokfwctl status'");

    const uint32_t request = follower.request_status();
    if (request == UPD_STATUS_NONE && result != 0) {
        // The request never started, so nothing else will delete the
        // temporary copy that it was to read.
        if (flags & UPD_FLAG_DELETE_FILE)
            ::unlink(updateUrl.c_str() + 7);
        if (getNamedSemaphoreAndTryLock() != 0)
            return fail(ctx, kExitBusy,
                        "another update is running: wait for it to end ('zokfwctl status' shows it)");
        return fail(ctx, kExitLibrary,
                    "the update could not be started; see " + system_path("/tmp/zokfwup.log"), result,
                    true);
    }

    // Versions after the update, for the summary.
    Inventory after = read_inventory();
    auto version_after = [&](const Track &t) {
        for (const Component &c : after.items)
            if (c->fqdd != 0 && rec_str(c.get(), c->fqdd) == t.fqdd)
                return rec_str(c.get(), c->rev);
        return std::string();
    };

    struct Outcome {
        const Track *t;
        bool updated;
        std::string result;
        std::string now;
    };
    std::vector<Outcome> outcomes;
    int worst = kExitOk;
    size_t updatedCount = 0;
    for (const Track &t : tracks) {
        Outcome o{&t, false, status_name(t.status), version_after(t)};
        if (t.ownSlot && t.status == UPD_STATUS_COMPLETE) {
            o.updated = true;
        } else if (chassis && !all && request == UPD_STATUS_COMPLETE && !t.target.empty() &&
                   o.now == t.target) {
            // A chassis package goes to the providers in one request; the
            // components it carried are not visited one by one.
            o.updated = true;
            o.result = "complete";
        } else if (!status_is_failure(t.status)) {
            o.result = "not-updated";
        }
        if (o.updated) {
            ++updatedCount;
        } else {
            int e = status_is_failure(t.status) ? exit_for_status(t.status)
                                                : (status_is_failure(request)
                                                       ? exit_for_status(request)
                                                       : kExitUpdateFailed);
            if (severity(e) > severity(worst))
                worst = e;
        }
        outcomes.push_back(o);
    }
    if (tracks.empty())
        worst = status_is_failure(request) ? exit_for_status(request) : kExitUpdateFailed;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        Track &t = tracks[i];
        if (outcomes[i].updated)
            t.finalLabel = status_label(UPD_STATUS_COMPLETE);
        else if (status_is_failure(t.status))
            t.finalLabel = status_label(t.status);
        else
            t.finalLabel = t.applies ? "not updated" : "not updated: the package does not apply";
    }
    if (show)
        follower.render();
    const int exitStatus = worst;

    std::string message;
    if (exitStatus != kExitOk) {
        if (tracks.empty())
            message = "the package applies to no installed component; nothing was updated";
        else
            message = std::to_string(tracks.size() - updatedCount) + " of " +
                      std::to_string(tracks.size()) + " component" +
                      (tracks.size() == 1 ? "" : "s") + " not updated";
        if (status_is_failure(request))
            message += " (" + status_label(request) + ")";
        message += "; see " + system_path("/tmp/zokfwup.log");
    }

    if (ctx.json) {
        Json j;
        j.begin_object();
        j.key("command").str("update");
        j.key("ok").boolean(exitStatus == kExitOk);
        j.key("exit_status").num(exitStatus);
        if (exitStatus == kExitOk) {
            j.key("error").null();
        } else {
            j.key("error").begin_object();
            j.key("class").str(exit_class(exitStatus));
            j.key("message").str(message);
            j.key("code").num(result);
            j.end_object();
        }
        j.key("url").str(url);
        j.key("mode").str(modeName);
        j.key("all").boolean(all);
        j.key("flags").begin_array();
        if (flags & UPD_FLAG_FORCE)
            j.str("force");
        if (flags & UPD_FLAG_OVERRIDE_POWER)
            j.str("override-power");
        if (flags & UPD_FLAG_FACTORY_MODE)
            j.str("factory-mode");
        j.end_array();
        j.key("request").begin_object();
        j.key("status").unum(request);
        j.key("status_name").str(status_name(request));
        j.end_object();
        j.key("components").begin_array();
        for (const Outcome &o : outcomes) {
            j.begin_object();
            j.key("index").unum(o.t->index);
            j.key("fqdd").str(o.t->fqdd);
            j.key("name").str(o.t->name);
            j.key("updated").boolean(o.updated);
            j.key("status").unum(o.t->status);
            j.key("status_name").str(o.result);
            j.key("version_before").str(o.t->before);
            j.key("package_version").str(o.t->target);
            j.key("version_after").str(o.now);
            j.end_object();
        }
        j.end_array();
        j.end_object();
        std::fprintf(ctx.out, "%s\n", j.text().c_str());
        std::fflush(ctx.out);
        return exitStatus;
    }

    std::fflush(progress);
    std::vector<std::vector<std::string>> rows;
    for (const Outcome &o : outcomes) {
        std::string res;
        if (o.updated)
            res = "updated";
        else if (status_is_failure(o.t->status))
            res = status_label(o.t->status);
        else
            res = o.t->applies ? "not updated" : "not updated: the package does not apply";
        std::string ver = (o.t->before.empty() ? "-" : o.t->before) + " -> " +
                          (o.now.empty() ? "-" : o.now);
        rows.push_back({std::to_string(o.t->index), o.t->fqdd, o.t->name, ver, res});
    }
    std::fprintf(ctx.out, "\n");
    if (!rows.empty())
        print_table(ctx.out, {"INDEX", "FQDD", "NAME", "VERSION", "RESULT"}, rows);
    std::fprintf(ctx.out, "%zu of %zu component%s updated.\n", updatedCount, tracks.size(),
                 tracks.size() == 1 ? "" : "s");
    std::fflush(ctx.out);
    if (exitStatus != kExitOk)
        return fail(ctx, exitStatus, message);
    return kExitOk;
}

} // namespace zokfwctl
