// The library's queries as the commands use them.
#include "library.h"

#include <cstring>

namespace zokfwctl {

// On a non-zero code the inventory comes back with that code and no items. On success each record
// pointer is moved into its own Component, freed by FreeDeleter. Only the pointer array itself is
// freed here.
Inventory read_inventory()
{
    Inventory inv;
    uint32_t count = 0;
    ZokFWUpComponent **comps = nullptr;
    inv.rc = getAllZokFWUpComponents(&count, &comps);
    if (inv.rc != 0)
        return inv;
    for (uint32_t i = 0; i < count; ++i)
        inv.items.emplace_back(comps[i]);
    std::free(comps);
    return inv;
}

// A record's strings live inside the record, at a byte offset from its start; offset 0 means none
// and yields "". Offset 64 gives the text starting 64 bytes after the record, up to its
// terminator.
std::string rec_str(const ZokFWUpComponent *c, uint32_t offset)
{
    if (c == nullptr || offset == 0)
        return std::string();
    return std::string(reinterpret_cast<const char *>(c) + offset);
}

// The message points at the provider configuration file, because an unreadable inventory is
// reported as a library failure.
int inventory_failure(const Context &ctx, int rc)
{
    return fail(ctx, kExitLibrary,
                "cannot read the inventory: are update providers configured in " +
                    system_path("/etc/zokfwup.ini") + "? " + see_log(),
                rc, true);
}

// strnlen stops at `n`, so a field filled to its full size with no terminator gives exactly `n`
// characters and no read past the field.
std::string field_text(const char *f, size_t n)
{
    return std::string(f, strnlen(f, n));
}

// True only when a first record exists, is non-null and has the chassis type.
bool PackageInfo::chassis() const
{
    return !records.empty() && records[0] && records[0]->type == COMP_TYPE_CHASSIS;
}

// The local copy's URL is asked for only when `keepLocal` is set. On failure the cause is read
// right away from zokfw_last_failure, on the same thread that ran the query.
PackageInfo query_package(const std::string &url, const Credentials &cred, bool keepLocal)
{
    PackageInfo info;
    uint32_t count = 0;
    PackageComponent **recs = nullptr;
    char *local = nullptr;
    info.rc = getComponentsSupportedBySource(url.c_str(), cred.user_or_null(),
                                             cred.password_or_null(), keepLocal ? &local : nullptr,
                                             &count, &recs);
    if (info.rc != 0) {
        info.cause = zokfw_last_failure();
        return info;
    }
    // A null array with a non-zero count still gives `count` entries, each null.
    for (uint32_t i = 0; i < count; ++i)
        info.records.emplace_back(recs ? recs[i] : nullptr);
    std::free(recs);
    // The library's string is copied into localUrl and then freed.
    if (local != nullptr) {
        info.localUrl = local;
        std::free(local);
    }
    return info;
}

namespace {

/* The failures whose cause the library recorded beside its code; 0 when
 * it gave none. */
int failure_by_cause(const Context &ctx, const std::string &shown, int rc, int cause)
{
    // 0 tells package_failure that the cause gave no answer, so it goes on to map the return code.
    switch (cause) {
    case ZOKFW_FAILURE_NO_SPACE:
        return fail(ctx, kExitNoSpace,
                    "no space left to store or unpack the package " + shown + ": free space in " +
                        system_path("/fwupd") + " and " + system_path("/tmp") + "; " + see_log(),
                    rc, true);
    case ZOKFW_FAILURE_READ_ONLY:
        return fail(ctx, kExitReadOnly,
                    "the package " + shown +
                        " cannot be stored or unpacked: the library's files are on a read-only file "
                        "system; " + see_log(),
                    rc, true);
    case ZOKFW_FAILURE_REFUSED_MEMBERS:
        return fail(ctx, kExitUnsafePackage,
                    "the package " + shown +
                        " was refused as unsafe: a member would be written outside its directory, "
                        "is a link or a device, or its directory does not hold together; " + see_log(),
                    rc, true);
    default:
        return 0;
    }
}

} // namespace

int package_failure(const Context &ctx, const std::string &url, const PackageInfo &info,
                    bool downloaded)
{
    const int rc = info.rc;
    // A downloaded package counts as a file even when `url` is remote, because the query read the
    // local copy.
    const bool isFile = downloaded || url.compare(0, 7, "file://") == 0;
    const bool isCifs = url.compare(0, 7, "cifs://") == 0;
    const std::string shown = shown_url(url);
    if (const int byCause = failure_by_cause(ctx, shown, rc, info.cause))
        return byCause;
    if (rc == ZOKFW_FETCH_REDIRECTED)
        return fail(ctx, kExitRedirect,
                    "the server answered " + shown +
                        " with a redirect, which is not followed: use the URL it points to; " +
                        see_log(),
                    rc, true);
    // The query reports the failing step's own code; the codes of the
    // fetchers and of the parsers overlap, so the scheme decides which
    // side a code most likely came from.
    if (rc == -4)
        return fail(ctx, kExitFetch,
                    "the URL " + shown +
                        " is malformed: check its form (file://, cifs://, http://, tftp://...)",
                    rc, true);
    if (isFile) {
        if (rc == -3 && !downloaded)
            return fail(ctx, kExitFetch, "no such file: " + url.substr(7), rc, true);
        if (rc == -2)
            return fail(ctx, kExitPackage,
                        "the package " + shown +
                            " cannot be described: it may be made for another platform; " + see_log(),
                        rc, true);
        return fail(ctx, kExitPackage,
                    "no parser recognises the package " + shown +
                        " (not a signed package with a trusted key, nor a chassis package); " +
                        see_log(),
                    rc, true);
    }
    if (!isCifs && rc == -1)
        return fail(ctx, kExitPackage,
                    "no parser recognises the package at " + shown + " (or it cannot be unpacked); " +
                        see_log(),
                    rc, true);
    // Every code not matched above, including rc -1 for cifs, is treated as a fetch failure.
    return fail(ctx, kExitFetch,
                "cannot fetch " + shown +
                    ": check that the server is reachable, the path and the credentials; " + see_log(),
                rc, true);
}

const PackageComponent *package_head(const PackageInfo &pkg)
{
    return pkg.records.empty() ? nullptr : pkg.records[0].get();
}

// The pointer is loaded with acquire, so the block's contents written before the pointer was
// published are seen. A null pointer means not attached, and nothing is copied.
bool snapshot_block(ZokFWUpSharedMem &out)
{
    const ZokFWUpSharedMem *b = __atomic_load_n(&gSharedMem, __ATOMIC_ACQUIRE);
    if (b == nullptr)
        return false;
    auto word = [](const uint32_t &w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); };
    auto text = [](char *dst, const char *src, size_t n) {
        for (size_t i = 0; i < n; ++i)
            dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    };
    out.currentIndex = word(b->currentIndex);
    out.currentStatus = word(b->currentStatus);
    text(out.currentFqdd, b->currentFqdd, sizeof out.currentFqdd);
    out.overridePowerFlag = word(b->overridePowerFlag);
    out.powerLocked = word(b->powerLocked);
    out.backendKilled = word(b->backendKilled);
    out.nextSlot = word(b->nextSlot);
    // The number of slots comes from the array size, so every slot of the block is copied.
    for (size_t i = 0; i < sizeof out.slots / sizeof out.slots[0]; ++i) {
        text(out.slots[i].fqdd, b->slots[i].fqdd, sizeof out.slots[i].fqdd);
        out.slots[i].status = word(b->slots[i].status);
    }
    return true;
}

} // namespace zokfwctl
