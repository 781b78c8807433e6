// zokfwctl: list the updateable components of the chassis, tell what a
// package would change, run an update with a progress display and show the
// update status, for operators and for scripts (--json).
#include "commands.h"
#include "credentials.h"

#include <cstring>

#ifndef ZOKFW_VERSION
// Without a build-time value, --version prints "unknown".
#define ZOKFW_VERSION "unknown"
#endif

namespace {

// The text help prints to standard output and a bare invocation prints to standard error.
const char kUsage[] =
    "usage: zokfwctl [--json] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  list                       the updateable components (index, FQDD, componentID,\n"
    "                             name, version, type, flags)\n"
    "  check URL                  which installed components a package applies to,\n"
    "                             installed version -> package version, requirements;\n"
    "                             the package is not kept\n"
    "  check URL --preflight [--force] [--override-power]\n"
    "                             everything that would stop an update now, without\n"
    "                             writing to any component: signature, versions,\n"
    "                             power, space, a running update, providers; a\n"
    "                             verdict per component and overall (go / no-go)\n"
    "  update URL (--index N... | --all) [--force] [--override-power]\n"
    "         [--factory-mode] [--mode inline|thread|fork]\n"
    "                             update components and follow the progress until the\n"
    "                             update ends\n"
    "  status [--active] [FQDD...]\n"
    "                             the current step and the ten status slots, or the\n"
    "                             status of the named components (--active asks the\n"
    "                             providers)\n"
    "  history [--verify]         the update history; --verify checks its hash chain\n"
    "                             and says where it breaks (exit status 1)\n"
    "  keys                       the trusted signing keys, fingerprints, revocation\n"
    "  help [COMMAND]             this text, or the text of one command\n"
    "\n"
    "Options of every command:\n"
    "  --json                     one JSON document on standard output (schema in\n"
    "                             zokfwctl(1))\n"
    "  -h, --help                 help; --version: the version\n"
    "\n"
    "Package options (check, update):\n"
    "  URL                        file://PATH, cifs://HOST/SHARE/PATH, http(s)://, ftp://,\n"
    "                             tftp://...; a plain path is taken as a local file;\n"
    "                             http(s) and ftp(s) downloads resume after a broken\n"
    "                             transfer and show their progress on standard error\n"
    "  --user NAME                user name for the fetch\n"
    "  --password-file FILE       read the password from the first line of FILE\n"
    "                             (otherwise from ZOKFW_PASSWORD, otherwise a prompt\n"
    "                             without echo when --user is given); a password is\n"
    "                             never accepted on the command line, nor inside\n"
    "                             the URL (user:password@)\n"
    "\n"
    "Update options:\n"
    "  --index N                  inventory index to update (repeat, or N,M,...)\n"
    "  --all                      every component the package applies to\n"
    "  --force                    also update force-only components\n"
    "  --override-power           skip the power checks and force the blades off\n"
    "  --factory-mode             release the power lock with the factory action\n"
    "  --mode MODE                inline (in this call), thread (default: a thread of\n"
    "                             zokfwctl) or fork (a separate back-end process)\n"
    "\n"
    "Exit status:\n"
    "  0  success: every requested component was updated\n"
    "  1  a requested component was not updated\n"
    "  2  bad command line\n"
    "  3  the password could not be obtained\n"
    "  4  unknown index or FQDD\n"
    "  5  the package could not be fetched (unreachable, missing, malformed URL)\n"
    "  6  no parser recognises the package, or it cannot be read\n"
    "  7  another update is running\n"
    "  8  power requirements not met (blades on, chassis off) or power lock refused\n"
    "  9  the library could not start (no providers, inventory or status block)\n"
    " 10  interrupted: while fetching (nothing is kept), or while following a\n"
    "     background update (it goes on)\n"
    " 11  no space left to store or unpack the package\n"
    " 12  the library's files are on a read-only file system\n"
    " 13  the package was refused: a member would be written outside its\n"
    "     directory, or is a link or a device\n"
    " 14  the server answered with a redirect: use the URL it points to\n"
    " 15  check --preflight: no-go, something would stop the update (the report\n"
    "     says what)\n"
    "\n"
    "Environment: ZOKFW_PASSWORD (the password), ZOKFW_ROOT (root of the library's\n"
    "files, for test and demo set-ups), ZOKFW_FETCH_STALL_TIMEOUT,\n"
    "ZOKFW_FETCH_CONNECT_TIMEOUT, ZOKFW_FETCH_RETRIES, ZOKFW_FETCH_BACKOFF_MS\n"
    "(limits of a download; zokfwctl(1)).\n";

} // namespace

using namespace zokfwctl;

// Global flags are picked out of every position, so "zokfwctl list --json" behaves like "zokfwctl
// --json list". Any --help or -h anywhere turns the call into help.
int main(int argc, char **argv)
{
    Context ctx;
    std::vector<std::string> rest;
    bool help = false;
    bool version = false;
    bool password = false;
    // Each argument is copied into a std::string, so `rest` and the flags no longer depend on argv
    // when scrub_arguments runs.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json")
            ctx.json = true;
        else if (a == "--help" || a == "-h")
            help = true;
        else if (a == "--version")
            version = true;
        else if (a == "--password" || a.compare(0, 11, "--password=") == 0 || a == "-p")
            password = true;
        else
            rest.push_back(a);
    }
    scrub_arguments(argc, argv);
    // Checked before --version and help, so a password given on the command line is refused
    // whatever else the line asks for.
    if (password)
        return password_on_command_line(ctx);
    if (version) {
        std::printf("zokfwctl (libzokfw) %s\n", ZOKFW_VERSION);
        return kExitOk;
    }
    // "help" as the first word is taken out. "zokfwctl help list" sets help with `rest` left as
    // ["list"], and so prints this usage text and exits 0.
    if (!rest.empty() && rest[0] == "help") {
        help = true;
        rest.erase(rest.begin());
    }
    // Asked-for help goes to standard output with exit 0. No command at all goes to standard error
    // with the usage exit status.
    if (help || rest.empty()) {
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? kExitOk : kExitUsage;
    }
    // The first remaining word names the command, which the --json document reports. The words
    // after it are that command's arguments.
    ctx.command = rest[0];
    rest.erase(rest.begin());
    if (ctx.command == "list")
        return cmd_list(ctx, rest);
    if (ctx.command == "check")
        return cmd_check(ctx, rest);
    if (ctx.command == "update")
        return cmd_update(ctx, rest);
    if (ctx.command == "status")
        return cmd_status(ctx, rest);
    if (ctx.command == "history")
        return cmd_history(ctx, rest);
    if (ctx.command == "keys")
        return cmd_keys(ctx, rest);
    // A name that matches none of the six commands is a usage error that quotes it.
    return usage_error(ctx, "unknown command '" + ctx.command + "'");
}
