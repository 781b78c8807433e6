// zokfwctl status: the current step, the status slots, or the status of
// named components.
#include "commands.h"

#include "args.h"
#include "json.h"
#include "library.h"
#include "text.h"

namespace zokfwctl {

namespace {

// One FQDD from the command line and the status read for it. found is false when the library call
// did not return 0, and status then stays 0.
struct Asked {
    std::string fqdd;
    uint32_t status;
    bool found;
};

// Gathers everything a status command shows, once, in cmd_status. Exactly one of the three
// printers then formats it.
struct StatusView {
    // 0xffffffff means no current component. The printers show it as null or "-".
    uint32_t index = 0;
    uint32_t status = 0;
    ZokFWUpSharedMem snap;
    std::string currentFqdd;
    bool active = false;
    std::vector<Asked> asked;
    std::vector<std::string> unknown;
};

void print_json(const Context &ctx, const StatusView &v, int exitStatus)
{
    Json j = document(ctx, exitStatus);
    // Only the first unknown FQDD is named in the error object, even when several were not found.
    if (!v.unknown.empty())
        j["error"] = error_object(exitStatus, "no component with FQDD " + v.unknown.front(), -1);
    j["current"] = {{"index", v.index == 0xffffffffu ? Json(nullptr) : Json(v.index)},
                    {"fqdd", v.currentFqdd},
                    {"status", v.status},
                    {"status_name", status_name(v.status)}};
    j["power_locked"] = v.snap.powerLocked != 0;
    j["override_power"] = v.snap.overridePowerFlag;
    j["slots"] = Json::array();
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
        const std::string f = field_text(v.snap.slots[i].fqdd, sizeof v.snap.slots[i].fqdd);
        // A slot with an empty FQDD is written with a null fqdd, but its stored status is still
        // included.
        j["slots"].push_back({{"slot", i},
                              {"fqdd", f.empty() ? Json(nullptr) : Json(f)},
                              {"status", v.snap.slots[i].status},
                              {"status_name", status_name(v.snap.slots[i].status)}});
    }
    j["components"] = Json::array();
    for (const Asked &a : v.asked)
        j["components"].push_back({{"fqdd", a.fqdd},
                                   {"source", v.active ? "provider" : "slots"},
                                   {"found", a.found},
                                   {"status", a.status},
                                   {"status_name", status_name(a.status)}});
    emit(ctx, j);
}

void print_asked(const Context &ctx, const StatusView &v)
{
    std::vector<std::vector<std::string>> rows;
    for (const Asked &a : v.asked) {
        std::string s;
        // A miss means different things in the two modes. With --active it is an unknown component
        // that also sets the no-component exit; in slot mode it is only "nothing recorded".
        if (v.active)
            s = a.found ? status_name(a.status) : "unknown component";
        else
            s = a.found ? status_name(a.status) : "nothing recorded";
        rows.push_back({a.fqdd, s});
    }
    print_table(ctx.out, {"FQDD", v.active ? "STATUS (provider)" : "STATUS"}, rows);
    // Unknown FQDDs are reported on stderr after the table, one line each.
    for (const std::string &u : v.unknown)
        std::fprintf(stderr, "zokfwctl: no component with FQDD %s; see 'zokfwctl list'\n",
                     printable(u).c_str());
}

void print_block(const Context &ctx, const StatusView &v)
{
    std::string idx = v.index == 0xffffffffu ? std::string("-") : std::to_string(v.index);
    std::fprintf(ctx.out, "Current step: %s (index %s, %s)\n", status_name(v.status).c_str(),
                 idx.c_str(), v.currentFqdd.empty() ? "-" : printable(v.currentFqdd).c_str());
    std::fprintf(ctx.out, "Power locked: %s\n", v.snap.powerLocked ? "yes" : "no");
    std::vector<std::vector<std::string>> rows;
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
        const std::string f = field_text(v.snap.slots[i].fqdd, sizeof v.snap.slots[i].fqdd);
        // A slot with no FQDD shows "-" as its status, whatever number is stored there.
        rows.push_back({std::to_string(i), f.empty() ? "-" : f,
                        f.empty() ? "-" : status_name(v.snap.slots[i].status)});
    }
    print_table(ctx.out, {"SLOT", "FQDD", "STATUS"}, rows);
}

} // namespace

int cmd_status(Context &ctx, const std::vector<std::string> &args)
{
    Parsed p = parse_options(args, {"--active"}, {});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    StatusView v;
    for (const auto &o : p.options)
        if (o.first == "--active")
            v.active = true;
    // --active has nothing to report on without FQDDs, so it is rejected as a usage error.
    if (v.active && p.positional.empty())
        return usage_error(ctx, "--active needs the FQDDs to ask about");

    // Reads the current index and status first. Any failure here or in the block checks ends with
    // kExitLibrary before any FQDD is asked about.
    int rc = getUpdateStatus(&v.index, &v.status);
    // Copy the block once; an update may be writing it while we read.
    if (rc != 0 || getZokFWUpSharedMem() != 0 || !snapshot_block(v.snap))
        return fail(ctx, kExitLibrary, "the shared status block is not available", rc, true);
    v.currentFqdd = field_text(v.snap.currentFqdd, sizeof v.snap.currentFqdd);
    for (const std::string &f : p.positional) {
        uint32_t s = 0;
        if (v.active) {
            // In provider mode a nonzero return marks the FQDD as unknown, but the loop goes on
            // and asks about the rest.
            int r = getActiveStatusByFQDD(f.c_str(), &s);
            if (r != 0)
                v.unknown.push_back(f);
            v.asked.push_back({f, s, r == 0});
        } else {
            int r = getLastStatusByFQDD(f.c_str(), &s);
            // In slot mode only a negative return is an error, and it ends the command. A positive
            // return just means nothing was recorded.
            if (r < 0)
                return fail(ctx, kExitLibrary, "cannot read the status of " + f, r, true);
            v.asked.push_back({f, s, r == 0});
        }
    }
    const int exitStatus = v.unknown.empty() ? kExitOk : kExitNoComponent;
    // JSON output is always written. Text mode prints the asked table when FQDDs were given, and
    // otherwise the whole status block.
    if (ctx.json)
        print_json(ctx, v, exitStatus);
    else if (!v.asked.empty())
        print_asked(ctx, v);
    else
        print_block(ctx, v);
    return exitStatus;
}

} // namespace zokfwctl
