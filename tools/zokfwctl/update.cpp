// zokfwctl update: starts an update through the public entry points and
// follows it through the shared status block until it ends.
#include "commands.h"

#include "args.h"
#include "credentials.h"
#include "download.h"
#include "fetch.h"
#include "follow.h"
#include "library.h"
#include "outcome.h"
#include "text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace zokfwctl {

namespace {

int check_indexes(const Context &ctx, const Inventory &inv, const std::vector<uint32_t> &indexes)
{
    for (uint32_t i : indexes) {
        if (i < inv.items.size())
            continue;
        std::string have = inv.items.empty() ? std::string("the inventory is empty")
                                             : "the inventory has indexes 0 to " +
                                                   std::to_string(inv.items.size() - 1);
        return fail(ctx, kExitNoComponent,
                    "no component with index " + std::to_string(i) + " (" + have +
                        "); see 'zokfwctl list'");
    }
    return kExitOk;
}

/* The components to follow: the requested ones, or with --all those the
 * package applies to, each with the package's version for it. */
std::vector<Track> make_tracks(const UpdateOptions &opts, const Inventory &inv,
                               const PackageInfo &pkg)
{
    const bool chassis = pkg.chassis();
    std::vector<Track> tracks;
    auto add_track = [&](const ZokFWUpComponent *c) {
        Track t;
        t.index = c->index;
        t.fqdd = rec_str(c, c->fqdd);
        t.name = rec_str(c, c->name);
        t.before = rec_str(c, c->rev);
        for (size_t r = chassis ? 1 : 0; r < pkg.records.size(); ++r) {
            const PackageComponent *rec = pkg.records[r].get();
            if (zokfw_record_applies(package_head(pkg), rec, c) != 0) {
                t.applies = true;
                t.target = rec_str(rec, rec->rev);
                break;
            }
        }
        tracks.push_back(t);
    };
    if (opts.all) {
        const PackageComponent *head = package_head(pkg);
        // A chassis package goes as one request to the first chassis
        // component that takes it and carries the entries that are not
        // force-only (all of them when forced); a device package sends
        // every record that applies.
        const bool forced = (opts.flags & UPD_FLAG_FORCE) != 0;
        bool recipient = false;
        for (const Component &c : inv.items) {
            bool applies = false;
            for (size_t r = chassis ? 1 : 0; r < pkg.records.size(); ++r) {
                const PackageComponent *rec = pkg.records[r].get();
                if (chassis && !forced && rec != nullptr && (rec->flags & COMP_FORCE_ONLY) != 0)
                    continue;
                applies = applies || zokfw_record_applies(head, rec, c.get()) != 0;
            }
            if (chassis && !recipient && zokfw_record_applies(head, head, c.get()) != 0)
                applies = recipient = true;
            if (applies)
                add_track(c.get());
        }
    } else {
        for (uint32_t i : opts.indexes)
            add_track(inv.items[i].get());
    }
    return tracks;
}

using FileOwner = std::unique_ptr<FILE, int (*)(FILE *)>;

/* Progress goes to a descriptor of its own: while a package is unpacked
 * the library points the process's standard output elsewhere for a moment,
 * and the display must not land there. */
FILE *progress_stream(const Context &ctx, FileOwner &owner)
{
    int fd = ::fcntl(::fileno(ctx.out), F_DUPFD_CLOEXEC, 3);
    FILE *f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return ctx.out;
    }
    owner.reset(f);
    return f;
}

/* Runs the request; in the forked back end this never returns. */
int start_update(const UpdateOptions &opts, const std::string &updateUrl, const Credentials &cred,
                 uint32_t flags)
{
    // Every status read from here on belongs to this request: the current
    // step starts from "none".
    const uint32_t noIndex = 0xffffffffu;
    const uint32_t none = UPD_STATUS_NONE;
    setUpdateStatus(&noIndex, &none, nullptr);

    std::vector<uint32_t> idx = opts.indexes;
    const pid_t self = ::getpid();
    std::fflush(nullptr);
    const int result =
        opts.all ? updateAllComponents(updateUrl.c_str(), cred.user_or_null(),
                                       cred.password_or_null(), opts.mode, flags)
                 : updateComponentsByIndex(static_cast<uint32_t>(idx.size()), idx.data(),
                                           updateUrl.c_str(), cred.user_or_null(),
                                           cred.password_or_null(), opts.mode, flags);
    if (::getpid() != self) {
        // The forked back end returns here with the update's result; the
        // front end in the parent reports it.
        ::_exit(result == 0 ? 0 : 1);
    }
    return result;
}

/* A request that never started: nothing else will delete the temporary
 * copy that it was to read. */
int not_started(const Context &ctx, const std::string &updateUrl, uint32_t flags, int result)
{
    if (flags & UPD_FLAG_DELETE_FILE)
        ::unlink(updateUrl.c_str() + 7);
    if (getNamedSemaphoreAndTryLock() != 0)
        return busy_failure(ctx);
    return fail(ctx, kExitLibrary, "the update could not be started; " + see_log(), result, true);
}

/* Fetches and recognises the package once, up front: a failure is then
 * reported by class, and the update reads the local copy instead of
 * fetching it a second time. kExitOk, or the failure already reported. */
int prepare_package(const Context &ctx, const std::string &url, const Credentials &cred,
                    Interrupts &interrupts, PackageInfo &pkg, LocalCopy &copy)
{
    if (!ctx.json && url.compare(0, 7, "file://") != 0) {
        std::fprintf(ctx.out, "Fetching %s\n", printable(shown_url(url)).c_str());
        std::fflush(ctx.out);
    }
    std::string source = url;
    if (downloads_itself(url)) {
        const int rc = download_package(ctx, url, cred, interrupts, copy);
        if (rc != kExitOk)
            return rc;
        source = copy.url();
    }
    bool interrupted = false;
    pkg = fetch_package(ctx, source, cred, true, interrupts, interrupted);
    if (interrupted)
        return interrupted_fetch(ctx, url);
    if (pkg.rc != 0)
        return package_failure(ctx, url, pkg, !copy.empty());
    return kExitOk;
}

} // namespace

int cmd_update(Context &ctx, const std::vector<std::string> &args)
{
    Parsed p = parse_options(args, {"--all", "--force", "--override-power", "--factory-mode"},
                             {"--user", "--password-file", "--index", "--mode"});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    UpdateOptions opts;
    std::string err = update_options(p, opts);
    if (!err.empty())
        return usage_error(ctx, err);
    std::string url;
    int rc = package_url(ctx, opts.rawUrl, url);
    if (rc != kExitOk)
        return rc;
    Credentials cred;
    if ((rc = credentials_from(ctx, p, cred)) != kExitOk)
        return rc;
    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return inventory_failure(ctx, inv.rc);
    if ((rc = check_indexes(ctx, inv, opts.indexes)) != kExitOk)
        return rc;
    if (getNamedSemaphoreAndTryLock() != 0)
        return busy_failure(ctx);

    // An update that runs in this process must not be cut off half-way:
    // the update semaphore and the power lock would stay taken. Interrupts
    // stop the fetch, or the following of a background process.
    Interrupts interrupts;
    PackageInfo pkg;
    LocalCopy copy;
    if ((rc = prepare_package(ctx, url, cred, interrupts, pkg, copy)) != kExitOk)
        return rc;
    uint32_t flags = opts.flags;
    std::string updateUrl = url;
    if (!copy.empty()) {
        // zokfwctl's own download: the update removes it when done.
        updateUrl = copy.url();
        flags |= UPD_FLAG_DELETE_FILE;
    } else if (!pkg.localUrl.empty() && pkg.localUrl != url) {
        // A temporary copy: it goes when the update is done.
        updateUrl = pkg.localUrl;
        flags |= UPD_FLAG_DELETE_FILE;
    }
    // The history names where the package came from, not our copy.
    if (updateUrl != url)
        zokfw_history_source(updateUrl.c_str(), url.c_str());
    std::vector<Track> tracks = make_tracks(opts, inv, pkg);

    FileOwner progressOwner(nullptr, &std::fclose);
    FILE *progress = progress_stream(ctx, progressOwner);
    const char *term = std::getenv("TERM");
    const bool tty = !ctx.json && ::isatty(::fileno(ctx.out)) &&
                     !(term != nullptr && std::strcmp(term, "dumb") == 0);
    const bool show = !ctx.json && opts.mode != BACKGROUND_INLINE;
    if (!ctx.json) {
        const std::string what = opts.all ? "all components the package applies to"
                                          : std::to_string(tracks.size()) + " component" +
                                                (tracks.size() == 1 ? "" : "s");
        std::fprintf(progress, "Updating %s from %s (%s mode)\n", what.c_str(),
                     printable(shown_url(url)).c_str(), opts.modeName.c_str());
        std::fflush(progress);
    }

    const std::set<long> before = task_ids();
    // From here the update, or not_started() when it never starts, removes
    // the copy.
    copy.release();
    const int result = start_update(opts, updateUrl, cred, flags);
    Follower follower(progress, tty, tracks);
    if (opts.mode != BACKGROUND_INLINE && result == 0) {
        if (follow_background(opts.mode, before, follower, show, interrupts))
            return fail(ctx, kExitInterrupted,
                        "stopped following; the update goes on in its back-end process: follow "
                        "it with 'zokfwctl status'");
    } else {
        follower.poll(true);
    }
    const uint32_t request = follower.request_status();
    if (request == UPD_STATUS_NONE && result != 0)
        return not_started(ctx, updateUrl, flags, result);

    UpdateOutcome outcome = judge_update(tracks, request, result, pkg.chassis() && !opts.all);
    if (show)
        follower.render();
    if (progressOwner)
        std::fflush(progress);
    return report_update(ctx, opts, url, outcome);
}

} // namespace zokfwctl
