/* Following a running update: interrupts, the threads that carry it, the
 * status of every component read from the shared block, and the progress
 * display on a terminal or as plain lines. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_FOLLOW_H
#define ZOKFW_TOOLS_ZOKFWCTL_FOLLOW_H

#include <zokfw.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace zokfwctl {

/* SIGINT, SIGTERM and SIGHUP noted instead of ending the process, from
 * construction to destruction (the earlier handlers come back then). */
class Interrupts {
public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;
    /* The signal noted since the last clear(), or 0. */
    int pending() const;
    void clear();

private:
    struct sigaction old_[3];
};

/* One component whose progress is shown. */
struct Track {
    uint32_t index = 0;
    std::string fqdd;
    std::string name;
    std::string before;     // installed version before the update
    std::string target;     // the package's version for it, when known
    bool applies = false;   // a package record applies to it
    std::string finalLabel; // the outcome, once known
    uint32_t status = 0;    // UPD_STATUS_*
    bool ownSlot = false;   // the status came from the component's own slot
    bool fresh = false;     // the slot has been written by this request
    std::string printed;    // last plain line printed for it
};

/* Thread ids of this process. */
std::set<long> task_ids();

/*
 * The threads that carry a detached update: the threads started by the
 * request, narrowed to the ones bearing the worker's name as soon as one
 * does. Helper threads that start beside it (a sanitizer's, a provider's)
 * would otherwise keep the wait going after the update has ended; where the
 * platform does not name threads, every new thread counts.
 */
class WorkerWatch {
public:
    explicit WorkerWatch(const std::set<long> &before);
    /* `settled`: the request has written its final status and let go of
     * the update semaphore — enough when no thread ever showed the
     * worker's name (it may end before we look). */
    bool done(bool settled);

private:
    std::set<long> fresh_;
    bool named_ = false;
};

class Follower {
public:
    Follower(FILE *out, bool tty, std::vector<Track> &tracks);
    /* Reads the block and updates every track. `ended`: the update is over,
     * so every slot value is this request's final word. */
    void poll(bool ended);
    void render();
    uint32_t request_status() const { return request_; }

private:
    void update_track(Track &t, const ZokFWUpSharedMem &snap, uint32_t index);
    std::string label(const Track &t) const;
    std::string terminal_line(const Track &t, size_t fq, size_t nm) const;
    void draw_terminal();
    void draw_lines();

    FILE *out_;
    bool tty_;
    std::vector<Track> &tracks_;
    std::chrono::steady_clock::time_point start_;
    uint32_t request_ = 0;
    std::string currentFqdd_;
    std::string printedRequest_;
    int drawn_ = 0;
    unsigned frame_ = 0;
    bool ended_ = false;
    bool started_ = false;
    bool pastDownload_ = false;
    bool haveAll_ = false;
    uint32_t allStatus_ = 0;
};

/* Waits for a background update started by this process to end, polling
 * and drawing as it goes. True when an interrupt stopped the following of
 * a forked back end (which goes on alone); an update that runs in this
 * process is always waited for. */
bool follow_background(uint32_t mode, const std::set<long> &threadsBefore, Follower &follower,
                       bool show, Interrupts &interrupts);

} // namespace zokfwctl

#endif
