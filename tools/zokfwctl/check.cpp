// zokfwctl check: which installed components a package applies to.
#include "commands.h"

#include "args.h"
#include "credentials.h"
#include "download.h"
#include "fetch.h"
#include "json.h"
#include "library.h"
#include "text.h"

namespace zokfwctl {

namespace {

// One pairing of a package record with an installed component. Both pointers borrow from the
// PackageInfo and Inventory, which must outlive it.
struct Match {
    const PackageComponent *rec;
    const ZokFWUpComponent *comp;
};

/* The package's records against the inventory. */
struct Applicability {
    std::vector<Match> matches;
    // Non-null records that matched no installed component.
    std::vector<const PackageComponent *> unmatched;
    // The rev of record 0, empty when there are no records or record 0 is null.
    std::string packageVersion;
    bool chassis = false;
};

// Every non-null record is tested against every inventory item, so one record can yield several
// matches. In a chassis package record 0 is left out of matching, yet in either kind of package
// record 0 supplies packageVersion.
Applicability match_package(const PackageInfo &pkg, const Inventory &inv)
{
    Applicability a;
    a.chassis = pkg.chassis();
    for (size_t i = a.chassis ? 1 : 0; i < pkg.records.size(); ++i) {
        const PackageComponent *rec = pkg.records[i].get();
        if (rec == nullptr)
            continue;
        bool any = false;
        for (const Component &c : inv.items) {
            // A nonzero result from zokfw_record_applies counts as a match.
            if (zokfw_record_applies(package_head(pkg), rec, c.get()) != 0) {
                a.matches.push_back({rec, c.get()});
                any = true;
            }
        }
        if (!any)
            a.unmatched.push_back(rec);
    }
    if (!pkg.records.empty() && pkg.records[0])
        a.packageVersion = rec_str(pkg.records[0].get(), pkg.records[0]->rev);
    return a;
}

// The file field is filled from fqdd only for chassis packages and is null otherwise; requirements
// is flag_names of the same value given raw in flags.
Json record_json(const PackageComponent *rec, bool chassis)
{
    Json j;
    j["index"] = rec->index;
    j["component_id"] = str_or_null(ZOKFW_REC_STR(rec, comp));
    j["name"] = str_or_null(ZOKFW_REC_STR(rec, name));
    j["version"] = str_or_null(ZOKFW_REC_STR(rec, rev));
    j["file"] = str_or_null(chassis ? ZOKFW_REC_STR(rec, fqdd) : nullptr);
    j["type"] = rec->type;
    j["pciid"] = hex(rec->pciid);
    j["flags"] = rec->flags;
    j["requirements"] = flag_names(rec->flags);
    return j;
}

void print_json(const Context &ctx, const std::string &url, const PackageInfo &pkg,
                const Applicability &a)
{
    Json j = document(ctx, kExitOk);
    j["url"] = shown_url(url);
    Json records = Json::array();
    // Unlike matching, this list includes record 0 of a chassis package.
    for (const auto &r : pkg.records)
        if (r)
            records.push_back(record_json(r.get(), a.chassis));
    // Non-chassis packages are reported as format "zok" here and as "signed" in the text form.
    j["package"] = {{"format", a.chassis ? "chassis" : "zok"},
                    {"version", a.packageVersion},
                    {"records", records}};
    j["applies"] = Json::array();
    for (const Match &m : a.matches) {
        Json e;
        e["component"] = component_json(m.comp);
        e["installed_version"] = str_or_null(ZOKFW_REC_STR(m.comp, rev));
        e["package_version"] = str_or_null(ZOKFW_REC_STR(m.rec, rev));
        e["package_record"] = m.rec->index;
        e["requirements"] = flag_names(m.rec->flags);
        j["applies"].push_back(e);
    }
    // Unmatched records are listed by component id, name and version only.
    j["not_installed"] = Json::array();
    for (const PackageComponent *rec : a.unmatched)
        j["not_installed"].push_back({{"component_id", str_or_null(ZOKFW_REC_STR(rec, comp))},
                                      {"name", str_or_null(ZOKFW_REC_STR(rec, name))},
                                      {"version", str_or_null(ZOKFW_REC_STR(rec, rev))}});
    emit(ctx, j);
}

// Each match gives one table row, its version column reading installed -> package, e.g. "1.2 ->
// 1.3". A missing string shows as "-", and with no matches a single sentence replaces the table.
void print_text(const Context &ctx, const std::string &url, const Applicability &a)
{
    std::fprintf(ctx.out, "Package %s: %s package, version %s\n", printable(shown_url(url)).c_str(),
                 a.chassis ? "chassis" : "signed",
                 a.packageVersion.empty() ? "-" : printable(a.packageVersion).c_str());
    if (a.matches.empty()) {
        std::fprintf(ctx.out, "It applies to no installed component.\n");
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const Match &m : a.matches) {
            std::string from = m.comp->rev ? rec_str(m.comp, m.comp->rev) : "-";
            std::string to = m.rec->rev ? rec_str(m.rec, m.rec->rev) : "-";
            rows.push_back({std::to_string(m.comp->index),
                            m.comp->fqdd ? rec_str(m.comp, m.comp->fqdd) : "-",
                            m.comp->name ? rec_str(m.comp, m.comp->name) : "-", from + " -> " + to,
                            flags_text(m.rec->flags)});
        }
        print_table(ctx.out, {"INDEX", "FQDD", "NAME", "VERSION", "REQUIRES"}, rows);
    }
    for (const PackageComponent *rec : a.unmatched) {
        // An unmatched record is named by its component id, or by its name when it has none.
        std::string id = rec->comp ? rec_str(rec, rec->comp) : rec_str(rec, rec->name);
        std::string rev = rec->rev ? rec_str(rec, rec->rev) : "-";
        std::fprintf(ctx.out, "Not installed: %s (%s)\n", printable(id).c_str(),
                     printable(rev).c_str());
    }
}

} // namespace

// Options, URL and credentials are settled first, so that preflight receives them; only the plain
// check then reads the inventory, takes the update lock and fetches. Each stage returns its own
// exit code at the first failure.
int cmd_check(Context &ctx, const std::vector<std::string> &args)
{
    Parsed p = parse_options(args, {"--preflight", "--force", "--override-power"},
                             {"--user", "--password-file"});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    if (p.positional.size() != 1)
        return usage_error(ctx, "check needs exactly one package URL");
    std::string url;
    int rc = package_url(ctx, p.positional[0], url);
    if (rc != kExitOk)
        return rc;
    Credentials cred;
    rc = credentials_from(ctx, p, cred);
    if (rc != kExitOk)
        return rc;
    bool preflight = false, force = false, overridePower = false;
    for (const auto &opt : p.options) {
        // Only presence counts: repeating an option changes nothing.
        preflight = preflight || opt.first == "--preflight";
        force = force || opt.first == "--force";
        overridePower = overridePower || opt.first == "--override-power";
    }
    // --force or --override-power without --preflight is a usage error.
    if ((force || overridePower) && !preflight)
        return usage_error(ctx, "--force and --override-power go with check --preflight");
    if (preflight)
        return cmd_preflight(ctx, url, cred, force, overridePower);

    // The inventory is read before the lock is tried, so an inventory failure is reported even
    // while an update runs.
    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return inventory_failure(ctx, inv.rc);
    // The query unpacks into a directory of its own, but it would still
    // compete with the running update for the space in /fwupd, and what it
    // reports is measured against versions that the update is changing.
    if (getNamedSemaphoreAndTryLock() != 0)
        return fail(ctx, kExitBusy,
                    "another update is running: check the package when it has ended "
                    "('zokfwctl status' shows it)");
    // No local URL asked for: the library deletes its temporary copy and
    // cleans up the unpacked package before it returns.
    Interrupts interrupts;
    LocalCopy copy;
    std::string source = url;
    // When downloads_itself holds, the package is downloaded first and the library is given the
    // local copy's URL instead of the original.
    if (downloads_itself(url)) {
        rc = download_package(ctx, url, cred, interrupts, copy);
        if (rc != kExitOk)
            return rc;
        source = copy.url();
    }
    bool interrupted = false;
    PackageInfo pkg = fetch_package(ctx, source, cred, false, interrupts, interrupted);
    // An interrupt is reported before pkg.rc is looked at, whatever the fetch returned.
    if (interrupted)
        return interrupted_fetch(ctx, url);
    // The last argument tells package_failure whether a local download was made.
    if (pkg.rc != 0)
        return package_failure(ctx, url, pkg, !copy.empty());
    const Applicability a = match_package(pkg, inv);
    if (ctx.json)
        print_json(ctx, url, pkg, a);
    else
        print_text(ctx, url, a);
    return kExitOk;
}

} // namespace zokfwctl
