/*
 * Makes and releases heap copies of a request's url and credentials for the worker-thread records,
 * and reads the request status from the shared block.
 */
#include "update/update_common.h"

#include <cstdlib>
#include <cstring>

namespace zokfw {
namespace upd {

char *dup_or_null(const char *s)
{
    return s ? ::strdup(s) : nullptr;
}

bool dup_request_texts(const char *url, const char *username, const char *password, char **urlOut,
                       char **usernameOut, char **passwordOut)
{
    *urlOut = dup_or_null(url);
    *usernameOut = dup_or_null(username);
    *passwordOut = dup_or_null(password);
    // A null input counts as copied, so only a strdup failure on a given text gives false.
    return (url == nullptr || *urlOut) && (username == nullptr || *usernameOut) &&
           (password == nullptr || *passwordOut);
}

void free_request_texts(char *url, char *username, char *password)
{
    std::free(url);
    std::free(username);
    std::free(password);
}

uint32_t current_status()
{
    ZokFWUpSharedMem *shm = shared_block();
    return shm ? checked_status(load32(&shm->currentStatus), "current_status") : 0;
}

} // namespace upd
} // namespace zokfw
