// zokfwctl: list the updateable components of the chassis, tell what a
// package would change, run an update with a progress display and show the
// update status, for operators and for scripts (--json).
#include "ctl.h"

#include <cstring>
#include <set>

#ifndef ZOKFW_VERSION
#define ZOKFW_VERSION "unknown"
#endif

namespace zokfwctl {

static const char kUsage[] =
    "usage: zokfwctl [--json] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  list                       the updateable components (index, FQDD, componentID,\n"
    "                             name, version, type, flags)\n"
    "  check URL                  which installed components a package applies to,\n"
    "                             installed version -> package version, requirements;\n"
    "                             the package is not kept\n"
    "  update URL (--index N... | --all) [--force] [--override-power]\n"
    "         [--factory-mode] [--mode inline|thread|fork]\n"
    "                             update components and follow the progress until the\n"
    "                             update ends\n"
    "  status [--active] [FQDD...]\n"
    "                             the current step and the ten status slots, or the\n"
    "                             status of the named components (--active asks the\n"
    "                             providers)\n"
    "  help [COMMAND]             this text, or the text of one command\n"
    "\n"
    "Options of every command:\n"
    "  --json                     one JSON document on standard output (schema in\n"
    "                             zokfwctl(1))\n"
    "  -h, --help                 help; --version: the version\n"
    "\n"
    "Package options (check, update):\n"
    "  URL                        file://PATH, cifs://HOST/SHARE/PATH, http(s)://, ftp://,\n"
    "                             tftp://...; a plain path is taken as a local file\n"
    "  --user NAME                user name for the fetch\n"
    "  --password-file FILE       read the password from the first line of FILE\n"
    "                             (otherwise from ZOKFW_PASSWORD, otherwise a prompt\n"
    "                             without echo when --user is given); a password is\n"
    "                             never accepted on the command line\n"
    "\n"
    "Update options:\n"
    "  --index N                  inventory index to update (repeat, or N,M,...)\n"
    "  --all                      every component the package applies to\n"
    "  --force                    also update force-only components\n"
    "  --override-power           skip the power checks and force the blades off\n"
    "  --factory-mode             release the power lock with the factory action\n"
    "  --mode MODE                inline (in this call), thread (default: a thread of\n"
    "                             zokfwctl) or fork (a separate back-end process)\n"
    "\n"
    "Exit status:\n"
    "  0  success: every requested component was updated\n"
    "  1  a requested component was not updated\n"
    "  2  bad command line\n"
    "  3  the password could not be obtained\n"
    "  4  unknown index or FQDD\n"
    "  5  the package could not be fetched (unreachable, missing, malformed URL)\n"
    "  6  no parser recognises the package, or it cannot be read\n"
    "  7  another update is running\n"
    "  8  power requirements not met (blades on, chassis off) or power lock refused\n"
    "  9  the library could not start (no providers, inventory or status block)\n"
    " 10  interrupted while following a background update (it goes on)\n"
    "\n"
    "Environment: ZOKFW_PASSWORD (the password), ZOKFW_ROOT (root of the library's\n"
    "files, for test and demo set-ups).\n";

Parsed parse_options(const std::vector<std::string> &args,
                            const std::set<std::string> &flags,
                            const std::set<std::string> &valued)
{
    Parsed p;
    bool onlyPositional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (onlyPositional || a.size() < 2 || a[0] != '-') {
            p.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = a;
        std::string value;
        bool hasValue = false;
        size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        if (flags.count(name)) {
            if (hasValue) {
                p.error = "option " + name + " takes no value";
                return p;
            }
            p.options.emplace_back(name, "");
        } else if (valued.count(name)) {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    p.error = "option " + name + " needs a value";
                    return p;
                }
                value = args[++i];
            }
            p.options.emplace_back(name, value);
        } else {
            p.error = "unknown option " + name;
            return p;
        }
    }
    return p;
}

int usage_error(const Context &ctx, const std::string &message)
{
    return fail(ctx, kExitUsage, message + " (see 'zokfwctl --help')");
}

int cmd_list(Context &ctx, std::vector<std::string> args)
{
    Parsed p = parse_options(args, {}, {});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    if (!p.positional.empty())
        return usage_error(ctx, "list takes no arguments");
    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return fail(ctx, kExitLibrary,
                    "cannot read the inventory: are update providers configured in " +
                        system_path("/etc/zokfwup.ini") + "? see " + system_path("/tmp/zokfwup.log"),
                    inv.rc, true);
    if (ctx.json) {
        Json j;
        j.begin_object();
        j.key("command").str("list");
        j.key("ok").boolean(true);
        j.key("exit_status").num(0);
        j.key("error").null();
        j.key("components").begin_array();
        for (const Component &c : inv.items)
            json_component(j, c.get());
        j.end_array();
        j.end_object();
        std::fprintf(ctx.out, "%s\n", j.text().c_str());
        return kExitOk;
    }
    if (inv.items.empty()) {
        std::fprintf(ctx.out, "No updateable components.\n");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Component &c : inv.items) {
        const ZokFWUpComponent *r = c.get();
        auto orDash = [&](uint32_t off) { return off ? rec_str(r, off) : std::string("-"); };
        rows.push_back({std::to_string(r->index), orDash(r->fqdd), orDash(r->comp), orDash(r->name),
                        orDash(r->rev), type_name(r->type), flags_text(r->flags)});
    }
    print_table(ctx.out, {"INDEX", "FQDD", "COMPONENT", "NAME", "VERSION", "TYPE", "FLAGS"}, rows);
    return kExitOk;
}

/* Reads --user and --password-file from parsed options and gets the
 * password. Returns kExitOk or the failure already reported. */
int credentials_from(const Context &ctx, const Parsed &p, Credentials &cred)
{
    std::string file;
    for (const auto &o : p.options) {
        if (o.first == "--user") {
            cred.user = o.second;
            cred.hasUser = true;
        } else if (o.first == "--password-file") {
            file = o.second;
            if (file.empty())
                return usage_error(ctx, "--password-file needs a file name");
        }
    }
    std::string err = obtain_password(cred, file);
    if (!err.empty())
        return fail(ctx, kExitCredentials, err);
    return kExitOk;
}

int cmd_check(Context &ctx, std::vector<std::string> args)
{
    Parsed p = parse_options(args, {}, {"--user", "--password-file"});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    if (p.positional.size() != 1)
        return usage_error(ctx, "check needs exactly one package URL");
    Credentials cred;
    int rc = credentials_from(ctx, p, cred);
    if (rc != kExitOk)
        return rc;
    const std::string url = normalise_url(p.positional[0]);

    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return inventory_failure(ctx, inv.rc);
    // The package is unpacked into the same fixed scratch directories that
    // a running update uses, and cleaned up from there: checking now would
    // pull the files from under that update.
    if (getNamedSemaphoreAndTryLock() != 0)
        return fail(ctx, kExitBusy,
                    "another update is running: check the package when it has ended "
                    "('zokfwctl status' shows it)");
    // No local URL asked for: the library deletes its temporary copy and
    // cleans up the unpacked package before it returns.
    PackageInfo pkg = query_package(url, cred, false);
    if (pkg.rc != 0)
        return package_failure(ctx, url, pkg.rc);
    const bool chassis = pkg.chassis();

    struct Match {
        const PackageComponent *rec;
        const ZokFWUpComponent *comp;
    };
    std::vector<Match> matches;
    std::vector<const PackageComponent *> unmatched;
    for (size_t i = chassis ? 1 : 0; i < pkg.records.size(); ++i) {
        const PackageComponent *rec = pkg.records[i].get();
        if (rec == nullptr)
            continue;
        bool any = false;
        for (const Component &c : inv.items) {
            if (zokfw_record_applies(pkg.records[0].get(), rec, c.get()) != 0) {
                matches.push_back({rec, c.get()});
                any = true;
            }
        }
        if (!any)
            unmatched.push_back(rec);
    }
    const std::string packageVersion =
        !pkg.records.empty() && pkg.records[0] ? rec_str(pkg.records[0].get(), pkg.records[0]->rev)
                                               : std::string();
    const char *format = chassis ? "chassis" : "zok";

    if (ctx.json) {
        Json j;
        j.begin_object();
        j.key("command").str("check");
        j.key("ok").boolean(true);
        j.key("exit_status").num(0);
        j.key("error").null();
        j.key("url").str(url);
        j.key("package").begin_object();
        j.key("format").str(format);
        j.key("version").str(packageVersion);
        j.key("records").begin_array();
        for (const auto &r : pkg.records) {
            if (!r)
                continue;
            const PackageComponent *rec = r.get();
            j.begin_object();
            j.key("index").unum(rec->index);
            j.key("component_id").str_or_null(ZOKFW_REC_STR(rec, comp));
            j.key("name").str_or_null(ZOKFW_REC_STR(rec, name));
            j.key("version").str_or_null(ZOKFW_REC_STR(rec, rev));
            j.key("file").str_or_null(chassis ? ZOKFW_REC_STR(rec, fqdd) : nullptr);
            j.key("type").unum(rec->type);
            j.key("pciid").str(hex(rec->pciid));
            j.key("flags").unum(rec->flags);
            j.key("requirements").begin_array();
            for (const std::string &n : flag_names(rec->flags))
                j.str(n);
            j.end_array();
            j.end_object();
        }
        j.end_array();
        j.end_object();
        j.key("applies").begin_array();
        for (const Match &m : matches) {
            j.begin_object();
            j.key("component");
            json_component(j, m.comp);
            j.key("installed_version").str_or_null(ZOKFW_REC_STR(m.comp, rev));
            j.key("package_version").str_or_null(ZOKFW_REC_STR(m.rec, rev));
            j.key("package_record").unum(m.rec->index);
            j.key("requirements").begin_array();
            for (const std::string &n : flag_names(m.rec->flags))
                j.str(n);
            j.end_array();
            j.end_object();
        }
        j.end_array();
        j.key("not_installed").begin_array();
        for (const PackageComponent *rec : unmatched) {
            j.begin_object();
            j.key("component_id").str_or_null(ZOKFW_REC_STR(rec, comp));
            j.key("name").str_or_null(ZOKFW_REC_STR(rec, name));
            j.key("version").str_or_null(ZOKFW_REC_STR(rec, rev));
            j.end_object();
        }
        j.end_array();
        j.end_object();
        std::fprintf(ctx.out, "%s\n", j.text().c_str());
        return kExitOk;
    }

    std::fprintf(ctx.out, "Package %s: %s package, version %s\n", printable(url).c_str(),
                 chassis ? "chassis" : "signed",
                 packageVersion.empty() ? "-" : printable(packageVersion).c_str());
    if (matches.empty()) {
        std::fprintf(ctx.out, "It applies to no installed component.\n");
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const Match &m : matches) {
            std::string from = m.comp->rev ? rec_str(m.comp, m.comp->rev) : "-";
            std::string to = m.rec->rev ? rec_str(m.rec, m.rec->rev) : "-";
            rows.push_back({std::to_string(m.comp->index),
                            m.comp->fqdd ? rec_str(m.comp, m.comp->fqdd) : "-",
                            m.comp->name ? rec_str(m.comp, m.comp->name) : "-", from + " -> " + to,
                            flags_text(m.rec->flags)});
        }
        print_table(ctx.out, {"INDEX", "FQDD", "NAME", "VERSION", "REQUIRES"}, rows);
    }
    for (const PackageComponent *rec : unmatched) {
        std::string id = rec->comp ? rec_str(rec, rec->comp) : rec_str(rec, rec->name);
        std::fprintf(ctx.out, "Not installed: %s (%s)\n", printable(id).c_str(),
                     rec->rev ? printable(rec_str(rec, rec->rev)).c_str() : "-");
    }
    return kExitOk;
}

int cmd_status(Context &ctx, std::vector<std::string> args)
{
    Parsed p = parse_options(args, {"--active"}, {});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    bool active = false;
    for (const auto &o : p.options)
        if (o.first == "--active")
            active = true;
    if (active && p.positional.empty())
        return usage_error(ctx, "--active needs the FQDDs to ask about");

    uint32_t index = 0, status = 0;
    int rc = getUpdateStatus(&index, &status);
    // Copy the block once; an update may be writing it while we read.
    ZokFWUpSharedMem snap;
    if (rc != 0 || getZokFWUpSharedMem() != 0 || !snapshot_block(snap))
        return fail(ctx, kExitLibrary, "the shared status block is not available", rc, true);
    auto field = [](const char *f, size_t n) { return std::string(f, strnlen(f, n)); };
    const std::string currentFqdd = field(snap.currentFqdd, sizeof snap.currentFqdd);

    struct Asked {
        std::string fqdd;
        uint32_t status;
        bool found;
    };
    std::vector<Asked> asked;
    std::vector<std::string> unknown;
    for (const std::string &f : p.positional) {
        uint32_t s = 0;
        if (active) {
            int r = getActiveStatusByFQDD(f.c_str(), &s);
            if (r != 0)
                unknown.push_back(f);
            asked.push_back({f, s, r == 0});
        } else {
            int r = getLastStatusByFQDD(f.c_str(), &s);
            if (r < 0)
                return fail(ctx, kExitLibrary, "cannot read the status of " + f, r, true);
            asked.push_back({f, s, r == 0});
        }
    }
    const int exitStatus = unknown.empty() ? kExitOk : kExitNoComponent;

    if (ctx.json) {
        Json j;
        j.begin_object();
        j.key("command").str("status");
        j.key("ok").boolean(exitStatus == kExitOk);
        j.key("exit_status").num(exitStatus);
        if (unknown.empty()) {
            j.key("error").null();
        } else {
            j.key("error").begin_object();
            j.key("class").str(exit_class(exitStatus));
            j.key("message").str("no component with FQDD " + unknown.front());
            j.key("code").num(-1);
            j.end_object();
        }
        j.key("current").begin_object();
        if (index == 0xffffffffu)
            j.key("index").null();
        else
            j.key("index").unum(index);
        j.key("fqdd").str(currentFqdd);
        j.key("status").unum(status);
        j.key("status_name").str(status_name(status));
        j.end_object();
        j.key("power_locked").boolean(snap.powerLocked != 0);
        j.key("override_power").unum(snap.overridePowerFlag);
        j.key("slots").begin_array();
        for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
            const std::string f = field(snap.slots[i].fqdd, sizeof snap.slots[i].fqdd);
            j.begin_object();
            j.key("slot").unum(i);
            if (f.empty())
                j.key("fqdd").null();
            else
                j.key("fqdd").str(f);
            j.key("status").unum(snap.slots[i].status);
            j.key("status_name").str(status_name(snap.slots[i].status));
            j.end_object();
        }
        j.end_array();
        j.key("components").begin_array();
        for (const Asked &a : asked) {
            j.begin_object();
            j.key("fqdd").str(a.fqdd);
            j.key("source").str(active ? "provider" : "slots");
            j.key("found").boolean(a.found);
            j.key("status").unum(a.status);
            j.key("status_name").str(status_name(a.status));
            j.end_object();
        }
        j.end_array();
        j.end_object();
        std::fprintf(ctx.out, "%s\n", j.text().c_str());
        return exitStatus;
    }

    if (!asked.empty()) {
        std::vector<std::vector<std::string>> rows;
        for (const Asked &a : asked) {
            std::string s;
            if (active)
                s = a.found ? status_name(a.status) : "unknown component";
            else
                s = a.found ? status_name(a.status) : "nothing recorded";
            rows.push_back({a.fqdd, s});
        }
        print_table(ctx.out, {"FQDD", active ? "STATUS (provider)" : "STATUS"}, rows);
        for (const std::string &u : unknown)
            std::fprintf(stderr, "zokfwctl: no component with FQDD %s; see 'zokfwctl list'\n",
                         u.c_str());
        return exitStatus;
    }
    std::string idx = index == 0xffffffffu ? std::string("-") : std::to_string(index);
    std::fprintf(ctx.out, "Current step: %s (index %s, %s)\n", status_name(status).c_str(),
                 idx.c_str(), currentFqdd.empty() ? "-" : printable(currentFqdd).c_str());
    std::fprintf(ctx.out, "Power locked: %s\n", snap.powerLocked ? "yes" : "no");
    std::vector<std::vector<std::string>> rows;
    for (unsigned i = 0; i < ZOKFW_STATUS_SLOTS; ++i) {
        const std::string f = field(snap.slots[i].fqdd, sizeof snap.slots[i].fqdd);
        rows.push_back({std::to_string(i), f.empty() ? "-" : f,
                        f.empty() ? "-" : status_name(snap.slots[i].status)});
    }
    print_table(ctx.out, {"SLOT", "FQDD", "STATUS"}, rows);
    return kExitOk;
}

} // namespace zokfwctl

using namespace zokfwctl;

int main(int argc, char **argv)
{
    Context ctx;
    std::vector<std::string> rest;
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json")
            ctx.json = true;
        else if (a == "--help" || a == "-h")
            help = true;
        else if (a == "--version")
            version = true;
        else if (a == "--password" || a.compare(0, 11, "--password=") == 0 || a == "-p")
            // The value is never repeated: it would end up in terminal
            // scroll-back and logs of whoever captures our output.
            return fail(ctx, kExitUsage,
                        "a password is not accepted on the command line (it would be visible to "
                        "every user); use --password-file FILE, ZOKFW_PASSWORD or the prompt");
        else
            rest.push_back(a);
    }
    if (version) {
        std::printf("zokfwctl (libzokfw) %s\n", ZOKFW_VERSION);
        return kExitOk;
    }
    if (!rest.empty() && rest[0] == "help") {
        help = true;
        rest.erase(rest.begin());
    }
    if (help || rest.empty()) {
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? kExitOk : kExitUsage;
    }
    ctx.command = rest[0];
    rest.erase(rest.begin());
    if (ctx.command == "list")
        return cmd_list(ctx, rest);
    if (ctx.command == "check")
        return cmd_check(ctx, rest);
    if (ctx.command == "update")
        return cmd_update(ctx, rest);
    if (ctx.command == "status")
        return cmd_status(ctx, rest);
    return fail(ctx, kExitUsage, "unknown command '" + ctx.command + "' (see 'zokfwctl --help')");
}
