/* The library's queries as the commands use them: the inventory, the
 * package description, the shared status block. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_LIBRARY_H
#define ZOKFW_TOOLS_ZOKFWCTL_LIBRARY_H

#include "ctl.h"
#include "credentials.h"

#include <zokfw.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zokfwctl {

/* Records handed out by the library are single malloc'd blocks. */
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Component = std::unique_ptr<ZokFWUpComponent, FreeDeleter>;

/* The whole inventory, or the library's code in `rc`. */
struct Inventory {
    int rc = 0;
    std::vector<Component> items;
};
Inventory read_inventory();
/* The failure of a command that needs the inventory and could not read it. */
int inventory_failure(const Context &ctx, int rc);

std::string rec_str(const ZokFWUpComponent *c, uint32_t offset);
/* A fixed-size text field of the shared block, up to its terminator. */
std::string field_text(const char *f, size_t n);

/* A copy of the shared status block. Other processes and this process's
 * own worker thread write it without a lock, so it is read word by word and
 * byte by byte with relaxed atomic loads: a torn name is the worst a reader
 * can see. False when the block is not attached. */
bool snapshot_block(ZokFWUpSharedMem &out);

/* Result of running the applicability query on a URL. */
struct PackageInfo {
    int rc = 0;
    int cause = ZOKFW_FAILURE_NONE; // why it failed, where the library knows more than rc
    std::vector<std::unique_ptr<PackageComponent, FreeDeleter>> records; // null slots kept
    std::string localUrl;
    bool chassis() const;
};
/* Runs the query on the calling thread (the cause is kept per thread). */
PackageInfo query_package(const std::string &url, const Credentials &cred, bool keepLocal);
/* Maps a failed query to an exit status and a one-line message: by the
 * cause the library recorded, else by its code. `downloaded`: zokfwctl
 * fetched `url` itself and the query read the local copy, so the code
 * comes from reading the package, not from fetching it. */
int package_failure(const Context &ctx, const std::string &url, const PackageInfo &info,
                    bool downloaded = false);

/* The package's first record, which tells its kind (the applicability
 * rule of zokfw_record_applies needs it); null when there is none. */
const PackageComponent *package_head(const PackageInfo &pkg);

} // namespace zokfwctl

#endif
