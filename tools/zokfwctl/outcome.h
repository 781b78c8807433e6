/* What an update achieved: per component, the exit status that sums it up,
 * and its report as a table or as a JSON document. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_OUTCOME_H
#define ZOKFW_TOOLS_ZOKFWCTL_OUTCOME_H

#include "args.h"
#include "ctl.h"
#include "follow.h"

#include <string>
#include <vector>

namespace zokfwctl {

struct Outcome {
    const Track *t;
    bool updated;
    std::string result; // status name, "complete" or "not-updated"
    std::string now;    // installed version after the update
};

struct UpdateOutcome {
    std::vector<Outcome> outcomes;
    uint32_t request = 0; // the request's final status
    int result = 0;       // what the update entry point returned
    size_t updatedCount = 0;
    int exitStatus = kExitOk;
    std::string message; // the failure's one line, empty on success
};

/* Judges every track after the update ended and gives each its final
 * label. `chassisByIndex`: a chassis package updated by index, whose
 * components go to the providers in one request. */
UpdateOutcome judge_update(std::vector<Track> &tracks, uint32_t request, int result,
                           bool chassisByIndex);

/* The report on standard output (and the failure line); returns the exit
 * status. */
int report_update(const Context &ctx, const UpdateOptions &opts, const std::string &url,
                  const UpdateOutcome &o);

} // namespace zokfwctl

#endif
