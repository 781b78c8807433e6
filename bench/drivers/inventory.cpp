/* inventory REPEATS: REPEATS full inventory queries (getAllZokFWUpComponents)
 * in one process, every record released; prints the component count. */
#include "zokfw/inventory.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: drv_inventory REPEATS\n");
        return 2;
    }
    const long repeats = std::strtol(argv[1], nullptr, 10);
    uint32_t last = 0;
    for (long r = 0; r < repeats; ++r) {
        uint32_t count = 0;
        ZokFWUpComponent **comps = nullptr;
        int rc = getAllZokFWUpComponents(&count, &comps);
        if (rc != 0) {
            std::fprintf(stderr, "inventory: %d\n", rc);
            return 1;
        }
        for (uint32_t i = 0; i < count; ++i)
            std::free(comps[i]);
        std::free(comps);
        last = count;
    }
    std::printf("components %u\n", last);
    return 0;
}
