/* cab_extract CABINET OUTDIR: the cabinet reader alone, as one process. */
#include "formats/cab.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: drv_cab_extract CABINET OUTDIR\n");
        return 2;
    }
    int rc = cab_extract(argv[1], argv[2]);
    if (rc != 0)
        std::fprintf(stderr, "cab_extract: %d\n", rc);
    return rc == 0 ? 0 : 1;
}
