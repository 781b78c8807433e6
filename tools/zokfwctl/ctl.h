/*
 * zokfwctl: the operator's command line over the library's public entry
 * points. What every command shares: the exit statuses, the context of a
 * run and the one way a failure is reported.
 *
 * The other rooms: args.h (command line), credentials.h (user, password and
 * URLs that carry them), text.h (names and safe terminal text), json.h (the
 * JSON documents), library.h (the library's queries), follow.h (following a
 * running update), outcome.h (what an update achieved), commands.h.
 */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_CTL_H
#define ZOKFW_TOOLS_ZOKFWCTL_CTL_H

#include <cstdio>
#include <string>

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
    kExitInterrupted = 10,   // interrupted: stopped following, or stopped a fetch
    kExitNoSpace = 11,       // no room to store or unpack the package
    kExitReadOnly = 12,      // the library's files are on a read-only file system
    kExitUnsafePackage = 13, // the package holds members that are refused as unsafe
    kExitRedirect = 14,      // the server answered with a redirect
    kExitNoGo = 15,          // check --preflight: something would stop the update
};

/* The class name of an exit status, as the JSON error object gives it. */
const char *exit_class(int status);

/* Global options and the output of one run. */
struct Context {
    bool json = false;
    FILE *out = stdout;
    std::string command;
};

/* Prints "zokfwctl: MESSAGE" on standard error (or the JSON error document
 * on standard output) and returns `status`. The message is made safe for a
 * terminal here, so callers may put arguments and package text into it. */
int fail(const Context &ctx, int status, const std::string &message, long long code = 0,
         bool hasCode = false);
int usage_error(const Context &ctx, const std::string &message);
int busy_failure(const Context &ctx);

/* Where the library's files live, for messages that point the operator
 * at them. */
std::string system_path(const char *fixed);
/* "see /tmp/zokfwup.log" below the root. */
std::string see_log();

} // namespace zokfwctl

#endif
