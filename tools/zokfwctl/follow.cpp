// Following a running update through the shared status block.
#include "follow.h"

#include "library.h"
#include "text.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace zokfwctl {

namespace {

volatile sig_atomic_t gSignal = 0;

void on_signal(int sig)
{
    gSignal = sig;
}

const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

/* Thread names the library gives its update workers (cut to the kernel's
 * 15 characters). */
bool is_worker_name(long id)
{
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.rfind("UpdCompByIndex", 0) == 0 || name.rfind("UpdAllComponen", 0) == 0;
}

int step_of(uint32_t s)
{
    switch (s) {
    case UPD_STATUS_DOWNLOADING: return 1;
    case UPD_STATUS_PREPARING: return 2;
    case UPD_STATUS_IN_PROGRESS: return 3;
    case UPD_STATUS_COMPLETE: return 4;
    default: return 0;
    }
}

} // namespace

Interrupts::Interrupts()
{
    gSignal = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &sa, &old_[i]);
}

Interrupts::~Interrupts()
{
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &old_[i], nullptr);
}

int Interrupts::pending() const
{
    return gSignal;
}

void Interrupts::clear()
{
    gSignal = 0;
}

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

WorkerWatch::WorkerWatch(const std::set<long> &before)
{
    for (long id : task_ids())
        if (!before.count(id))
            fresh_.insert(id);
}

bool WorkerWatch::done(bool settled)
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

Follower::Follower(FILE *out, bool tty, std::vector<Track> &tracks)
    : out_(out), tty_(tty), tracks_(tracks), start_(std::chrono::steady_clock::now())
{
}

void Follower::poll(bool ended)
{
    uint32_t index = 0;
    uint32_t status = 0;
    ZokFWUpSharedMem snap;
    if (getUpdateStatus(&index, &status) != 0 || !snapshot_block(snap))
        return;
    request_ = snap.currentStatus;
    currentFqdd_ = field_text(snap.currentFqdd, sizeof snap.currentFqdd);
    ended_ = ended;
    started_ = request_ != UPD_STATUS_NONE || ended;
    // Slot values left by an earlier update are replaced at the start of
    // this one; until the request has gone past the download, only the
    // early steps are taken as this request's own.
    pastDownload_ = request_ != UPD_STATUS_NONE && request_ != UPD_STATUS_DOWNLOADING;
    haveAll_ = false;
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i)
        if (field_text(snap.slots[i].fqdd, ZOKFW_FQDD_FIELD) == "ALL") {
            haveAll_ = true;
            allStatus_ = snap.slots[i].status;
        }
    for (Track &t : tracks_)
        update_track(t, snap, index);
}

void Follower::update_track(Track &t, const ZokFWUpSharedMem &snap, uint32_t index)
{
    bool own = false;
    uint32_t s = 0;
    const std::string key = t.fqdd.substr(0, ZOKFW_FQDD_FIELD - 1);
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS && !t.fqdd.empty(); ++i)
        if (field_text(snap.slots[i].fqdd, ZOKFW_FQDD_FIELD) == key) {
            own = true;
            s = snap.slots[i].status;
            break;
        }
    if (!own && haveAll_)
        s = allStatus_;
    const bool early = s == UPD_STATUS_DOWNLOADING || s == UPD_STATUS_PREPARING;
    if ((own || haveAll_) && (ended_ || pastDownload_ || early))
        t.fresh = true;
    t.ownSlot = own;
    if (!started_) {
        t.status = UPD_STATUS_NONE;
    } else if (t.fresh && (own || haveAll_)) {
        t.status = s;
        // The request-wide step stands for a component whose turn has not
        // come yet.
        if (!ended_ && s == UPD_STATUS_PREPARING &&
            ((!own && request_ == UPD_STATUS_IN_PROGRESS) ||
             (own && index != 0xffffffffu && currentFqdd_ != t.fqdd)))
            t.status = UPD_STATUS_NONE;
    } else {
        t.status = index == 0xffffffffu ? request_ : UPD_STATUS_NONE;
    }
}

void Follower::render()
{
    if (tty_)
        draw_terminal();
    else
        draw_lines();
}

std::string Follower::label(const Track &t) const
{
    if (!t.finalLabel.empty())
        return t.finalLabel;
    if (ended_ && t.status != UPD_STATUS_COMPLETE && !status_is_failure(t.status))
        return t.applies ? "not updated" : "not updated: the package does not apply";
    if (t.status == UPD_STATUS_NONE)
        return "waiting";
    return status_label(t.status);
}

std::string Follower::terminal_line(const Track &t, size_t fq, size_t nm) const
{
    static const char kSpin[] = {'|', '/', '-', '\\'};
    const int step = step_of(t.status);
    const bool failed = status_is_failure(t.status);
    const bool active = !ended_ && !failed && step > 0 && step < 4;
    std::string bar = "[";
    for (int i = 1; i <= 4; ++i) {
        char c = '.';
        if (failed)
            c = 'x';
        else if (i < step || step == 4)
            c = '#';
        else if (i == step)
            c = '>';
        bar += std::string(5, c);
    }
    bar += "]";
    // Cells are cut by characters of the printable text, never inside an
    // escape or a multi-byte character.
    auto cell = [](const std::string &text, size_t width) {
        std::string s = cut_to_width(printable(text), width);
        return s + std::string(width - text_width(s), ' ');
    };
    std::string line = "  [" + std::to_string(t.index) + "] " + cell(t.fqdd, fq);
    if (nm > 0)
        line += " " + cell(t.name, nm);
    line += " " + bar + " " + (active ? std::string(1, kSpin[frame_ % 4]) : std::string(" ")) + " " +
            label(t);
    return line;
}

void Follower::draw_terminal()
{
    struct winsize ws;
    size_t width = 80;
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
        width = ws.ws_col;
    size_t fq = 4, nm = 4;
    for (const Track &t : tracks_) {
        fq = std::max(fq, text_width(printable(t.fqdd)));
        nm = std::max(nm, text_width(printable(t.name)));
    }
    fq = std::min<size_t>(fq, 32);
    nm = std::min<size_t>(nm, 24);
    // The step is what matters: on a narrow terminal the name goes first,
    // then the FQDD is cut, so that the bar and the step fit.
    const size_t fixed = 8 + 22 + 3 + 28;
    if (fixed + fq + nm + 2 > width)
        nm = 0;
    if (fixed + fq + 1 > width)
        fq = width > fixed + 8 ? width - fixed - 1 : 8;
    ++frame_;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char head[64];
    std::snprintf(head, sizeof head, "Update %5.1fs  ", secs);
    std::vector<std::string> lines;
    lines.push_back(head + (request_ == UPD_STATUS_NONE ? std::string("starting")
                                                         : status_label(request_)));
    for (const Track &t : tracks_)
        lines.push_back(terminal_line(t, fq, nm));
    std::string screen;
    if (drawn_ > 0)
        screen += "\033[" + std::to_string(drawn_) + "A";
    for (std::string &l : lines) {
        if (text_width(l) >= width)
            l = cut_to_width(l, width - 1);
        screen += "\r\033[2K" + l + "\n";
    }
    drawn_ = static_cast<int>(lines.size());
    std::fputs(screen.c_str(), out_);
    std::fflush(out_);
}

void Follower::draw_lines()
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

bool follow_background(uint32_t mode, const std::set<long> &threadsBefore, Follower &follower,
                       bool show, Interrupts &interrupts)
{
    WorkerWatch worker(threadsBefore);
    bool warned = false;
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
            return false; // the last frame shows the outcomes
        if (show)
            follower.render();
        if (interrupts.pending() != 0) {
            if (mode == BACKGROUND_FORK)
                return true;
            if (!warned) {
                std::fprintf(stderr, "zokfwctl: the update runs inside zokfwctl and cannot be "
                                     "stopped safely; waiting for it to end\n");
                warned = true;
            }
            interrupts.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace zokfwctl
