/*
 * prepare URL: the package path of the library as one process, the way the
 * update flow walks it short of updating: fetch (file:// hands the path
 * through), then, on one snapshot of the package, recognise (signature
 * check) and parse (free-space listing and unpacking), describe
 * (manifest), list the payload, clean up.
 * Exit 0 when every step succeeded. With BENCH_PHASES set, the time of each
 * step goes to standard error (for looking into a slow case).
 */
#include "zokfw/fetch.h"
#include "zokfw/formats.h"
#include "update/update_ops.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double last = 0;

void phase(const char *name)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double t = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    if (last != 0 && std::getenv("BENCH_PHASES") != nullptr)
        std::fprintf(stderr, "%-12s %.3f s\n", name, t - last);
    last = t;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: drv_prepare URL\n");
        return 2;
    }
    char *local = nullptr;
    int remove_after_use = 0;
    phase("start");
    int rc = get_file_by_url(argv[1], nullptr, nullptr, &local, &remove_after_use);
    int status = 1;
    if (rc != 0) {
        std::fprintf(stderr, "fetch failed: %d\n", rc);
    } else {
        phase("fetch");
        int id = -1;
        void *handle = nullptr;
        if (getParserAndParseHandle(&id, &handle, local) != 0)
            handle = nullptr;
        phase("recognise+parse");
        if (handle == nullptr) {
            std::fprintf(stderr, "parser %d: package not prepared\n", id);
        } else {
            char *version = nullptr;
            uint32_t count = 0;
            PackageComponent **comps = nullptr;
            uint32_t npaths = 0;
            char **paths = nullptr;
            int drc = get_package_data(id, handle, &version, &count, &comps);
            phase("describe");
            int prc = get_payload_list(id, handle, &npaths, &paths);
            phase("payload");
            std::printf("version %s, %u components, %u payload entries\n", version ? version : "-", count,
                        npaths);
            for (uint32_t i = 0; comps != nullptr && i < count; ++i)
                std::free(comps[i]);
            std::free(comps);
            for (uint32_t i = 0; paths != nullptr && i < npaths; ++i)
                std::free(paths[i]);
            std::free(paths);
            std::free(version);
            int crc = cleanup(id, handle);
            phase("cleanup");
            if (drc == 0 && prc == 0 && crc == 0 && count > 0 && npaths > 0)
                status = 0;
            else
                std::fprintf(stderr, "data %d, payload %d, cleanup %d\n", drc, prc, crc);
        }
    }
    if (remove_after_use && local != nullptr)
        unlink(local);
    std::free(local);
    return status;
}
