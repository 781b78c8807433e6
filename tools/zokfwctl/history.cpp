// zokfwctl history: the update history as a table or JSON, and the check of
// its hash chain (--verify).
#include "commands.h"

#include "json.h"
#include "text.h"

#include <zokfw/history.h>

#include <cstdlib>
#include <memory>

namespace zokfwctl {

namespace {

// --verify: the chain is broken somewhere (the report says where).
constexpr int kExitHistoryBroken = 1;

// Deleter for the text the history calls hand out, so a Text releases it with std::free when it
// goes out of scope.
struct Freed {
    void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Freed>;

// Gives "-" when `j` is not an object, lacks `key`, or holds null at `key`. A string comes back
// without quotes and anything else as its compact JSON: {"seq":7} gives 7, {"file":"a"} gives a,
// {"x":[1]} gives [1].
std::string field(const Json &j, const char *key)
{
    if (!j.is_object() || !j.contains(key) || j[key].is_null())
        return "-";
    const Json &v = j[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Keeps the first 12 characters: a 64-character hex digest becomes its 12-character prefix, and
// "-" or any shorter text is unchanged.
std::string short_hash(const std::string &h)
{
    return h.size() > 12 ? h.substr(0, 12) : h;
}

// Maps the library's result to an exit status. A negative code or no report means the history
// could not be read. 0 means intact. Any positive code means broken (exit 1), and the report still
// prints.
int verify(Context &ctx)
{
    char *raw = nullptr;
    const int rc = zokfw_history_verify(&raw);
    // Wrapped before rc is checked, so the report is freed on every return below, including the
    // failure returns.
    Text report(raw);
    if (rc < 0 || !report)
        return fail(ctx, kExitLibrary, "cannot read the update history");
    // Parsing without exceptions turns bad text into a discarded value instead of a throw.
    Json r = Json::parse(report.get(), nullptr, false);
    if (r.is_discarded())
        return fail(ctx, kExitLibrary, "the library's history report is not JSON");
    const int status = rc == 0 ? kExitOk : kExitHistoryBroken;
    if (ctx.json) {
        Json j = document(ctx, status);
        if (status != kExitOk)
            j["error"] = error_object(status, "the update history chain is broken", nullptr);
        // The library's report goes into the document unchanged, under "verify".
        j["verify"] = r;
        emit(ctx, j);
        return status;
    }
    // A report with no "warnings" member reads as null here, which iterates as empty and prints
    // nothing. The file and reason pass through printable; line and seq print as field gives them.
    for (const Json &w : r["warnings"])
        std::fprintf(ctx.out, "warning: %s line %s: %s\n", printable(field(w, "file")).c_str(),
                     field(w, "line").c_str(), printable(field(w, "what")).c_str());
    for (const Json &p : r["problems"])
        std::fprintf(ctx.out, "BROKEN: %s line %s (record %s): %s\n", printable(field(p, "file")).c_str(),
                     field(p, "line").c_str(), field(p, "seq").c_str(), printable(field(p, "what")).c_str());
    if (status == kExitOk)
        std::fprintf(ctx.out, "History intact: %s records (%s to %s).\n", field(r, "records").c_str(),
                     field(r, "first").c_str(), field(r, "last").c_str());
    else
        std::fprintf(ctx.out, "History chain broken: %zu problem(s); the first is where it breaks.\n",
                     r["problems"].size());
    return status;
}

} // namespace

// --json has already been taken out by main, so --verify is the only word left that is accepted; a
// repeated --verify is allowed.
int cmd_history(Context &ctx, const std::vector<std::string> &args)
{
    bool check = false;
    for (const std::string &a : args) {
        if (a == "--verify")
            check = true;
        else
            return usage_error(ctx, "history takes only --verify (and --json)");
    }
    if (check)
        return verify(ctx);
    Text raw(zokfw_history_read());
    if (!raw)
        return fail(ctx, kExitLibrary, "cannot read the update history");
    // The plain read must give an array; anything else is reported as a library failure, in both
    // text and JSON modes.
    Json records = Json::parse(raw.get(), nullptr, false);
    if (records.is_discarded() || !records.is_array())
        return fail(ctx, kExitLibrary, "the library's history is not a JSON array");
    if (ctx.json) {
        Json j = document(ctx, kExitOk);
        j["records"] = records;
        emit(ctx, j);
        return kExitOk;
    }
    // Only text mode says so; in JSON mode an empty history is an empty "records" array.
    if (records.empty()) {
        std::fprintf(ctx.out, "No update history.\n");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Json &r : records) {
        // A record without "package" gives null here, so the SHA256 and SIGNER cells become "-".
        const Json pkg = r.value("package", Json());
        std::string comps;
        for (const Json &c : r.value("components", Json::array())) {
            if (!comps.empty())
                comps += ", ";
            // Each component becomes "FQDD BEFORE->AFTER STATUS", joined with ", ". For example
            // {"fqdd":"X","before":"1.0","after":"1.1","status":3} gives X 1.0->1.1 3, and a
            // missing member shows as "-".
            comps += field(c, "fqdd") + " " + field(c, "before") + "->" + field(c, "after") + " " +
                     field(c, "status");
        }
        rows.push_back({field(r, "seq"), field(r, "time"), field(r, "entry"), field(r, "mode"),
                        field(r, "outcome"), field(r, "url"), short_hash(field(pkg, "sha256")),
                        short_hash(field(pkg, "signer")), comps.empty() ? "-" : comps});
    }
    print_table(ctx.out, {"SEQ", "TIME", "ENTRY", "MODE", "OUTCOME", "URL", "SHA256", "SIGNER", "COMPONENTS"},
                rows);
    return kExitOk;
}

} // namespace zokfwctl
