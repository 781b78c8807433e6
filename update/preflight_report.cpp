// The pre-flight report: everything that would stop an update of a package
// now, found without writing to any component, one verdict per component and
// one for the whole. zokfwctl and zokfwd both show it; the decisions live
// here once.
#include "zokfw/failure.h"
#include "zokfw/fetch.h"
#include "zokfw/history.h"
#include "zokfw/inventory.h"
#include "zokfw/provider.h"
#include "zokfw/update.h"

#include "core/failure.h"
#include "core/paths.h"
#include "core/record.h"
#include "update/update_ops.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Blade slots reported at most; a chassis has a handful.
constexpr uint32_t kMaxBlades = 64;

// Reads the NUL-terminated string stored at a byte offset inside the record; an offset of 0 marks
// an absent string and, like a null record, gives an empty string.
std::string text(const ZokFWUpComponent *c, uint32_t offset)
{
    return c != nullptr && offset != 0 ? std::string(reinterpret_cast<const char *>(c) + offset)
                                       : std::string();
}

// A missing string becomes JSON null rather than "", so the report tells absent apart from empty.
Json text_or_null(const char *s)
{
    return s != nullptr ? Json(s) : Json(nullptr);
}

// Appended to reasons whose detail only the log holds; the path is resolved each time.
std::string see_log()
{
    return "see " + zokfw::paths::resolve(zokfw::paths::kLogFile);
}

/* "newer", "older", "same": the package's version against the installed
 * one, ordered as versions (10.0 after 9.0) as the chassis format's update
 * policy orders them; "unknown" when either is missing. */
std::string version_policy(const std::string &installed, const std::string &package)
{
    // Either version missing gives "unknown" rather than comparing against an empty string.
    if (installed.empty() || package.empty())
        return "unknown";
    // strverscmp compares digit runs as numbers: ("10.0", "9.0") is positive, so "newer", where
    // strcmp would put "10.0" first.
    const int cmp = ::strverscmp(package.c_str(), installed.c_str());
    return cmp > 0 ? "newer" : cmp < 0 ? "older" : "same";
}

// Seconds since the epoch as UTC ISO-8601, e.g. 86400 gives "1970-01-02T00:00:00Z"; zero, negative
// or unformattable values give an empty string.
std::string time_text(int64_t t)
{
    if (t <= 0)
        return std::string();
    const time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[32];
    if (::gmtime_r(&tt, &tmv) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0)
        return std::string();
    return buf;
}

// Any state outside the three named ones, including ZOKFW_BLADE_UNKNOWN, is reported as "unknown".
const char *blade_name(uint8_t state)
{
    switch (state) {
    case ZOKFW_BLADE_OFF: return "off";
    case ZOKFW_BLADE_ON: return "on";
    case ZOKFW_BLADE_EMPTY: return "empty";
    default: return "unknown";
    }
}

// Walks the libs list counting positions until it reaches the component's libIndex; the provider
// there counts only if it has an update callback, and an index past the end of the list gives
// false.
bool has_provider(const ZokFWUpComponent *c)
{
    uint32_t pos = 0;
    for (const UpdateProvider *p = libs; p != nullptr; p = p->next, ++pos)
        if (pos == c->libIndex)
            return p->update != nullptr;
    return false;
}

// Record 0 is the head; a head of chassis type makes it a chassis package, whose head stands for
// the whole package.
struct Package {
    zokfw::RecordArray records;
    const PackageComponent *head() const { return records.empty() ? nullptr : records[0]; }
    bool chassis() const { return head() != nullptr && head()->type == COMP_TYPE_CHASSIS; }
};

// Reasons carry a prefix ("update:", "power:", "space:", "signature:", "components:") that
// judge_component filters on; notes are shown but never turn the verdict to no-go.
struct Report {
    std::vector<std::string> reasons; // overall no-go reasons
    std::vector<std::string> notes;
    bool needsBladesOff = false;
    bool needsChassisOn = false;
};

/* Why record by record none of the package applies to `c`. */
std::string why_not(const Package &pkg, const ZokFWUpComponent *c)
{
    // Checked first, because for a chassis package the component ID is not what decides.
    if (pkg.chassis())
        return "a chassis package updates chassis components only";
    const char *id = ZOKFW_REC_STR(c, comp);
    if (id == nullptr || *id == '\0')
        return "it has no component ID and every record of the package names one";
    return std::string("no record of the package has its component ID ") + id;
}

Json judge_component(const Package &pkg, const Report &r, bool force, const ZokFWUpComponent *c)
{
    // Installed version is read through the offset directly; an absent one is empty, which makes
    // version_policy answer "unknown".
    std::string installed = text(c, c->rev);
    std::string packageVersion;
    const bool provider = has_provider(c);
    bool anyApplies = false, anyOwn = false, anyUnforced = false;
    for (uint32_t i = 0; i < pkg.records.size(); ++i) {
        const PackageComponent *rec = pkg.records[i];
        if (rec == nullptr || zokfw_record_applies(pkg.head(), rec, c) == 0)
            continue;
        // Package version: in a chassis package the head sets it only as a fallback and each later
        // applying record overwrites it, so the last one wins; in a ZOK package the first applying
        // record keeps it.
        anyApplies = true;
        // The head of a chassis package stands for the package: a record
        // of the component's own name says more.
        if (pkg.chassis() && i == 0) {
            if (packageVersion.empty())
                packageVersion = text(rec, rec->rev);
            continue;
        }
        anyOwn = true;
        if (!(rec->flags & COMP_FORCE_ONLY))
            anyUnforced = true;
        if (packageVersion.empty() || pkg.chassis())
            packageVersion = text(rec, rec->rev);
    }
    std::vector<std::string> reasons;
    // Force-only: every record of its own is (for a chassis package the
    // format's update policy makes an entry force-only when the installed
    // version does not allow it; the one request then leaves it out).
    const bool forceOnly = anyApplies && anyOwn && !anyUnforced;
    std::string policy = "unknown";
    if (!anyApplies) {
        reasons.push_back("the package does not apply: " + why_not(pkg, c));
    } else {
        policy = forceOnly ? "force-only" : version_policy(installed, packageVersion);
        if (forceOnly && !force)
            reasons.push_back("force-only: an update by index sends it only with --force");
        if (!provider)
            reasons.push_back("no loaded provider serves it (provider " +
                              std::to_string(c->libIndex) + ")");
        // The package's power checks and the running update stop every
        // component alike.
        for (const std::string &why : r.reasons)
            if (why.compare(0, 6, "power:") == 0 || why.compare(0, 7, "update:") == 0 ||
                why.compare(0, 6, "space:") == 0)
                reasons.push_back(why);
    }
    Json v;
    v["index"] = c->index;
    v["fqdd"] = text_or_null(ZOKFW_REC_STR(c, fqdd));
    v["name"] = text_or_null(ZOKFW_REC_STR(c, name));
    v["applies"] = anyApplies;
    v["installed_version"] = text_or_null(ZOKFW_REC_STR(c, rev));
    v["package_version"] = anyApplies ? Json(packageVersion) : Json(nullptr);
    v["policy"] = anyApplies ? Json(policy) : Json(nullptr);
    v["force_only"] = forceOnly;
    v["provider"] = provider;
    // A component is "go" only when it collected no reason of its own and no copied package-wide
    // one.
    v["verdict"] = reasons.empty() ? "go" : "no-go";
    v["reasons"] = reasons;
    return v;
}

/* The power preconditions of the package's records against the power now:
 * any record that needs the blades off needs every blade off, any that
 * needs the chassis on needs it on. */
Json judge_power(const Package &pkg, bool overridePower, Report &r)
{
    // Blades are read into a buffer of kMaxBlades; a chassis reporting more slots, e.g. 70, is cut
    // to the first 64 by the resize.
    int32_t chassisOn = 1;
    uint32_t slots = 0;
    std::vector<uint8_t> blades(kMaxBlades, 0);
    zokfw_power_state(&chassisOn, &slots, blades.data(), kMaxBlades);
    blades.resize(std::min(slots, kMaxBlades));
    for (const PackageComponent *rec : pkg.records) {
        if (rec == nullptr)
            continue;
        // Requirements are gathered over every record, the chassis head included, whether or not
        // any installed component takes it.
        r.needsBladesOff = r.needsBladesOff || (rec->flags & COMP_NEEDS_BLADES_OFF) != 0;
        r.needsChassisOn = r.needsChassisOn || (rec->flags & COMP_NEEDS_CHASSIS_ON) != 0;
    }
    // With the override no power reason is added; a note appears only when some record had a power
    // requirement.
    if (overridePower) {
        if (r.needsBladesOff || r.needsChassisOn)
            r.notes.push_back("--override-power: the power checks are skipped and the blades are "
                              "forced off");
    } else {
        if (r.needsBladesOff) {
            std::string on;
            // Slots are numbered from 1: blades at positions 0 and 2 on give "1, 3".
            for (size_t i = 0; i < blades.size(); ++i)
                if (blades[i] == ZOKFW_BLADE_ON)
                    on += (on.empty() ? "" : ", ") + std::to_string(i + 1);
            if (!on.empty())
                r.reasons.push_back("power: the package needs the blades off and blade " + on +
                                    " is on (turn it off, or --override-power forces it off)");
        }
        if (r.needsChassisOn && !chassisOn)
            r.reasons.push_back("power: the package needs the chassis on and it is off");
    }
    Json power;
    power["chassis_on"] = chassisOn != 0;
    power["blades"] = Json::array();
    for (size_t i = 0; i < blades.size(); ++i)
        power["blades"].push_back({{"slot", i + 1}, {"state", blade_name(blades[i])}});
    return power;
}

char *hand_out(const Json &j)
{
    // The replace handler turns invalid UTF-8 in component strings into replacement characters
    // instead of throwing; the caller owns the malloc'd copy, which is null when allocation fails.
    const std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    char *out = static_cast<char *>(std::malloc(s.size() + 1));
    if (out != nullptr)
        std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

} // namespace

// Returns the report as a malloc'd JSON string in every case; stages that fail before a verdict
// fill "error" instead.
extern "C" char *zokfw_preflight(const char *url, const char *user, const char *password,
                                 uint32_t flags)
{
    const bool force = (flags & UPD_FLAG_FORCE) != 0;
    const bool overridePower = (flags & UPD_FLAG_OVERRIDE_POWER) != 0;
    Report r;
    Json out;
    // Every key is filled in up front, so an early return through failed still hands out the full
    // shape with verdict "no-go".
    out["verdict"] = "no-go";
    out["reasons"] = Json::array();
    out["notes"] = Json::array();
    out["package"] = {{"recognised", false},
                      {"format", nullptr},
                      {"version", nullptr},
                      {"signature",
                       {{"state", "unknown"}, {"fingerprint", nullptr}, {"detail", ""},
                        {"code", nullptr}}}};
    out["update_running"] = {{"state", "unknown"}, {"pid", nullptr}, {"since", nullptr}};
    out["power"] = {{"chassis_on", true},
                    {"blades", Json::array()},
                    {"needs_blades_off", false},
                    {"needs_chassis_on", false},
                    {"override", overridePower}};
    out["space"] = {{"directory", nullptr}, {"needed", nullptr}, {"available", nullptr},
                    {"fits", nullptr}};
    out["providers"] = 0;
    out["components"] = Json::array();
    out["not_installed"] = Json::array();
    out["error"] = nullptr;
    // The error names the stage, its return code and the recorded failure cause; verdict and
    // reasons keep whatever they held at that point.
    auto failed = [&](const char *stage, int rc, int cause) {
        out["error"] = {{"stage", stage}, {"rc", rc}, {"cause", cause}};
        return hand_out(out);
    };
    if (url == nullptr)
        return failed("request", -1, ZOKFW_FAILURE_NONE);

    // Asked before anything else: the library's initialisation (the
    // inventory's first query) recovers from a dead holder.
    int32_t holderPid = 0;
    int64_t holderSince = 0;
    // 0, 1 and 2 index kHolder as none, running and dead; a negative value means the lock could
    // not be examined.
    const int holder = zokfw_update_holder(&holderPid, &holderSince);
    zokfw::RecordArray inv;
    // Taken before the fetch, so a failing inventory ends the report before any package is
    // downloaded.
    const int invRc = getAllZokFWUpComponents(inv.out_count(), inv.out_items());
    if (invRc != 0)
        return failed("inventory", invRc, ZOKFW_FAILURE_NONE);
    size_t providers = 0;
    for (const UpdateProvider *p = libs; p != nullptr; p = p->next)
        ++providers;
    out["providers"] = providers;
    static const char *const kHolder[] = {"none", "running", "dead"};
    out["update_running"] = {
        {"state", holder >= 0 && holder <= 2 ? kHolder[holder] : "unknown"},
        {"pid", holderPid > 0 ? Json(holderPid) : Json(nullptr)},
        {"since", holderSince > 0 ? Json(time_text(holderSince)) : Json(nullptr)}};
    if (holder == ZOKFW_HOLDER_RUNNING)
        r.reasons.push_back("update: another update is running (process " +
                            (holderPid > 0 ? std::to_string(holderPid) : std::string("?")) +
                            (holderSince > 0 ? ", since " + time_text(holderSince) : "") + ")");
    else if (holder == ZOKFW_HOLDER_DEAD)
        r.notes.push_back("an earlier update died holding the update lock; the library "
                          "recovers it before the next update");
    else if (holder < 0)
        r.reasons.push_back("update: the update semaphore cannot be opened; " + see_log());

    // Fetched first and described from the local copy, so that the
    // signature of a package the formats refuse can still be told. The
    // query unpacks into a private directory, never into a running
    // update's.
    zokfw::clear_failure();
    char *localPath = nullptr;
    int removeAfterUse = 0;
    const int fetchRc = get_file_by_url_helper(url, user, password, &localPath, &removeAfterUse, 0);
    // The path is copied before it is freed so that drop_copy can still unlink it; the copy is
    // removed only when the fetcher marked it for removal after use.
    const std::string local = localPath != nullptr ? localPath : "";
    std::free(localPath);
    auto drop_copy = [&] {
        if (removeAfterUse != 0 && !local.empty())
            ::unlink(local.c_str());
    };
    Package pkg;
    int rc = fetchRc;
    int cause = zokfw_last_failure();
    if (rc == 0) {
        const std::string localUrl = "file://" + local;
        // The query runs on the local copy; it clears the recorded failure itself, so the cause is
        // read again after it.
        rc = getComponentsSupportedBySource(localUrl.c_str(), nullptr, nullptr, nullptr,
                                            pkg.records.out_count(), pkg.records.out_items());
        cause = zokfw_last_failure();
    }
    Json &sig = out["package"]["signature"];
    bool recognised = false;
    // No room ends neither the report nor the copy: recognised stays false, components are not
    // judged, and the space reason makes it no-go.
    if (rc != 0 && cause == ZOKFW_FAILURE_NO_SPACE) {
        // Where the query found no room, the update finds none either.
        sig["detail"] = "the package could not be unpacked to check it";
        r.reasons.push_back("space: no space left to store or unpack the package in " +
                            zokfw::paths::resolve(zokfw::paths::kFwupdDir) + " or " +
                            zokfw::paths::resolve(zokfw::paths::kTmpDir));
    } else if (rc != 0 && (fetchRc != 0 || cause != ZOKFW_FAILURE_NONE || rc == -2)) {
        // Not fetched, or described as unfit (made for another platform,
        // unsafe members, a read-only file system): no verdict to give.
        drop_copy();
        return failed(fetchRc != 0 ? "fetch" : "package", rc, cause);
    } else if (rc != 0) {
        // Refused by every format: the signature check names why where it
        // can tell (unsigned, untrusted, revoked).
        char fp[65] = "";
        const int code = zokfw_package_signature(local.c_str(), fp, sizeof fp);
        sig["code"] = code;
        sig["state"] = "refused";
        sig["detail"] = "not a package signed by a trusted key, nor a chassis package (unsigned, "
                        "signed by an unknown or revoked key, or another format); " +
                        see_log();
        // A code outside these three keeps the generic "refused" state and detail set above.
        if (code == ZOKFW_SIGNATURE_UNSIGNED) {
            sig["state"] = "unsigned";
            sig["detail"] = "the package carries no signature and is not a chassis package";
        } else if (code == ZOKFW_SIGNATURE_UNTRUSTED) {
            sig["state"] = "untrusted";
            sig["detail"] = "signed by a key that is not among the trusted keys";
        } else if (code == ZOKFW_SIGNATURE_REVOKED) {
            sig["state"] = "revoked";
            sig["fingerprint"] = fp;
            sig["detail"] = "signed by a revoked key (" +
                            zokfw::paths::resolve(zokfw::paths::kRevokedKeysFile) + ")";
        }
        const std::string state = sig["state"].get<std::string>();
        // E.g. state "untrusted" gives "signature: the package is refused (untrusted)"; plain
        // "refused" adds nothing.
        r.reasons.push_back("signature: the package is refused" +
                            (state == "refused" ? std::string() : " (" + state + ")"));
    } else {
        recognised = true;
        const bool chassis = pkg.chassis();
        out["package"]["recognised"] = true;
        out["package"]["format"] = chassis ? "chassis" : "zok";
        // A missing head passes offset 0, giving an empty version.
        out["package"]["version"] = text(pkg.head(), pkg.head() ? pkg.head()->rev : 0);
        // The ZOK format is taken only with a valid signature; a chassis
        // package carries none.
        if (chassis) {
            sig["state"] = "unsigned";
            sig["detail"] = "chassis packages are not signed";
        } else {
            char fp[65] = "";
            const int code = zokfw_package_signature(local.c_str(), fp, sizeof fp);
            sig["state"] = "valid";
            sig["code"] = code;
            // The fingerprint is shown only when the check returns valid and actually filled it
            // in.
            if (code == ZOKFW_SIGNATURE_VALID && fp[0] != '\0')
                sig["fingerprint"] = fp;
            sig["detail"] = "signed by a trusted key";
        }
        uint64_t needed = 0, available = 0;
        const char *dir = nullptr;
        // room is 1 if it fits, 0 if not and -1 if nothing could be measured; on -1 the needed,
        // available and fits fields stay null.
        const int room = zokfw_package_room(local.c_str(), &needed, &available, &dir);
        if (dir != nullptr)
            out["space"]["directory"] = zokfw::paths::resolve(dir);
        if (room >= 0) {
            out["space"]["needed"] = needed;
            out["space"]["available"] = available;
            out["space"]["fits"] = room == 1;
        }
        // A result of 0 means some place was measured, so dir is set here.
        if (room == 0)
            r.reasons.push_back("space: the package unpacks to " + std::to_string(needed) +
                                " bytes and " + zokfw::paths::resolve(dir) + " has " +
                                std::to_string(available) + " free");
        Json power = judge_power(pkg, overridePower, r);
        out["power"]["chassis_on"] = power["chassis_on"];
        out["power"]["blades"] = power["blades"];
        out["power"]["needs_blades_off"] = r.needsBladesOff;
        out["power"]["needs_chassis_on"] = r.needsChassisOn;
    }
    // Removed only after the signature and space checks, which both read the local copy.
    drop_copy();

    // Components are judged only for a package every check could read; otherwise the list stays
    // empty.
    if (recognised) {
        bool anyGo = false, anyApplies = false;
        for (const ZokFWUpComponent *c : inv) {
            if (c == nullptr)
                continue;
            Json v = judge_component(pkg, r, force, c);
            anyGo = anyGo || v["verdict"] == "go";
            anyApplies = anyApplies || v["applies"].get<bool>();
            out["components"].push_back(std::move(v));
        }
        // A chassis package's head is skipped here as well: it stands for the package, not for one
        // component.
        for (uint32_t i = pkg.chassis() ? 1 : 0; i < pkg.records.size(); ++i) {
            const PackageComponent *rec = pkg.records[i];
            if (rec == nullptr)
                continue;
            bool any = false;
            for (const ZokFWUpComponent *c : inv)
                any = any || zokfw_record_applies(pkg.head(), rec, c) != 0;
            if (!any)
                out["not_installed"].push_back(rec->comp ? text(rec, rec->comp)
                                                         : text(rec, rec->name));
        }
        if (!anyApplies)
            r.reasons.push_back("components: the package applies to no installed component");
        else if (!anyGo && r.reasons.empty())
            r.reasons.push_back("components: no component the package applies to can be updated");
    }
    // Go only when no package-wide reason at all was collected.
    out["verdict"] = r.reasons.empty() ? "go" : "no-go";
    out["reasons"] = r.reasons;
    out["notes"] = r.notes;
    return hand_out(out);
}
