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
    return shm ? load32(&shm->currentStatus) : 0;
}

UpdateRun::~UpdateRun()
{
    free_records(recordCount, records);
    free_paths(payloadCount, payloads);
    std::free(localPath);
    if (holdsSemaphore)
        releaseNamedSemaphore();
}

void UpdateRun::lock_semaphore()
{
    getNamedSemaphoreAndLock();
    holdsSemaphore = true;
}

void UpdateRun::release_semaphore()
{
    releaseNamedSemaphore();
    holdsSemaphore = false;
}

int UpdateRun::remove_file() const
{
    return (removeAfterUse != 0 || (flags & UPD_FLAG_DELETE_FILE) != 0) ? 1 : 0;
}

void UpdateRun::clean_up()
{
    cleanup_all(remove_file(), localPath, parserId, handle);
    std::free(localPath);
    localPath = nullptr;
    parserId = -1;
    handle = nullptr;
}

void UpdateRun::drop_records()
{
    free_records(recordCount, records);
    records = nullptr;
    recordCount = 0;
}

} // namespace upd
} // namespace zokfw
