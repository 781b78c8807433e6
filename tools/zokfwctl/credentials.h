/* Credentials of a fetch: the user, the password from a safe source, and
 * URLs that would carry a password where everybody can read it. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_CREDENTIALS_H
#define ZOKFW_TOOLS_ZOKFWCTL_CREDENTIALS_H

#include "args.h"
#include "ctl.h"

#include <string>

namespace zokfwctl {

/* The password never comes from the command line and is wiped from memory
 * when the object goes. */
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

/* --user and --password-file, then the password from the file, the
 * environment or a prompt on the terminal. kExitOk or the failure already
 * reported. */
int credentials_from(const Context &ctx, const Parsed &p, Credentials &cred);

/* True when the URL carries a password in its user part
 * ("scheme://user:secret@host/..."). */
bool url_has_password(const std::string &url);
/* The URL as it may be shown: a password in its user part becomes "***". */
std::string shown_url(const std::string &url);
/* The package URL of a command: a password inside it is refused as one on
 * the command line is (kExitUsage, the password not repeated), a local path
 * becomes a file:// URL. kExitOk or the failure already reported. */
int package_url(const Context &ctx, const std::string &arg, std::string &url);

/* Overwrites passwords in the process's own argument vector (a URL's
 * password, the value of --password), so that they no longer show in ps
 * while zokfwctl refuses them. */
void scrub_arguments(int argc, char **argv);

/* The refusal of a password given on the command line. */
int password_on_command_line(const Context &ctx);

} // namespace zokfwctl

#endif
