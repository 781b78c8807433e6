/*
 * prepare URL: the package path of the library as one process, the way the
 * update flow walks it short of updating: fetch (file:// hands the path
 * through), recognise (signature check), parse (free-space listing and
 * unpacking), describe (manifest), list the payload, clean up.
 * Exit 0 when every step succeeded.
 */
#include "zokfw/fetch.h"
#include "zokfw/formats.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: drv_prepare URL\n");
        return 2;
    }
    char *local = nullptr;
    int remove_after_use = 0;
    int rc = get_file_by_url(argv[1], nullptr, nullptr, &local, &remove_after_use);
    int status = 1;
    if (rc != 0) {
        std::fprintf(stderr, "fetch failed: %d\n", rc);
    } else {
        int id = get_parser(local);
        void *handle = id < 0 ? nullptr : parse(id, local);
        if (handle == nullptr) {
            std::fprintf(stderr, "parser %d: package not prepared\n", id);
        } else {
            char *version = nullptr;
            uint32_t count = 0;
            PackageComponent **comps = nullptr;
            uint32_t npaths = 0;
            char **paths = nullptr;
            int drc = get_package_data(id, handle, &version, &count, &comps);
            int prc = get_payload_list(id, handle, &npaths, &paths);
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
