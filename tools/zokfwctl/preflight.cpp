// zokfwctl check --preflight: everything that would stop an update of this
// package now, found without writing to any component, one verdict per
// component and one for the whole.
#include "commands.h"

#include "fetch.h"
#include "json.h"
#include "library.h"
#include "text.h"

#include <zokfw/history.h>

#include <unistd.h>

#include <cstring>
#include <ctime>

namespace zokfwctl {

namespace {

// Blade slots reported at most; a chassis has a handful.
constexpr uint32_t kMaxBlades = 64;

/* "newer", "older", "same": the package's version against the installed
 * one, ordered as versions (10.0 after 9.0) as the chassis format's
 * update policy orders them; "unknown" when either is missing. */
std::string version_policy(const std::string &installed, const std::string &package)
{
    if (installed.empty() || package.empty())
        return "unknown";
    const int cmp = ::strverscmp(package.c_str(), installed.c_str());
    return cmp > 0 ? "newer" : cmp < 0 ? "older" : "same";
}

std::string time_text(int64_t t)
{
    if (t <= 0)
        return std::string();
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[32];
    if (::gmtime_r(&tt, &tmv) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0)
        return std::string();
    return buf;
}

const char *blade_name(uint8_t state)
{
    switch (state) {
    case ZOKFW_BLADE_OFF: return "off";
    case ZOKFW_BLADE_ON: return "on";
    case ZOKFW_BLADE_EMPTY: return "empty";
    default: return "unknown";
    }
}

size_t provider_count()
{
    size_t n = 0;
    for (const UpdateProvider *p = libs; p != nullptr; p = p->next)
        ++n;
    return n;
}

bool has_provider(const ZokFWUpComponent *c)
{
    uint32_t pos = 0;
    for (const UpdateProvider *p = libs; p != nullptr; p = p->next, ++pos)
        if (pos == c->libIndex)
            return p->update != nullptr;
    return false;
}

struct ComponentVerdict {
    const ZokFWUpComponent *comp = nullptr;
    bool applies = false;
    std::string installed;
    std::string packageVersion;
    std::string policy = "unknown";
    bool forceOnly = false;
    bool provider = false;
    std::vector<std::string> reasons; // empty: go
};

struct Report {
    std::string url;
    bool recognised = false;
    bool chassis = false;
    std::string packageVersion;
    std::string signature; // valid, unsigned, untrusted, revoked, refused, unknown
    std::string signatureNote;
    std::string fingerprint; // of the key that signed the package, when trusted
    int holder = ZOKFW_HOLDER_NONE;
    int32_t holderPid = 0;
    int64_t holderSince = 0;
    int32_t chassisOn = 1;
    std::vector<uint8_t> blades;
    bool needsBladesOff = false;
    bool needsChassisOn = false;
    bool overridePower = false;
    int room = -1;
    uint64_t needed = 0;
    uint64_t available = 0;
    std::string roomDir;
    size_t providers = 0;
    std::vector<ComponentVerdict> components;
    std::vector<std::string> notInstalled;
    std::vector<std::string> reasons; // overall no-go reasons
    std::vector<std::string> notes;
    bool go() const { return reasons.empty(); }
};

/* Why record-by-record none of the package applies to `c`. */
std::string why_not(const PackageInfo &pkg, const ZokFWUpComponent *c)
{
    if (pkg.chassis())
        return "a chassis package updates chassis components only";
    const char *id = ZOKFW_REC_STR(c, comp);
    if (id == nullptr || *id == '\0')
        return "it has no component ID and every record of the package names one";
    return std::string("no record of the package has its component ID ") + id;
}

void judge_component(const PackageInfo &pkg, const Report &r, bool force, ComponentVerdict &v)
{
    const ZokFWUpComponent *c = v.comp;
    const PackageComponent *head = package_head(pkg);
    v.installed = rec_str(c, c->rev);
    v.provider = has_provider(c);
    bool anyApplies = false;
    bool anyOwn = false;
    bool anyUnforced = false;
    for (size_t i = 0; i < pkg.records.size(); ++i) {
        const PackageComponent *rec = pkg.records[i].get();
        if (rec == nullptr || zokfw_record_applies(head, rec, c) == 0)
            continue;
        anyApplies = true;
        // The head of a chassis package stands for the package: a record
        // of the component's own name says more.
        if (pkg.chassis() && i == 0) {
            if (v.packageVersion.empty())
                v.packageVersion = rec_str(rec, rec->rev);
            continue;
        }
        anyOwn = true;
        if (!(rec->flags & COMP_FORCE_ONLY))
            anyUnforced = true;
        if (v.packageVersion.empty() || pkg.chassis())
            v.packageVersion = rec_str(rec, rec->rev);
    }
    v.applies = anyApplies;
    if (!anyApplies) {
        v.reasons.push_back("the package does not apply: " + why_not(pkg, c));
        return;
    }
    // Force-only: every record of its own is (for a chassis package the
    // format's update policy makes an entry force-only when the installed
    // version does not allow it; the one request then leaves it out).
    v.forceOnly = anyOwn && !anyUnforced;
    v.policy = v.forceOnly ? "force-only" : version_policy(v.installed, v.packageVersion);
    if (v.forceOnly && !force)
        v.reasons.push_back("force-only: an update by index sends it only with --force");
    if (!v.provider)
        v.reasons.push_back("no loaded provider serves it (provider " +
                            std::to_string(c->libIndex) + ")");
    // The package's power checks and the running update stop every
    // component alike.
    for (const std::string &why : r.reasons)
        if (why.compare(0, 6, "power:") == 0 || why.compare(0, 7, "update:") == 0 ||
            why.compare(0, 6, "space:") == 0)
            v.reasons.push_back(why);
}

/* The power preconditions of the package's records against the power
 * now: any record that needs the blades off needs every blade off, any
 * that needs the chassis on needs it on. */
void judge_power(const PackageInfo &pkg, Report &r)
{
    uint32_t slots = 0;
    r.blades.assign(kMaxBlades, 0);
    zokfw_power_state(&r.chassisOn, &slots, r.blades.data(), kMaxBlades);
    r.blades.resize(std::min(slots, kMaxBlades));
    for (const auto &rec : pkg.records) {
        if (!rec)
            continue;
        r.needsBladesOff = r.needsBladesOff || (rec->flags & COMP_NEEDS_BLADES_OFF) != 0;
        r.needsChassisOn = r.needsChassisOn || (rec->flags & COMP_NEEDS_CHASSIS_ON) != 0;
    }
    if (r.overridePower) {
        if (r.needsBladesOff || r.needsChassisOn)
            r.notes.push_back("--override-power: the power checks are skipped and the blades are "
                              "forced off");
        return;
    }
    if (r.needsBladesOff) {
        std::string on;
        for (size_t i = 0; i < r.blades.size(); ++i)
            if (r.blades[i] == ZOKFW_BLADE_ON)
                on += (on.empty() ? "" : ", ") + std::to_string(i + 1);
        if (!on.empty())
            r.reasons.push_back("power: the package needs the blades off and blade " + on +
                                " is on (turn it off, or --override-power forces it off)");
    }
    if (r.needsChassisOn && !r.chassisOn)
        r.reasons.push_back("power: the package needs the chassis on and it is off");
}

Json report_json(const Context &ctx, const Report &r, int status)
{
    Json j = document(ctx, status);
    j["url"] = shown_url(r.url);
    j["verdict"] = r.go() ? "go" : "no-go";
    j["reasons"] = r.reasons;
    j["notes"] = r.notes;
    Json pkg;
    pkg["recognised"] = r.recognised;
    pkg["format"] = !r.recognised ? Json(nullptr) : Json(r.chassis ? "chassis" : "zok");
    pkg["version"] = r.recognised ? Json(r.packageVersion) : Json(nullptr);
    pkg["signature"] = {{"state", r.signature},
                        {"fingerprint", r.fingerprint.empty() ? Json() : Json(r.fingerprint)},
                        {"detail", r.signatureNote}};
    j["package"] = pkg;
    static const char *const kHolder[] = {"none", "running", "dead"};
    Json upd;
    upd["state"] = r.holder >= 0 && r.holder <= 2 ? kHolder[r.holder] : "unknown";
    upd["pid"] = r.holderPid > 0 ? Json(r.holderPid) : Json(nullptr);
    const std::string since = time_text(r.holderSince);
    upd["since"] = since.empty() ? Json(nullptr) : Json(since);
    j["update_running"] = upd;
    Json power;
    power["chassis_on"] = r.chassisOn != 0;
    power["blades"] = Json::array();
    for (size_t i = 0; i < r.blades.size(); ++i)
        power["blades"].push_back({{"slot", i + 1}, {"state", blade_name(r.blades[i])}});
    power["needs_blades_off"] = r.needsBladesOff;
    power["needs_chassis_on"] = r.needsChassisOn;
    power["override"] = r.overridePower;
    j["power"] = power;
    Json space;
    space["directory"] = r.roomDir.empty() ? Json(nullptr) : Json(system_path(r.roomDir.c_str()));
    space["needed"] = r.room >= 0 ? Json(r.needed) : Json(nullptr);
    space["available"] = r.room >= 0 ? Json(r.available) : Json(nullptr);
    space["fits"] = r.room >= 0 ? Json(r.room == 1) : Json(nullptr);
    j["space"] = space;
    j["providers"] = r.providers;
    j["components"] = Json::array();
    for (const ComponentVerdict &v : r.components) {
        Json c;
        c["component"] = component_json(v.comp);
        c["applies"] = v.applies;
        c["installed_version"] = str_or_null(ZOKFW_REC_STR(v.comp, rev));
        c["package_version"] = v.applies ? Json(v.packageVersion) : Json(nullptr);
        c["policy"] = v.applies ? Json(v.policy) : Json(nullptr);
        c["provider"] = v.provider;
        c["verdict"] = v.reasons.empty() ? "go" : "no-go";
        c["reasons"] = v.reasons;
        j["components"].push_back(c);
    }
    j["not_installed"] = r.notInstalled;
    return j;
}

void report_text(const Context &ctx, const Report &r)
{
    FILE *o = ctx.out;
    std::fprintf(o, "Pre-flight of %s\n", printable(shown_url(r.url)).c_str());
    if (r.recognised)
        std::fprintf(o, "Package:    %s package, version %s\n", r.chassis ? "chassis" : "signed",
                     r.packageVersion.empty() ? "-" : printable(r.packageVersion).c_str());
    std::fprintf(o, "Signature:  %s%s%s\n", r.signature.c_str(), r.signatureNote.empty() ? "" : ": ",
                 printable(r.signatureNote).c_str());
    if (r.holder == ZOKFW_HOLDER_NONE)
        std::fprintf(o, "Update:     none running\n");
    else
        std::fprintf(o, "Update:     %s (process %s, since %s)\n",
                     r.holder == ZOKFW_HOLDER_DEAD ? "an update died holding the lock (recovered before the next one)"
                                                   : "running",
                     r.holderPid > 0 ? std::to_string(r.holderPid).c_str() : "?",
                     r.holderSince > 0 ? time_text(r.holderSince).c_str() : "?");
    std::string blades;
    for (size_t i = 0; i < r.blades.size(); ++i)
        blades += (i ? ", " : "") + std::to_string(i + 1) + " " + blade_name(r.blades[i]);
    std::fprintf(o, "Power:      chassis %s; blades: %s; package needs%s%s%s\n",
                 r.chassisOn ? "on" : "off", blades.empty() ? "none" : blades.c_str(),
                 r.needsBladesOff ? " blades off" : "",
                 r.needsBladesOff && r.needsChassisOn ? "," : "",
                 r.needsChassisOn ? " chassis on" : (!r.needsBladesOff ? " nothing" : ""));
    if (r.room >= 0)
        std::fprintf(o, "Space:      %llu bytes needed, %llu free in %s\n",
                     static_cast<unsigned long long>(r.needed),
                     static_cast<unsigned long long>(r.available),
                     printable(system_path(r.roomDir.c_str())).c_str());
    std::fprintf(o, "Providers:  %zu loaded\n", r.providers);
    if (!r.components.empty()) {
        std::vector<std::vector<std::string>> rows;
        for (const ComponentVerdict &v : r.components) {
            const ZokFWUpComponent *c = v.comp;
            std::string reasons;
            for (const std::string &why : v.reasons)
                reasons += (reasons.empty() ? "" : "; ") + why;
            rows.push_back({std::to_string(c->index), c->fqdd ? rec_str(c, c->fqdd) : "-",
                            v.applies ? (v.installed.empty() ? "-" : v.installed) + " -> " +
                                            (v.packageVersion.empty() ? "-" : v.packageVersion)
                                      : "-",
                            v.applies ? v.policy : "-", v.reasons.empty() ? "go" : "no-go",
                            reasons});
        }
        print_table(o, {"INDEX", "FQDD", "VERSION", "POLICY", "VERDICT", "WHY"}, rows);
    }
    for (const std::string &n : r.notInstalled)
        std::fprintf(o, "Not installed: %s\n", printable(n).c_str());
    for (const std::string &n : r.notes)
        std::fprintf(o, "Note: %s\n", printable(n).c_str());
    std::fprintf(o, "Verdict: %s\n", r.go() ? "go" : "no-go");
    for (const std::string &why : r.reasons)
        std::fprintf(o, "  - %s\n", printable(why).c_str());
}

/* A query that failed because no format took the package: for a ZOK
 * package that is the signature check refusing it. */
bool refused_package(const std::string &url, const PackageInfo &pkg)
{
    if (pkg.cause != ZOKFW_FAILURE_NONE)
        return false;
    const bool isFile = url.compare(0, 7, "file://") == 0;
    const bool isCifs = url.compare(0, 7, "cifs://") == 0;
    if (isFile)
        return pkg.rc != -3 && pkg.rc != -4 && pkg.rc != -2;
    return !isCifs && pkg.rc == -1;
}

/* The local file the query read: the caller's own for file://, else the
 * kept copy; empty when there is none. */
std::string local_path(const std::string &url, const PackageInfo &pkg)
{
    const std::string &u = pkg.localUrl.empty() ? url : pkg.localUrl;
    if (u.compare(0, 7, "file://") == 0)
        return u.substr(7);
    return u.compare(0, 1, "/") == 0 ? u : std::string();
}

/* Names the signature check's reason for a refused package where the
 * check itself tells it: unsigned, untrusted or revoked. */
void explain_refusal(const std::string &path, Report &r)
{
    if (path.empty())
        return;
    char fp[65];
    switch (zokfw_package_signature(path.c_str(), fp, sizeof fp)) {
    case ZOKFW_SIGNATURE_UNSIGNED:
        r.signature = "unsigned";
        r.signatureNote = "the package carries no signature and is not a chassis package";
        break;
    case ZOKFW_SIGNATURE_UNTRUSTED:
        r.signature = "untrusted";
        r.signatureNote = "signed by a key that is not among the trusted keys";
        break;
    case ZOKFW_SIGNATURE_REVOKED:
        r.signature = "revoked";
        r.fingerprint = fp;
        r.signatureNote = "signed by a revoked key (" + system_path("/etc/zokfw/keys.revoked") + ")";
        break;
    default:
        break;
    }
}

} // namespace

int cmd_preflight(Context &ctx, const std::string &url, const Credentials &cred, bool force,
                  bool overridePower)
{
    Report r;
    r.url = url;
    r.overridePower = overridePower;
    // Asked before anything else: the library's initialisation (the
    // inventory's first query) recovers from a dead holder.
    r.holder = zokfw_update_holder(&r.holderPid, &r.holderSince);
    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return inventory_failure(ctx, inv.rc);
    r.providers = provider_count();

    if (r.holder == ZOKFW_HOLDER_RUNNING)
        r.reasons.push_back("update: another update is running (process " +
                            (r.holderPid > 0 ? std::to_string(r.holderPid) : std::string("?")) +
                            (r.holderSince > 0 ? ", since " + time_text(r.holderSince) : "") + ")");
    else if (r.holder == ZOKFW_HOLDER_DEAD)
        r.notes.push_back("an earlier update died holding the update lock; the library "
                          "recovers it before the next update");
    else if (r.holder < 0)
        r.reasons.push_back("update: the update semaphore cannot be opened; " + see_log());

    // The private query: it unpacks beside a running update, never into its
    // directories. The local copy stays for the space measurement.
    Interrupts interrupts;
    bool interrupted = false;
    PackageInfo pkg = fetch_package(ctx, url, cred, true, interrupts, interrupted);
    if (interrupted)
        return interrupted_fetch(ctx, url);
    if (pkg.rc != 0 && pkg.cause == ZOKFW_FAILURE_NO_SPACE) {
        // Where the query found no room, the update finds none either.
        r.signature = "unknown";
        r.signatureNote = "the package could not be unpacked to check it";
        r.reasons.push_back("space: no space left to store or unpack the package in " +
                            system_path("/fwupd") + " or " + system_path("/tmp"));
    } else if (pkg.rc != 0) {
        if (!refused_package(url, pkg))
            return package_failure(ctx, url, pkg);
        r.signature = "refused";
        r.signatureNote = "not a package signed by a trusted key, nor a chassis package (unsigned, "
                          "signed by an unknown or revoked key, or another format); " + see_log();
        explain_refusal(local_path(url, pkg), r);
        r.reasons.push_back("signature: the package is refused" +
                            (r.signature == "refused" ? std::string() : " (" + r.signature + ")"));
    } else {
        r.recognised = true;
        r.chassis = pkg.chassis();
        // The ZOK format is taken only with a valid signature; a chassis
        // package carries none.
        r.signature = r.chassis ? "unsigned" : "valid";
        r.signatureNote = r.chassis ? "chassis packages are not signed" : "signed by a trusted key";
        if (!r.chassis) {
            char fp[65];
            if (zokfw_package_signature(local_path(url, pkg).c_str(), fp, sizeof fp) == ZOKFW_SIGNATURE_VALID)
                r.fingerprint = fp;
        }
        if (!pkg.records.empty() && pkg.records[0])
            r.packageVersion = rec_str(pkg.records[0].get(), pkg.records[0]->rev);
        if (!pkg.localUrl.empty()) {
            const std::string local = pkg.localUrl.compare(0, 7, "file://") == 0
                                          ? pkg.localUrl.substr(7)
                                          : pkg.localUrl;
            const char *dir = nullptr;
            r.room = zokfw_package_room(local.c_str(), &r.needed, &r.available, &dir);
            if (dir != nullptr)
                r.roomDir = dir;
            if (r.room == 0)
                r.reasons.push_back("space: the package unpacks to " + std::to_string(r.needed) +
                                    " bytes and " + system_path(r.roomDir.c_str()) + " has " +
                                    std::to_string(r.available) + " free");
            if (pkg.localUrl != url)
                ::unlink(local.c_str()); // our temporary copy
        }
        judge_power(pkg, r);
    }

    bool anyGo = false;
    if (r.recognised) {
        for (const Component &c : inv.items) {
            ComponentVerdict v;
            v.comp = c.get();
            judge_component(pkg, r, force, v);
            anyGo = anyGo || v.reasons.empty();
            r.components.push_back(std::move(v));
        }
        const PackageComponent *head = package_head(pkg);
        for (size_t i = pkg.chassis() ? 1 : 0; i < pkg.records.size(); ++i) {
            const PackageComponent *rec = pkg.records[i].get();
            if (rec == nullptr)
                continue;
            bool any = false;
            for (const Component &c : inv.items)
                any = any || zokfw_record_applies(head, rec, c.get()) != 0;
            if (!any)
                r.notInstalled.push_back(rec->comp ? rec_str(rec, rec->comp) : rec_str(rec, rec->name));
        }
        bool anyApplies = false;
        for (const ComponentVerdict &v : r.components)
            anyApplies = anyApplies || v.applies;
        if (!anyApplies)
            r.reasons.push_back("components: the package applies to no installed component");
        else if (!anyGo && r.reasons.empty())
            r.reasons.push_back("components: no component the package applies to can be updated");
    }

    const int status = r.go() ? kExitOk : kExitNoGo;
    if (ctx.json)
        emit(ctx, report_json(ctx, r, status));
    else
        report_text(ctx, r);
    return status;
}

} // namespace zokfwctl
