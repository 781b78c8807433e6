// Package intake: fetch, recognise and prepare a package, reporting each
// failure to the log and to the chassis manager's lifecycle log; and the
// applicability query built on it, which runs beside updates without
// touching their scratch directories.
#include "update/update_ops.h"
#include "core/failure.h"
#include "core/record.h"
#include "update/snapshot.h"

#include "formats/scratch.h"

#include "zokfw/fetch.h"
#include "zokfw/formats.h"
#include "zokfw/provider.h"

#include "platform/chassis_services.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace zokfw::upd;

extern "C" {

int get_file_by_url_helper(const char *url, const char *username, const char *password,
                           char **localPath, int *removeAfterUse, int recordFailure)
{
    int rc = get_file_by_url(url, username, password, localPath, removeAfterUse);
    if (rc == 0)
        return 0;
    QVLCLWRAPSubmitEvent(rc == -4 ? "RED005" : "RED006", 0, 0);
    if (recordFailure != 0) {
        getZokFWUpSharedMem();
        ZokFWUpSharedMem *shm = shared_block();
        if (shm != nullptr) {
            store32(&shm->currentIndex, 0xffffffffu);
            store32(&shm->currentStatus, UPD_STATUS_ERR_DOWNLOAD);
            store_text(shm->currentFqdd, ZOKFW_FQDD_FIELD, "ALL");
        }
    }
    zokfw_log("get_file_by_url returned %d\n", rc);
    return rc;
}

int getParserAndParseHandle(int *parserId, void **handle, const char *path)
{
    if (parserId == nullptr || handle == nullptr || path == nullptr)
        return -1;
    /* Recognised, checked and unpacked from one snapshot: the file behind
     * the path may be replaced at any moment by whoever can write there.
     * The parsers are done with the package when parse returns. */
    zokfw::upd::PackageSnapshot snapshot;
    const int id = snapshot.take(path) == 0 ? get_parser(snapshot.path()) : -1;
    if (id == -1) {
        QVLCLWRAPSubmitEvent("RED007", 0, 0);
        zokfw_log("failed to get parser for file\n");
        return -1;
    }
    *parserId = id;
    *handle = parse(id, snapshot.path());
    if (*handle == nullptr) {
        QVLCLWRAPSubmitEvent("RED008", 0, 0);
        zokfw_log("failed to parse file\n");
        return -1;
    }
    return 0;
}

int getComponentsSupportedBySource(const char *url, const char *username, const char *password,
                                   char **localUrl, uint32_t *count, PackageComponent ***records)
{
    zokfw::clear_failure();
    if (url == nullptr || count == nullptr || records == nullptr)
        return -1;
    int rc = conditionalInit();
    if (rc != 0) {
        zokfw_log("Failed to initialize...\n");
        return rc;
    }
    char *localPath = nullptr;
    int removeAfterUse = 0;
    rc = get_file_by_url_helper(url, username, password, &localPath, &removeAfterUse, 0);
    if (rc != 0) {
        // The fetcher may have left a partial copy behind.
        if (removeAfterUse != 0 && localPath != nullptr)
            ::unlink(localPath);
        std::free(localPath);
        return rc;
    }
    /* Never in the scratch directories of an update that may be running:
     * the query unpacks into a directory of its own. */
    zokfw::formats::PrivateScratch scratch;
    if (!scratch.ok()) {
        QVLCLWRAPSubmitEvent("RED008", 0, 0);
        if (removeAfterUse != 0)
            ::unlink(localPath);
        std::free(localPath);
        return -1;
    }
    int parserId = -1;
    void *handle = nullptr;
    if (getParserAndParseHandle(&parserId, &handle, localPath) != 0) {
        if (removeAfterUse != 0)
            ::unlink(localPath);
        std::free(localPath);
        return -1;
    }
    rc = get_package_data(parserId, handle, nullptr, count, records);
    if (rc != 0) {
        QVLCLWRAPSubmitEvent("RED008", 0, 0);
        zokfw_log("get_package_data returned %d\n", rc);
        if (removeAfterUse != 0)
            ::unlink(localPath);
        cleanup(parserId, handle);
        std::free(localPath);
        return rc;
    }
    if (localUrl != nullptr) {
        const size_t size = std::strlen(localPath) + 8;
        char *text = static_cast<char *>(std::malloc(size));
        if (text == nullptr) {
            // A failure hands nothing to the caller.
            zokfw::free_records(*records, *count);
            *records = nullptr;
            *count = 0;
            cleanup_all(removeAfterUse, localPath, parserId, handle);
            std::free(localPath);
            return -1;
        }
        std::snprintf(text, size, "file://%s", localPath);
        *localUrl = text;
        /* The package stays for the update to come; what was unpacked goes
         * with the private directory. */
        cleanup(parserId, handle);
        std::free(localPath);
        return 0;
    }
    cleanup_all(removeAfterUse, localPath, parserId, handle);
    std::free(localPath);
    return 0;
}

} // extern "C"
