/*
 * The library calls and records zokfwd works with: the inventory, the
 * applicability query, the shared status block copied word by word, and a
 * password read the way zokfwctl reads one (file, ZOKFW_PASSWORD, prompt
 * without echo; never the command line).
 */
#ifndef ZOKFWD_LIBCALLS_H
#define ZOKFWD_LIBCALLS_H

#include <zokfw.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zokfwd {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Component = std::unique_ptr<ZokFWUpComponent, FreeDeleter>;

std::string rec_str(const ZokFWUpComponent *c, uint32_t offset);

struct Inventory {
    int rc = 0;
    std::vector<Component> items;
};
Inventory read_inventory();

/* The password is wiped when the object goes. */
struct Credentials {
    std::string user;
    std::string password;
    bool hasUser = false;
    bool hasPassword = false;
    Credentials() = default;
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    ~Credentials();
    const char *user_or_null() const { return hasUser ? user.c_str() : nullptr; }
    const char *password_or_null() const { return hasPassword ? password.c_str() : nullptr; }
};

struct PackageInfo {
    int rc = 0;
    std::vector<Component> records; // null slots kept
    std::string localUrl;
    bool chassis() const
    {
        return !records.empty() && records[0] && records[0]->type == COMP_TYPE_CHASSIS;
    }
};
PackageInfo query_package(const std::string &url, const Credentials &cred, bool keepLocal);

/* A copy of the shared block read with relaxed atomic loads (others write
 * it without a lock). False when the block is not attached. */
bool snapshot_block(ZokFWUpSharedMem &out);

/* Fills cred.password from the file, ZOKFW_PASSWORD or a prompt on the
 * terminal. Empty string or the error. */
std::string obtain_password(Credentials &cred, const std::string &passwordFile);

void wipe(std::string &s);

/* True for the URLs that zokfwd downloads itself with zokfw_download
 * (http, https, ftp, ftps): a broken transfer is resumed, and the task
 * shows the download. */
bool downloads_itself(const std::string &url);

/* Why a zokfw_download failed, in words, from its code and the cause
 * zokfw_last_failure() gave right after it. `received`: the bytes that had
 * arrived; `attempts`: the attempts made. */
std::string download_failure_words(int rc, int cause, uint64_t received, unsigned attempts);

} // namespace zokfwd

#endif
