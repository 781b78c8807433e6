/*
 * catalog_walk CATALOG.xml: the catalog walk alone, as one process; prints
 * how many records it returned and the bytes they hold.
 */
#include "formats/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

size_t record_size(const PackageComponent *rec)
{
    size_t size = 48;
    const uint32_t offs[] = {rec->rev, rec->comp, rec->name, rec->fqdd};
    for (uint32_t off : offs)
        if (off != 0)
            size += std::strlen(reinterpret_cast<const char *>(rec) + off) + 1;
    return size;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: drv_catalog_walk CATALOG.xml\n");
        return 2;
    }
    uint32_t count = 0;
    PackageComponent **comps = nullptr;
    int rc = parseCatalogXML(argv[1], &count, &comps);
    size_t bytes = 0;
    for (uint32_t i = 0; comps != nullptr && i < count; ++i) {
        if (comps[i] != nullptr)
            bytes += record_size(comps[i]);
        std::free(comps[i]);
    }
    std::free(comps);
    std::printf("records %u bytes %zu\n", count, bytes);
    return rc == 0 ? 0 : 1;
}
