/*
 * The update history's writer side (format and rules in
 * include/zokfw/history.h). Internal to the library (hidden).
 */
#ifndef ZOKFW_UPDATE_HISTORY_H
#define ZOKFW_UPDATE_HISTORY_H

#include "zokfw/records.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zokfw {
namespace history {

/*
 * The record of one update run. begin() opens the run's pending file (the
 * record so far, locked while the run lives) so that the recovery after a
 * killed back end can still append it; finish() appends the record to the
 * history and removes the pending file. Failures of the history are logged
 * and never change the update's course.
 */
class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void begin(const char *entry, uint32_t mode, uint32_t flags, const char *url);
    /* The fetched package: its SHA-256, size and signing key. */
    void package(const char *path);
    /* A component about to be sent the package: kept in the pending record
     * as "in-progress", so that a killed run still names it. */
    void attempt(const ZokFWUpComponent *comp, const char *packageVersion);
    /* The versions the inventory reports before anything is sent: kept as
     * "before" of the components recorded later, whose own records may
     * already be read after a request that updated several at once. */
    void versions_before();
    /* A component sent the package (or carried by a blob request): its
     * inventory record, the package's version for it, whether it took it. */
    void tried(const ZokFWUpComponent *comp, const char *packageVersion, bool ok);
    /* Appends the record once; later calls do nothing. */
    void finish(int result, uint32_t requestStatus);

private:
    struct State;
    std::unique_ptr<State> s_;
};

/* The source a front end registered for the local URL `url`
 * (zokfw_history_source), taken out of the table; empty if none. */
std::string take_source(const char *url);

/* Appends the records that back ends killed during an update left behind
 * (their pending files no longer locked), as "killed". Called by the
 * recovery after a killed back end. */
void recover_pending(uint32_t requestStatus);

/* A URL without user name and password ("scheme://user:pw@host/p" gives
 * "scheme://host/p"). */
std::string strip_credentials(const char *url);

} // namespace history
} // namespace zokfw

#endif
