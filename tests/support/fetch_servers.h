/* Peers of the fetch tests (HTTP and TFTP servers on loopback, started and
 * stopped by the tests, silent peers that never answer) and private mount or
 * network namespaces to run a test body in. */
#ifndef ZOKFW_TESTS_FETCH_SERVERS_H
#define ZOKFW_TESTS_FETCH_SERVERS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zokfw {
namespace test {

/* A child process that is stopped (SIGTERM, then reaped) on destruction. */
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool start(const std::vector<std::string> &argv);
    /* True while the process has not ended. */
    bool running();
    /* Exit status once it ended by itself (-1 while running or killed). */
    int exit_status() const { return exit_status_; }
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

/* The Python interpreter the helper scripts run with. */
std::string python();

/* A UDP port on 127.0.0.1 that nobody listens on at the moment. */
int free_udp_port();
/* A TCP port on 127.0.0.1 that nobody listens on at the moment. */
int free_tcp_port();
/* True when a UDP socket is bound to 127.0.0.1:port (or any address). */
bool udp_port_bound(int port);

/* tests/support/fetch_http_server.py serving `dir`; every request is
 * recorded in `log` (path and the credentials that arrived). */
class HttpServer {
public:
    /* Without user: no authentication. */
    bool start(const std::string &dir, const std::string &log, const char *user = nullptr,
               const char *password = nullptr);
    std::string url(const std::string &path) const;
    int port() const { return port_; }

private:
    ServerProcess process_;
    int port_ = 0;
};

/* tests/support/fetch_ftp_server.py serving `dir` to one user; with `cut`
 * ("30,70") retrievals end early at those percentages, one each. Every
 * retrieval is recorded in `log` (file name and start offset). */
class FtpServer {
public:
    bool start(const std::string &dir, const std::string &log, const std::string &user,
               const std::string &password, const std::string &cut = std::string());
    std::string url(const std::string &path) const;

private:
    ServerProcess process_;
    int port_ = 0;
};

/* in.tftpd of tftpd-hpa in the foreground on a free loopback port. */
class TftpdHpa {
public:
    bool start(const std::string &dir);
    std::string url(const std::string &path) const;

private:
    ServerProcess process_;
    int port_ = 0;
};

/* tests/support/fetch_tftp_server.py: an old TFTP server that refuses every
 * request with options and serves the plain ones, on port 69. */
class OldTftpServer {
public:
    enum class Start { Ok, PortUnavailable, Failed };
    Start start(const std::string &dir, const std::string &log);
    std::string error() const { return error_; }

private:
    ServerProcess process_;
    std::string error_;
};

/* A TCP port on 127.0.0.1 that takes connections and never answers: the
 * kernel completes the handshake, nobody accepts or sends. With
 * `full_backlog`, its accept queue is filled first, so that a further
 * connection is never even established. */
class SilentTcpListener {
public:
    explicit SilentTcpListener(bool full_backlog = false);
    ~SilentTcpListener();
    SilentTcpListener(const SilentTcpListener &) = delete;
    SilentTcpListener &operator=(const SilentTcpListener &) = delete;

    int port() const { return port_; }
    /* True once somebody connected (beyond the fillers). */
    bool connected();

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

/* A UDP port on 127.0.0.1 with a socket bound that never reads or sends. */
class SilentUdpPort {
public:
    SilentUdpPort();
    ~SilentUdpPort();
    SilentUdpPort(const SilentUdpPort &) = delete;
    SilentUdpPort &operator=(const SilentUdpPort &) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

/*
 * Runs `body` in a forked child that lives in a private mount namespace
 * (every mount point made private first, so nothing it mounts is seen
 * outside). GoogleTest checks inside `body` work as usual; their messages
 * appear in the output and make the result Failed.
 */
enum class NamespaceRun { Passed, Failed, Unavailable };
NamespaceRun run_in_mount_namespace(const std::function<void()> &body, std::string *why);

/*
 * The same in a private network namespace with its own loopback interface
 * up: servers started inside take well-known ports (TFTP's 69) without
 * meeting the machine's own services, and end with the child. Without the
 * privilege for it, a user namespace that maps the caller to root is tried.
 */
NamespaceRun run_in_network_namespace(const std::function<void()> &body, std::string *why);

/* True when `path` is a mount point in this process's namespace. */
bool is_mount_point(const std::string &path);

} // namespace test
} // namespace zokfw

#endif
