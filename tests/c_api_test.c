/* The public interface used from plain C: the record layout as C sees it and
 * an inventory query on a root without configuration. */
#define _DEFAULT_SOURCE
#include <zokfw.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHECK(c)                                                   \
    do {                                                           \
        if (!(c)) {                                                \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #c); \
            return 1;                                              \
        }                                                          \
    } while (0)

int main(void)
{
    char root[] = "/tmp/zokfw-capi-XXXXXX";
    char path[256];
    char text[256] = {0};
    /* Count starts at 7, not 0, so the check after the failing query can show that the call left
       it untouched. */
    uint32_t count = 7;
    ZokFWUpComponent **comps = NULL;
    FILE *f;

    /* Sizes of 48 and 408 bytes pin both record layouts as a C compiler lays them out. */
    CHECK(sizeof(ZokFWUpComponent) == 48);
    CHECK(sizeof(ProviderRequest) == 408);
    CHECK(mkdtemp(root) != NULL);
    snprintf(path, sizeof path, "%s/tmp", root);
    /* The tmp directory under the root is where the failure message is later read back from. */
    CHECK(mkdir(path, 0755) == 0);
    CHECK(setenv("ZOKFW_ROOT", root, 1) == 0);

    /* With no configuration under the root, the query returns -1 and leaves both count and comps
       as they were. */
    CHECK(getAllZokFWUpComponents(&count, &comps) == -1);
    CHECK(count == 7 && comps == NULL);

    snprintf(path, sizeof path, "%s/tmp/zokfwup.log", root);
    f = fopen(path, "r");
    CHECK(f != NULL);
    CHECK(fread(text, 1, sizeof text - 1, f) > 0);
    fclose(f);
    CHECK(strcmp(text, "Failed to initialize...\n") == 0);

    /* Removal runs in reverse order of creation, because rmdir only removes empty directories. */
    unlink(path);
    snprintf(path, sizeof path, "%s/tmp", root);
    rmdir(path);
    rmdir(root);
    return 0;
}
