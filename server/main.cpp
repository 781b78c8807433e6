// zokfwd: the chassis manager's Redfish UpdateService over the firmware
// update library, for remote clients (sushy, redfishtool, curl, the web
// page under /ui/).
#include "accounts.h"
#include "common.h"
#include "config.h"
#include "libcalls.h"
#include "text.h"
#include "http.h"
#include "library.h"
#include "paths.h"
#include "service.h"
#include "tls.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#ifndef ZOKFW_VERSION
// --version prints "unknown" when the build defines no ZOKFW_VERSION.
#define ZOKFW_VERSION "unknown"
#endif

using namespace zokfwd;

namespace {

// Printed by --help and appended to the unknown-option error; --library-helper, which main also
// accepts, is not listed.
const char kUsage[] =
    "usage: zokfwd [--config FILE] [--listen HOST:PORT] [--plain-http] [--port-file FILE]\n"
    "              [--ui-dir DIR]\n"
    "       zokfwd --add-user NAME --role Administrator|ReadOnly [--password-file FILE]\n"
    "       zokfwd --version | --help\n"
    "\n"
    "Serves the Redfish UpdateService of the chassis manager over HTTPS (see zokfwd(8)).\n"
    "\n"
    "  --config FILE          configuration (default $ZOKFW_ROOT/etc/zokfwd/zokfwd.conf)\n"
    "  --listen HOST:PORT     where to listen (default 127.0.0.1:8443; port 0 takes a free\n"
    "                         one, see --port-file)\n"
    "  --plain-http           plain HTTP instead of HTTPS: only on a loopback address\n"
    "  --port-file FILE       write the port to FILE once the service answers\n"
    "  --ui-dir DIR           directory of the web page served under /ui/\n"
    "  --add-user NAME        add or replace an account in $ZOKFW_ROOT/etc/zokfwd/accounts;\n"
    "                         the password comes from --password-file FILE, ZOKFW_PASSWORD or\n"
    "                         a prompt without echo, never from the command line\n"
    "  --role ROLE            Administrator (may update) or ReadOnly\n";

// Account mode validates the role and name, obtains the password and writes the account file. The
// exit status tells which step failed: 2 for a bad role or name, 3 for no password, 1 when the
// account file cannot be written, and 0 on success.
int add_user(const std::string &name, const std::string &roleText, const std::string &pwFile)
{
    Role role;
    if (!parse_role(roleText, role)) {
        std::fprintf(stderr, "zokfwd: --role is Administrator or ReadOnly, not '%s'\n",
                     roleText.c_str());
        return 2;
    }
    if (!valid_user_name(name)) {
        std::fprintf(stderr, "zokfwd: user names are 1 to 64 letters, digits, '.', '_', '-', '@'\n");
        return 2;
    }
    Credentials cred;
    cred.user = name;
    cred.hasUser = true;
    std::string err = obtain_password(cred, pwFile);
    // obtain_password can succeed without yielding a password; that case is turned into an error
    // here, so Accounts::add_user is never reached without a password.
    if (err.empty() && !cred.hasPassword)
        err = "no password was given";
    if (!err.empty()) {
        std::fprintf(stderr, "zokfwd: %s\n", err.c_str());
        return 3;
    }
    const std::string path = paths::resolve(paths::kAccounts);
    err = Accounts::add_user(path, name, role, cred.password);
    if (!err.empty()) {
        std::fprintf(stderr, "zokfwd: %s\n", err.c_str());
        return 1;
    }
    std::printf("zokfwd: account %s (%s) written to %s\n", name.c_str(), role_name(role),
                path.c_str());
    return 0;
}

// Reads the /proc/self/exe link, so the path does not depend on argv[0] or the working directory.
// readlink writes no terminating NUL, so one byte is held back for it, and a failure gives the
// empty string that main treats as fatal.
std::string self_exe()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    buf[n] = '\0';
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    std::string configPath, listen, portFile, uiDir, addUser, role, pwFile;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes an option's value either from "--opt=value" in the same argument or from the next
        // argument, which it consumes by advancing i. It returns false when the option is the last
        // argument and has no value.
        auto value = [&](std::string &out) {
            size_t eq = a.find('=');
            if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
                out = a.substr(eq + 1);
                return true;
            }
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        // The option name without any "=value", so "--config=FILE" and "--config FILE" take the
        // same branch below.
        const std::string name = a.substr(0, a.find('='));
        // Helper mode returns as soon as it is met, so later arguments are never read; the
        // helper's end of the socket pair is taken as descriptor 3.
        if (a == "--library-helper")
            return library_helper_main(3);
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("zokfwd (libzokfw) %s\n", ZOKFW_VERSION);
            return 0;
        }
        // "--password VALUE" and "--password=VALUE" are both caught by comparing the name, and
        // they are rejected before any value is read.
        if (name == "--password" || a == "-p") {
            std::fprintf(stderr, "zokfwd: a password is not accepted on the command line (it "
                                 "would be visible to every user); use --password-file FILE, "
                                 "ZOKFW_PASSWORD or the prompt\n");
            return 2;
        }
        bool ok = true;
        if (a == "--plain-http")
            plain = true;
        else if (name == "--config")
            ok = value(configPath);
        else if (name == "--listen")
            ok = value(listen);
        else if (name == "--port-file")
            ok = value(portFile);
        else if (name == "--ui-dir")
            ok = value(uiDir);
        else if (name == "--add-user")
            ok = value(addUser);
        else if (name == "--role")
            ok = value(role);
        else if (name == "--password-file")
            ok = value(pwFile);
        else {
            std::fprintf(stderr, "zokfwd: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "zokfwd: option %s needs a value\n", name.c_str());
            return 2;
        }
    }
    // Either --add-user or --role selects account mode. That mode needs both options and exits
    // without loading the configuration or starting the server.
    if (!addUser.empty() || !role.empty()) {
        if (addUser.empty() || role.empty()) {
            std::fprintf(stderr, "zokfwd: --add-user NAME needs --role Administrator|ReadOnly\n");
            return 2;
        }
        return add_user(addUser, role, pwFile);
    }

    Config cfg;
    std::string err = load_config(configPath.empty() ? paths::resolve(paths::kConfig) : configPath,
                                  !configPath.empty(), cfg);
    // --listen is applied after the configuration file, so it overrides the file's listen setting;
    // it is skipped when loading the file already failed.
    if (err.empty() && !listen.empty())
        err = parse_listen(listen, cfg);
    if (!err.empty()) {
        log_line("%s", err.c_str());
        return 2;
    }
    if (plain)
        cfg.plainHttp = true;
    if (!uiDir.empty())
        cfg.uiDir = uiDir;
    // Checked after the command-line overrides, so plain HTTP from either the file or --plain-http
    // is refused on a non-loopback host.
    if (cfg.plainHttp && !is_loopback(cfg.listenHost)) {
        log_line("plain HTTP is only served on a loopback address, not on %s",
                 cfg.listenHost.c_str());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    // The path handed to Service below; the library helper runs from this same executable as
    // `zokfwd --library-helper`.
    const std::string exe = self_exe();
    if (exe.empty()) {
        log_line("cannot find its own executable");
        return 1;
    }

    std::unique_ptr<boost::asio::ssl::context> tls;
    if (!cfg.plainHttp) {
        std::string cert = cfg.tlsCert, key = cfg.tlsKey;
        // A certificate without a key, or a key without a certificate, is refused. With neither, a
        // certificate is ensured at the default paths.
        if (cert.empty() != key.empty()) {
            log_line("tls_certificate and tls_key go together");
            return 2;
        }
        if (cert.empty()) {
            cert = paths::resolve(paths::kTlsCert);
            key = paths::resolve(paths::kTlsKey);
            // The names the generated certificate covers are the loopback names, the host name
            // when gethostname gives one, and the listen host unless it is a wildcard address or
            // already listed. The zeroed buffer and size - 1 keep the host name terminated.
            std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
            char host[256] = {0};
            if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
                names.push_back(host);
            if (cfg.listenHost != "0.0.0.0" && cfg.listenHost != "::" &&
                std::find(names.begin(), names.end(), cfg.listenHost) == names.end())
                names.push_back(cfg.listenHost);
            err = ensure_certificate(cert, key, names);
            if (!err.empty()) {
                log_line("%s", err.c_str());
                return 1;
            }
        }
        tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        err = make_tls_context(*tls, cert, key);
        if (!err.empty()) {
            log_line("%s", err.c_str());
            return 1;
        }
    }

    // The concurrency hint of 2 matches the two threads that run the loop below.
    boost::asio::io_context io(2);
    Service service(io, cfg, exe);
    HttpServer server(io, cfg, service, tls.get());
    err = server.listen();
    if (!err.empty()) {
        log_line("%s", err.c_str());
        return 1;
    }

    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    boost::asio::steady_timer deadline(io);
    // On SIGTERM or SIGINT the server and service stop taking work, and a 3-second timer then
    // stops the loop; a cancelled wait (ec set) does nothing.
    signals.async_wait([&](const boost::system::error_code &ec, int sig) {
        if (ec)
            return;
        log_line("stopping on signal %d; an update in progress goes on in its back end", sig);
        server.stop();
        service.stop();
        // Answers in flight get a moment to finish; then the loop ends.
        deadline.expires_after(std::chrono::seconds(3));
        deadline.async_wait([&](const boost::system::error_code &) { io.stop(); });
    });

    // The server starts accepting, and the port is logged and written, only once the service
    // reports it is ready, so an existing port file means the service answers. With port 0,
    // server.port() gives the port actually bound.
    service.start([&]() {
        server.start();
        const uint16_t port = server.port();
        log_line("serving %s://%s:%u/redfish/v1 (ui: /ui/)", cfg.plainHttp ? "http" : "https",
                 cfg.listenHost.c_str(), port);
        if (!portFile.empty() && !write_file_atomic(portFile, std::to_string(port) + "\n", 0644))
            log_line("cannot write the port file %s", portFile.c_str());
    });
    // Two threads carry the connections (TLS is most of the work); the
    // service's state is shared under its lock.
    std::thread second([&io]() { io.run(); });
    // The main thread is the loop's second runner; join waits for the other thread once io.stop()
    // ends both.
    io.run();
    second.join();
    log_line("stopped");
    return 0;
}
