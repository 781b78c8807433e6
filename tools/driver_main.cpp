/*
 * The command-line driver: fetches a package, finds its format, prepares it
 * and lists the components it describes in the library's log. It updates
 * nothing, and leaves what the parser unpacked on disk for inspection.
 */
#include "core/record.h"
#include "core/unique.h"
#include "zokfw/fetch.h"
#include "zokfw/formats.h"
#include "zokfw/provider.h"
#include "zokfw/records.h"

#include <unistd.h>

#include <cstdlib>

namespace {

/* The fetched package: a temporary copy is deleted when the run ends. */
struct LocalCopy {
    char *path = nullptr;
    int remove_after_use = 0;
    ~LocalCopy()
    {
        if (remove_after_use && path != nullptr)
            ::unlink(path);
        std::free(path);
    }
};

const char *or_empty(const char *s)
{
    return s ? s : "";
}

} // namespace

extern "C" ZOKFW_EXPORT int main(int argc, char **argv)
{
    /* Without providers the package can still be described. */
    init();
    if (argc < 2 || argv == nullptr || argv[1] == nullptr)
        return -1;
    const char *user = argc > 2 ? argv[2] : nullptr;
    const char *password = argc > 3 ? argv[3] : nullptr;

    LocalCopy local;
    int r = get_file_by_url(argv[1], user, password, &local.path, &local.remove_after_use);
    if (r != 0) {
        zokfw_log("Error getting file %d\n", r);
        return -1;
    }
    const int id = get_parser(local.path);
    if (id == -1) {
        zokfw_log("Error finding parser\n");
        return -1;
    }
    void *handle = parse(id, local.path);
    if (handle == nullptr) {
        zokfw_log("Error parsing file\n");
        return -1;
    }
    char *version = nullptr;
    zokfw::RecordArray comps;
    r = get_package_data(id, handle, &version, comps.out_count(), comps.out_items());
    zokfw::UniqueMalloc<char> version_owner(version);
    if (r != 0) {
        zokfw_log("Error parsing package data %d\n", r);
        return r;
    }
    for (uint32_t i = 0; i < comps.size(); ++i) {
        const PackageComponent *c = comps[i];
        if (c == nullptr)
            continue;
        const int n = static_cast<int>(i);
        zokfw_log("    comps[%d]->index       = %x\n", n, c->index);
        zokfw_log("    comps[%d]->updateable  = %x\n", n, c->updateable);
        zokfw_log("    comps[%d]->pciid       = %llx\n", n,
                  static_cast<unsigned long long>(c->pciid));
        zokfw_log("    comps[%d]->rev         = %s\n", n, or_empty(ZOKFW_REC_STR(c, rev)));
        zokfw_log("    comps[%d]->componentID = %s\n", n, or_empty(ZOKFW_REC_STR(c, comp)));
        zokfw_log("    comps[%d]->name        = %s\n", n, or_empty(ZOKFW_REC_STR(c, name)));
    }
    return 0;
}
