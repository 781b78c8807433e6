/* fetch URL: curl_get_file_by_url into the temporary copy, which is then
 * removed, as one process. Prints the copy's size. */
#include "zokfw/fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: drv_fetch URL\n");
        return 2;
    }
    char *local = nullptr;
    int remove_after_use = 0;
    int rc = curl_get_file_by_url(argv[1], nullptr, nullptr, &local, &remove_after_use);
    struct stat st;
    long long size = local != nullptr && stat(local, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    std::printf("rc %d size %lld\n", rc, size);
    if (local != nullptr)
        unlink(local);
    std::free(local);
    return rc == 0 ? 0 : 1;
}
