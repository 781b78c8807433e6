// What an update achieved, and its report.
#include "outcome.h"

#include "credentials.h"
#include "json.h"
#include "library.h"
#include "text.h"

namespace zokfwctl {

namespace {

/* The failure class of a request that did not update everything. */
int exit_for_status(uint32_t s)
{
    // Any failing status not listed here, such as a partial update or a refused one, falls to the
    // generic update-failed class. The three power-state errors share one class, and the two
    // package errors share another.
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

// Ranks the exit classes so that judge_update can keep the worst one across components. kExitOk
// and any unlisted value rank 0, so the first failing component always replaces the starting
// kExitOk. Example: kExitFetch (4) in one component and kExitPackage (3) in another leave
// kExitFetch.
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

std::string not_updated_label(const Track &t)
{
    // A track the package does not apply to gets the longer label, so its row tells the reader why
    // it was left alone.
    return t.applies ? "not updated" : "not updated: the package does not apply";
}

// Example: with 3 tracks and 1 of them updated, the message reads "2 of 3 components not updated".
// The subtraction cannot go below zero, because judge_update counts each track at most once.
std::string summary_message(const std::vector<Track> &tracks, const UpdateOutcome &o)
{
    std::string m;
    if (tracks.empty())
        m = "the package applies to no installed component; nothing was updated";
    else
        m = std::to_string(tracks.size() - o.updatedCount) + " of " +
            std::to_string(tracks.size()) + " component" + (tracks.size() == 1 ? "" : "s") +
            " not updated";
    // The request's own status is added only when it has the failure bit set. Every message ends
    // with the pointer to the log.
    if (status_is_failure(o.request))
        m += " (" + status_label(o.request) + ")";
    return m + "; " + see_log();
}

Json update_json(const Context &ctx, const UpdateOptions &opts, const std::string &url,
                 const UpdateOutcome &o)
{
    // Only a non-OK outcome gets an "error" object. It carries the request's raw return value as
    // well as the message.
    Json j = document(ctx, o.exitStatus);
    if (o.exitStatus != kExitOk)
        j["error"] = error_object(o.exitStatus, o.message, o.result);
    j["url"] = shown_url(url);
    j["mode"] = opts.modeName;
    j["all"] = opts.all;
    // Only these three flag bits are listed by name. Any other bits in opts.flags do not appear in
    // the document.
    Json flags = Json::array();
    if (opts.flags & UPD_FLAG_FORCE)
        flags.push_back("force");
    if (opts.flags & UPD_FLAG_OVERRIDE_POWER)
        flags.push_back("override-power");
    if (opts.flags & UPD_FLAG_FACTORY_MODE)
        flags.push_back("factory-mode");
    j["flags"] = flags;
    j["request"] = {{"status", o.request}, {"status_name", status_name(o.request)}};
    Json comps = Json::array();
    // There is one entry per outcome, in track order. "status" is the track's raw number, but
    // "status_name" is the judged result, so it can read "complete" or "not-updated" where the raw
    // status says otherwise.
    for (const Outcome &c : o.outcomes) {
        Json e;
        e["index"] = c.t->index;
        e["fqdd"] = c.t->fqdd;
        e["name"] = c.t->name;
        e["updated"] = c.updated;
        e["status"] = c.t->status;
        e["status_name"] = c.result;
        e["version_before"] = c.t->before;
        e["package_version"] = c.t->target;
        e["version_after"] = c.now;
        comps.push_back(e);
    }
    j["components"] = comps;
    return j;
}

} // namespace

UpdateOutcome judge_update(std::vector<Track> &tracks, uint32_t request, int result,
                           bool chassisByIndex)
{
    UpdateOutcome o;
    o.request = request;
    o.result = result;
    // The inventory is read again after the update, so that the version now installed can be
    // compared with the package's version.
    Inventory after = read_inventory();
    // Matches by FQDD and skips records that have none. A track with no match gets an empty
    // version, which the reports print as "-".
    auto version_after = [&](const Track &t) {
        for (const Component &c : after.items)
            if (c->fqdd != 0 && rec_str(c.get(), c->fqdd) == t.fqdd)
                return rec_str(c.get(), c->rev);
        return std::string();
    };
    // Only rises, through severity, when a track is not updated. A run where every track is
    // updated keeps kExitOk.
    int worst = kExitOk;
    for (Track &t : tracks) {
        // Keeps a pointer into tracks, so the vector must not be resized while the outcome is in
        // use.
        Outcome c{&t, false, status_name(t.status), version_after(t)};
        // A track counts as updated in one of two ways. Either its own status slot reports
        // complete, or, for a chassis package sent by index, the whole request completed and the
        // installed version now equals the package version.
        if (t.ownSlot && t.status == UPD_STATUS_COMPLETE) {
            c.updated = true;
        } else if (chassisByIndex && request == UPD_STATUS_COMPLETE && !t.target.empty() &&
                   c.now == t.target) {
            // A chassis package goes to the providers in one request; the
            // components it carried are not visited one by one.
            c.updated = true;
            c.result = "complete";
        } else if (!status_is_failure(t.status)) {
            // A track that neither completed nor failed, such as one still waiting, is reported as
            // "not-updated". A failed track keeps its status name.
            c.result = "not-updated";
        }
        if (c.updated) {
            ++o.updatedCount;
            t.finalLabel = status_label(UPD_STATUS_COMPLETE);
        } else {
            // The track's own failure decides the exit class first, then the request's failure.
            // With no failure anywhere, the class is update-failed, so any track left not updated
            // makes the exit non-OK.
            const int e = status_is_failure(t.status)
                              ? exit_for_status(t.status)
                              : (status_is_failure(request) ? exit_for_status(request)
                                                            : kExitUpdateFailed);
            if (severity(e) > severity(worst))
                worst = e;
            t.finalLabel = status_is_failure(t.status) ? status_label(t.status)
                                                       : not_updated_label(t);
        }
        o.outcomes.push_back(c);
    }
    // With no tracks at all nothing was updated, so the exit is never OK here either.
    if (tracks.empty())
        worst = status_is_failure(request) ? exit_for_status(request) : kExitUpdateFailed;
    o.exitStatus = worst;
    // The message is built only for a failure, which keeps it empty on success.
    if (worst != kExitOk)
        o.message = summary_message(tracks, o);
    return o;
}

int report_update(const Context &ctx, const UpdateOptions &opts, const std::string &url,
                  const UpdateOutcome &o)
{
    // In JSON mode fail is not called. The failure line appears only as the document's error
    // object.
    if (ctx.json) {
        emit(ctx, update_json(ctx, opts, url, o));
        return o.exitStatus;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Outcome &c : o.outcomes) {
        // Rows that are not updated show the final label set by judge_update, so judge_update must
        // run before this report.
        std::string res = c.updated ? "updated" : c.t->finalLabel;
        // Example: a version "1.2" before the update and none found after gives "1.2 -> -".
        std::string ver = (c.t->before.empty() ? "-" : c.t->before) + " -> " +
                          (c.now.empty() ? "-" : c.now);
        rows.push_back({std::to_string(c.t->index), c.t->fqdd, c.t->name, ver, res});
    }
    std::fprintf(ctx.out, "\n");
    // With no outcomes the table is skipped, but the count line still prints "0 of 0 components
    // updated."
    if (!rows.empty())
        print_table(ctx.out, {"INDEX", "FQDD", "NAME", "VERSION", "RESULT"}, rows);
    const size_t n = o.outcomes.size();
    std::fprintf(ctx.out, "%zu of %zu component%s updated.\n", o.updatedCount, n,
                 n == 1 ? "" : "s");
    // Flushes standard output before fail is called, so the report is written out ahead of the
    // failure line.
    std::fflush(ctx.out);
    if (o.exitStatus != kExitOk)
        return fail(ctx, o.exitStatus, o.message);
    return kExitOk;
}

} // namespace zokfwctl
