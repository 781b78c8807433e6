/* Lists the updateable components of the chassis: a minimal front end in
 * plain C against the public headers. */
#include <zokfw.h>

#include <stdio.h>
#include <stdlib.h>

static const char *text(const ZokFWUpComponent *c, uint32_t offset)
{
    return offset ? (const char *)c + offset : "-";
}

int main(void)
{
    uint32_t count = 0;
    ZokFWUpComponent **comps = NULL;
    int rc = getAllZokFWUpComponents(&count, &comps);
    if (rc != 0) {
        fprintf(stderr, "zokfw-list: inventory failed (%d); see the library log\n", rc);
        return 1;
    }
    printf("%-5s %-28s %-10s %-30s %-12s %4s %5s\n", "INDEX", "FQDD", "COMPONENT", "NAME",
           "VERSION", "TYPE", "FLAGS");
    for (uint32_t i = 0; i < count; i++) {
        const ZokFWUpComponent *c = comps[i];
        printf("%-5u %-28s %-10s %-30s %-12s %4u %#5x\n", c->index, text(c, c->fqdd),
               text(c, c->comp), text(c, c->name), text(c, c->rev), c->type, c->flags);
        free(comps[i]);
    }
    free(comps);
    return 0;
}
