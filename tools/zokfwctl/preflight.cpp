// zokfwctl check --preflight: the library's pre-flight report
// (zokfw_preflight) as a text report or a JSON document, with the exit
// status of its verdict.
#include "commands.h"

#include "fetch.h"
#include "json.h"
#include "library.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

namespace zokfwctl {

namespace {

/* The library's report, parsed; a discarded value when it could not be had. */
nlohmann::json run_preflight(const std::string &url, const Credentials &cred, uint32_t flags)
{
    // The caller receives the text, which is released with std::free after parsing. A null return
    // means no report could be had.
    char *text = zokfw_preflight(url.c_str(), cred.user_or_null(), cred.password_or_null(), flags);
    if (text == nullptr)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    // Parsing with exceptions off turns malformed text into a discarded value instead of throwing.
    // Both failure paths therefore hand the caller the same discarded result.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    std::free(text);
    return j;
}

std::string str(const nlohmann::json &j)
{
    // Null, numbers and missing values become an empty string, so absent fields read as empty.
    return j.is_string() ? j.get<std::string>() : std::string();
}

std::vector<std::string> strings(const nlohmann::json &j)
{
    // Anything that is not an array gives an empty list. Elements that are not strings become
    // empty strings and keep their place.
    std::vector<std::string> out;
    if (j.is_array())
        for (const auto &e : j)
            out.push_back(str(e));
    return out;
}

const ZokFWUpComponent *by_index(const Inventory &inv, const nlohmann::json &index)
{
    // Only an unsigned JSON number can match. A null or negative index gives nullptr, and the JSON
    // report then shows the component as null.
    if (!index.is_number_unsigned())
        return nullptr;
    for (const Component &c : inv.items)
        if (c->index == index.get<uint32_t>())
            return c.get();
    return nullptr;
}

Json report_json(const Context &ctx, const std::string &url, const nlohmann::json &r,
                 const Inventory &inv, int status)
{
    Json j = document(ctx, status);
    j["url"] = shown_url(url);
    j["verdict"] = str(r["verdict"]);
    j["reasons"] = strings(r["reasons"]);
    j["notes"] = strings(r["notes"]);
    const nlohmann::json &p = r["package"];
    const nlohmann::json &s = p["signature"];
    Json pkg;
    pkg["recognised"] = p["recognised"].get<bool>();
    // Dumping and re-parsing carries a value of any type, null included, over into a Json.
    pkg["format"] = Json::parse(p["format"].dump());
    pkg["version"] = Json::parse(p["version"].dump());
    pkg["signature"] = {{"state", str(s["state"])},
                        {"fingerprint", Json::parse(s["fingerprint"].dump())},
                        {"detail", str(s["detail"])}};
    j["package"] = pkg;
    // In the order the manual lists them (the parsed report has none).
    const std::vector<std::pair<const char *, std::vector<const char *>>> parts = {
        {"update_running", {"state", "pid", "since"}},
        {"power", {"chassis_on", "blades", "needs_blades_off", "needs_chassis_on", "override"}},
        {"space", {"directory", "needed", "available", "fits"}}};
    for (const auto &part : parts) {
        Json o;
        for (const char *key : part.second)
            o[key] = Json::parse(r[part.first][key].dump());
        j[part.first] = o;
    }
    j["providers"] = r["providers"].get<size_t>();
    j["components"] = Json::array();
    // Each entry pairs the live inventory record, found by index, with the report's own judgment
    // fields for that component.
    for (const auto &v : r["components"]) {
        const ZokFWUpComponent *comp = by_index(inv, v["index"]);
        Json c;
        // A component the inventory no longer has under that index is written as null, not left
        // out.
        c["component"] = comp != nullptr ? component_json(comp) : Json(nullptr);
        for (const char *key : {"applies", "installed_version", "package_version", "policy",
                                "provider", "verdict", "reasons"})
            c[key] = Json::parse(v[key].dump());
        j["components"].push_back(c);
    }
    j["not_installed"] = strings(r["not_installed"]);
    return j;
}

void report_text(const Context &ctx, const std::string &url, const nlohmann::json &r)
{
    FILE *o = ctx.out;
    const nlohmann::json &p = r["package"];
    const nlohmann::json &sig = p["signature"];
    // Every string that comes from the report or the URL goes through printable before it is
    // printed.
    std::fprintf(o, "Pre-flight of %s\n", printable(shown_url(url)).c_str());
    // The package line appears only for a recognised package. Any format other than "chassis" is
    // shown as "signed".
    if (p["recognised"].get<bool>()) {
        const std::string version = str(p["version"]);
        std::fprintf(o, "Package:    %s package, version %s\n",
                     p["format"] == "chassis" ? "chassis" : "signed",
                     version.empty() ? "-" : printable(version).c_str());
    }
    const std::string detail = str(sig["detail"]);
    // Example: a state S with an empty detail prints "Signature:  S", with no colon.
    std::fprintf(o, "Signature:  %s%s%s\n", printable(str(sig["state"])).c_str(),
                 detail.empty() ? "" : ": ", printable(detail).c_str());
    const nlohmann::json &upd = r["update_running"];
    const std::string state = str(upd["state"]);
    // Any state other than "none" or "dead" is shown as running. A missing pid or start time shows
    // "?".
    if (state == "none")
        std::fprintf(o, "Update:     none running\n");
    else
        std::fprintf(o, "Update:     %s (process %s, since %s)\n",
                     state == "dead" ? "an update died holding the lock (recovered before the next one)"
                                     : "running",
                     upd["pid"].is_number() ? std::to_string(upd["pid"].get<long long>()).c_str() : "?",
                     upd["since"].is_string() ? str(upd["since"]).c_str() : "?");
    const nlohmann::json &power = r["power"];
    std::string blades;
    // Example: slot 1 in state "on" and slot 2 in state "off" give "1 on, 2 off".
    for (const auto &b : power["blades"])
        blades += (blades.empty() ? "" : ", ") + std::to_string(b["slot"].get<unsigned>()) + " " +
                  str(b["state"]);
    const bool bladesOff = power["needs_blades_off"].get<bool>();
    const bool chassisOn = power["needs_chassis_on"].get<bool>();
    // Example: both needs set gives "package needs blades off, chassis on". Neither set gives
    // "package needs nothing".
    std::fprintf(o, "Power:      chassis %s; blades: %s; package needs%s%s%s\n",
                 power["chassis_on"].get<bool>() ? "on" : "off",
                 blades.empty() ? "none" : blades.c_str(), bladesOff ? " blades off" : "",
                 bladesOff && chassisOn ? "," : "",
                 chassisOn ? " chassis on" : (!bladesOff ? " nothing" : ""));
    const nlohmann::json &space = r["space"];
    // The space line is left out when the needed size is not a number.
    if (space["needed"].is_number())
        std::fprintf(o, "Space:      %llu bytes needed, %llu free in %s\n",
                     static_cast<unsigned long long>(space["needed"].get<uint64_t>()),
                     static_cast<unsigned long long>(space["available"].get<uint64_t>()),
                     printable(str(space["directory"])).c_str());
    std::fprintf(o, "Providers:  %zu loaded\n", r["providers"].get<size_t>());
    if (!r["components"].empty()) {
        std::vector<std::vector<std::string>> rows;
        for (const auto &v : r["components"]) {
            const bool applies = v["applies"].get<bool>();
            const std::string installed = str(v["installed_version"]);
            const std::string packaged = str(v["package_version"]);
            std::string reasons;
            // All of a component's reasons share one cell, joined with "; ".
            for (const std::string &why : strings(v["reasons"]))
                reasons += (reasons.empty() ? "" : "; ") + why;
            const std::string fqdd = str(v["fqdd"]);
            // A null FQDD shows "-". An FQDD that is an empty string stays an empty cell.
            rows.push_back({std::to_string(v["index"].get<uint32_t>()),
                            fqdd.empty() && v["fqdd"].is_null() ? "-" : fqdd,
                            applies ? (installed.empty() ? "-" : installed) + " -> " +
                                          (packaged.empty() ? "-" : packaged)
                                    : "-",
                            applies ? str(v["policy"]) : "-", str(v["verdict"]), reasons});
        }
        print_table(o, {"INDEX", "FQDD", "VERSION", "POLICY", "VERDICT", "WHY"}, rows);
    }
    for (const std::string &n : strings(r["not_installed"]))
        std::fprintf(o, "Not installed: %s\n", printable(n).c_str());
    for (const std::string &n : strings(r["notes"]))
        std::fprintf(o, "Note: %s\n", printable(n).c_str());
    // The overall reasons follow the verdict, one indented line each.
    std::fprintf(o, "Verdict: %s\n", str(r["verdict"]).c_str());
    for (const std::string &why : strings(r["reasons"]))
        std::fprintf(o, "  - %s\n", printable(why).c_str());
}

} // namespace

int cmd_preflight(Context &ctx, const std::string &url, const Credentials &cred, bool force,
                  bool overridePower)
{
    // Only the force and override-power bits are passed on. Example: force alone gives just
    // UPD_FLAG_FORCE.
    const uint32_t flags = (force ? UPD_FLAG_FORCE : 0u) | (overridePower ? UPD_FLAG_OVERRIDE_POWER : 0u);
    // The report fetches the package: an interrupt is handled as during
    // any other fetch. The library removes its own temporary copy.
    Interrupts interrupts;
    bool interrupted = false;
    nlohmann::json r;
    // The lambda stores the report in r. The interrupted flag is checked first, so a report from
    // an interrupted run is never printed.
    run_watched(ctx, url, interrupts, interrupted, [&] { r = run_preflight(url, cred, flags); });
    if (interrupted)
        return interrupted_fetch(ctx, url);
    // A discarded value or any non-object is treated as a library failure.
    if (r.is_discarded() || !r.is_object())
        return fail(ctx, kExitLibrary, "the pre-flight report could not be made (out of memory); " +
                                           see_log());
    const nlohmann::json &err = r["error"];
    // An error object sends the run to a failure path. Any stage other than "inventory" is handled
    // as a package failure, using the report's rc and cause.
    if (err.is_object()) {
        const std::string stage = str(err["stage"]);
        const int rc = err["rc"].get<int>();
        if (stage == "inventory")
            return inventory_failure(ctx, rc);
        PackageInfo info;
        info.rc = rc;
        info.cause = err["cause"].get<int>();
        return package_failure(ctx, url, info);
    }
    // Already initialised by the report: the same components it judged.
    Inventory inv = read_inventory();
    // The report succeeded, but a failed inventory read still ends the command with an inventory
    // failure.
    if (inv.rc != 0)
        return inventory_failure(ctx, inv.rc);
    // Only the verdict "go" exits OK. Any other verdict, a missing one included, gives kExitNoGo.
    const int status = r["verdict"] == "go" ? kExitOk : kExitNoGo;
    if (ctx.json)
        emit(ctx, report_json(ctx, url, r, inv, status));
    else
        report_text(ctx, url, r);
    return status;
}

} // namespace zokfwctl
