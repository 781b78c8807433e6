/*
 * zokfwctl: the operator's command line over the library's public entry
 * points. Shared declarations of its source files.
 */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_CTL_H
#define ZOKFW_TOOLS_ZOKFWCTL_CTL_H

#include <zokfw.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zokfwctl {

/* Exit statuses, one per failure class. Documented in --help and in
 * docs/zokfwctl.1; scripts depend on the numbers, so never renumber. */
enum Exit : int {
    kExitOk = 0,
    kExitUpdateFailed = 1,   // a requested component was not updated
    kExitUsage = 2,          // bad command line
    kExitCredentials = 3,    // the password could not be obtained
    kExitNoComponent = 4,    // unknown index or FQDD
    kExitFetch = 5,          // the package could not be fetched
    kExitPackage = 6,        // no parser recognises the package, or it cannot be read
    kExitBusy = 7,           // another update is running
    kExitPower = 8,          // power preconditions or the power lock
    kExitLibrary = 9,        // initialisation, inventory or status block unavailable
    kExitInterrupted = 10,   // stopped following a background update
};

const char *exit_class(int status);

/* Records handed out by the library are single malloc'd blocks. */
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Component = std::unique_ptr<ZokFWUpComponent, FreeDeleter>;

/* The whole inventory, or the library's code in `rc`. */
struct Inventory {
    int rc = 0;
    std::vector<Component> items;
};
Inventory read_inventory();

std::string rec_str(const ZokFWUpComponent *c, uint32_t offset);
std::string type_name(unsigned type);
std::vector<std::string> flag_names(uint32_t flags);
std::string flags_text(uint32_t flags);
std::string status_name(uint32_t status);  // "in-progress", "blades-on", ...
std::string status_label(uint32_t status); // "in progress", "failed: blades on", ...
bool status_is_failure(uint32_t status);
std::string hex(uint64_t v);
/* A copy of the shared status block. Other processes and this process's
 * own worker thread write it without a lock, so it is read word by word and
 * byte by byte with relaxed atomic loads: a torn name is the worst a reader
 * can see. False when the block is not attached. */
bool snapshot_block(ZokFWUpSharedMem &out);
/* Text from providers and packages made safe for a terminal: control
 * characters (escape sequences among them) become '?'. */
std::string printable(const std::string &s);

/* Minimal JSON writer: objects and arrays are built as text. */
std::string json_str(const std::string &s);
class Json {
public:
    Json &key(const std::string &k);
    Json &str(const std::string &v);
    Json &str_or_null(const char *v);
    Json &num(long long v);
    Json &unum(unsigned long long v);
    Json &boolean(bool v);
    Json &null();
    Json &raw(const std::string &v);
    Json &begin_object();
    Json &end_object();
    Json &begin_array();
    Json &end_array();
    const std::string &text() const { return out_; }

private:
    void sep();
    std::string out_;
    std::vector<bool> first_{true};
    bool after_key_ = false;
};
void json_component(Json &j, const ZokFWUpComponent *c);

/* A table printed with columns as wide as their widest cell. */
void print_table(FILE *out, const std::vector<std::string> &header,
                 const std::vector<std::vector<std::string>> &rows);

/* Credentials: the password never comes from the command line and is wiped
 * from memory when the object goes. */
struct Credentials {
    std::string user;
    std::string password;
    bool hasUser = false;
    bool hasPassword = false;
    ~Credentials();
    const char *user_or_null() const { return hasUser ? user.c_str() : nullptr; }
    const char *password_or_null() const { return hasPassword ? password.c_str() : nullptr; }
};
/* Fills in the password from the file, the environment or a prompt on the
 * terminal. Returns an empty string on success, else the error text. */
std::string obtain_password(Credentials &cred, const std::string &passwordFile);

/* Global options and the error reporter shared by the commands. */
struct Context {
    bool json = false;
    FILE *out = stdout;
    std::string command;
};

/* Prints "zokfwctl: MESSAGE" on standard error (or the JSON error document
 * on standard output) and returns `status`. */
int fail(const Context &ctx, int status, const std::string &message, long long code = 0,
         bool hasCode = false);

/* Where the library's files live, for messages that point the operator
 * at them. */
std::string system_path(const char *fixed);

/* Command options: "--opt=value" and "--opt value" forms, flags, and the
 * positional arguments. */
struct Parsed {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;
    std::string error;
};
Parsed parse_options(const std::vector<std::string> &args, const std::set<std::string> &flags,
                     const std::set<std::string> &valued);
int usage_error(const Context &ctx, const std::string &message);
/* The failure of a command that needs the inventory and could not read it
 * (the library's code in `rc`). */
int inventory_failure(const Context &ctx, int rc);
/* --user and --password-file, then the password. kExitOk or the failure
 * already reported. */
int credentials_from(const Context &ctx, const Parsed &p, Credentials &cred);

int cmd_list(Context &ctx, std::vector<std::string> args);
int cmd_check(Context &ctx, std::vector<std::string> args);
int cmd_update(Context &ctx, std::vector<std::string> args);
int cmd_status(Context &ctx, std::vector<std::string> args);

/* Result of running the applicability query on a URL. */
struct PackageInfo {
    int rc = 0;
    std::vector<std::unique_ptr<PackageComponent, FreeDeleter>> records; // null slots kept
    std::string localUrl;
    bool chassis() const;
};
PackageInfo query_package(const std::string &url, const Credentials &cred, bool keepLocal);
/* Maps a failed query to an exit status and a one-line message. */
int package_failure(const Context &ctx, const std::string &url, int rc);

/* Accepts a local path as a shortcut for a file:// URL. */
std::string normalise_url(const std::string &arg);

} // namespace zokfwctl

#endif
