/*
 * Starts local test servers as child processes and runs test bodies inside private namespaces.
 * ServerProcess forks, execs and reaps one command. The HTTP and FTP wrappers start Python scripts
 * that write their bound port to a file. TftpdHpa picks a UDP port in advance and waits until
 * /proc/net/udp lists it, while OldTftpServer needs port 69 and waits for a ready file.
 * run_isolated forks a child that enters a mount or network namespace, runs the body and reports
 * the outcome through its exit status. The silent TCP and UDP ports give clients endpoints that
 * never answer.
 */
#include "support/fetch_servers.h"

#include "support/testenv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zokfw {
namespace test {

namespace {

// Binds port 0 on loopback so the kernel picks a free port, reads the port back and closes the
// socket. The caller binds the port later, so another process may take it in between. Returns -1
// on failure.
int free_port(int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Server scripts are found under the source tree, not the build directory.
std::string script(const char *name)
{
    return source_dir() + "/tests/support/" + name;
}

/* Undoes the octal escapes of /proc/self/mountinfo (\040 for a space). */
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash and three octal digits become one byte: \040 gives 32, a space; the loop
        // then skips the three digits.
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

// Stopping in the destructor ends each server together with the object that owns it.
ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Pending output is flushed before fork so it is written once, by this process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        // A test that dies must not leave its server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Reset on every start, so a status from an earlier run is never reported for this one.
    exit_status_ = -1;
    return true;
}

// Polls without blocking. When the child has ended, it is reaped, its exit code is recorded (-1
// when a signal ended it) and pid_ is cleared, so later calls return false at once. A waitpid
// error also clears pid_ and keeps the old status.
bool ServerProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    if (r == pid_)
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

// Sends SIGTERM, then blocks until the child exits, retrying the wait after EINTR.
void ServerProcess::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string python()
{
    // Prefers the system interpreter when it is executable; otherwise "python3" is left for execvp
    // to find on PATH.
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

int free_udp_port()
{
    return free_port(SOCK_DGRAM);
}

int free_tcp_port()
{
    return free_port(SOCK_STREAM);
}

// Reads only the IPv4 table. The local address is hex IP:port, for example 0100007F:1F90 is port
// 8080, and the port after the colon is parsed in base 16.
bool udp_port_bound(int port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const size_t colon = local.find(':');
        if (colon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

namespace {

/* Starts a server script that binds a free port and writes its number to
 * `port_file` once it listens. */
bool start_reading_port(ServerProcess &process, const std::vector<std::string> &argv,
                        const std::string &port_file, int &port)
{
    // Waits until the script writes the port file or exits. The file is checked again afterwards
    // because an exit also ends the wait.
    if (!process.start(argv))
        return false;
    if (!wait_for([&] { return exists(port_file) || !process.running(); }))
        return false;
    if (!exists(port_file))
        return false;
    // The file holds the port in decimal; std::stoi throws on text that does not start with a
    // number.
    port = std::stoi(read_file(port_file));
    return true;
}

} // namespace

bool HttpServer::start(const std::string &dir, const std::string &log, const char *user,
                       const char *password)
{
    // The port file is named after the log, so "/x/http.log" gives "/x/http.log.port".
    const std::string port_file = log + ".port";
    std::vector<std::string> argv = {python(), script("fetch_http_server.py"), "--dir", dir,
                                     "--port-file", port_file, "--log", log};
    // A password is only passed together with a user.
    if (user != nullptr) {
        argv.insert(argv.end(), {"--user", user});
        if (password != nullptr)
            argv.insert(argv.end(), {"--password", password});
    }
    return start_reading_port(process_, argv, port_file, port_);
}

std::string HttpServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool FtpServer::start(const std::string &dir, const std::string &log, const std::string &user,
                      const std::string &password, const std::string &cut)
{
    const std::string port_file = log + ".port";
    std::vector<std::string> argv = {python(),     script("fetch_ftp_server.py"),
                                     "--dir",      dir,
                                     "--port-file", port_file,
                                     "--log",      log,
                                     "--user",     user,
                                     "--password", password};
    if (!cut.empty())
        argv.insert(argv.end(), {"--cut", cut});
    return start_reading_port(process_, argv, port_file, port_);
}

std::string FtpServer::url(const std::string &path) const
{
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

bool TftpdHpa::start(const std::string &dir)
{
    // The port is chosen beforehand because in.tftpd receives its address on the command line, and
    // udp_port_bound then serves as the readiness check.
    port_ = free_udp_port();
    if (port_ <= 0)
        return false;
    if (!process_.start({"/usr/sbin/in.tftpd", "-L", "-u", "root", "-a",
                         "127.0.0.1:" + std::to_string(port_), "-s", dir}))
        return false;
    // Succeeds only if the port shows as bound and the server is still running after the wait.
    return wait_for([&] { return udp_port_bound(port_) || !process_.running(); }) &&
           process_.running();
}

std::string TftpdHpa::url(const std::string &path) const
{
    return "tftp://127.0.0.1:" + std::to_string(port_) + path;
}

OldTftpServer::Start OldTftpServer::start(const std::string &dir, const std::string &log)
{
    const std::string ready = log + ".ready";
    if (!process_.start({python(), script("fetch_tftp_server.py"), "--dir", dir, "--port", "69",
                         "--log", log, "--ready-file", ready, "--bind-timeout", "60"})) {
        error_ = "cannot start the TFTP server script";
        return Start::Failed;
    }
    // The 90 s wait is longer than the script's 60 s bind timeout, so by then the script has
    // either written the ready file or exited.
    wait_for([&] { return exists(ready) || !process_.running(); }, std::chrono::seconds(90));
    if (exists(ready))
        return Start::Ok;
    // Exit status 2 from the script means port 69 could not be bound. Any other outcome stops the
    // process and reports Failed.
    if (!process_.running() && process_.exit_status() == 2) {
        error_ = "UDP port 69 on 127.0.0.1 cannot be bound here (the tftp client takes no port "
                 "beside the host, so the old-server fall-back needs port 69)";
        return Start::PortUnavailable;
    }
    process_.stop();
    error_ = "the TFTP server script did not come up";
    return Start::Failed;
}

namespace {

/* Writes `text` to a file of /proc/self; false on failure. */
bool write_proc(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One write; a short write counts as failure.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

/* Private network namespace: as root directly, otherwise inside a user
 * namespace that maps the caller to root (as `unshare -rn` does). */
bool enter_network_namespace()
{
    // This succeeds for root; other callers fall back to a user namespace as well.
    if (::unshare(CLONE_NEWNET) == 0)
        return true;
    // The ids are read before unshare, because inside the new user namespace they show as the
    // overflow id until the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // An unprivileged process can only write gid_map after setgroups is denied. A failure here is
    // not checked and shows up at the gid_map write.
    write_proc("/proc/self/setgroups", "deny");
    // Maps one id: for uid 1000 the map is "0 1000 1", so the caller is root inside and itself
    // outside.
    return write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// A new network namespace starts with lo down, so the flags are read, IFF_UP is added and the
// flags are written back.
bool loopback_up()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

enum class Isolation { Mount, Network };

// Runs body in a forked child. The pipe carries text only when namespace setup fails. The parent
// returns Unavailable for exit 77 with a reason, Passed for exit 0, and Failed otherwise. Failures
// the body records inside the child reach the parent only as exit status 1.
NamespaceRun run_isolated(Isolation kind, const std::function<void()> &body, std::string *why)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (why != nullptr)
            *why = "pipe failed";
        return NamespaceRun::Unavailable;
    }
    // The child flushes stdio on its way out, so output still pending here would otherwise be
    // printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (why != nullptr)
            *why = "fork failed";
        return NamespaceRun::Unavailable;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // A setup failure writes "what: error text" to the pipe and exits with 77.
        auto unavailable = [&](const char *what) {
            const std::string text = std::string(what) + ": " + std::strerror(errno);
            (void)!::write(fds[1], text.data(), text.size());
            ::_exit(77);
        };
        if (kind == Isolation::Mount) {
            if (::unshare(CLONE_NEWNS) != 0)
                unavailable("unshare(CLONE_NEWNS)");
            // Nothing mounted below may propagate back to the machine.
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                unavailable("making / private");
        } else {
            if (!enter_network_namespace())
                unavailable("unshare(CLONE_NEWNET)");
            if (!loopback_up())
                unavailable("bringing lo up");
        }
        // An exception from body becomes a recorded failure, so the child still flushes and exits
        // with status 1 through _exit.
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        // _exit skips stdio flushing, so output is flushed here explicitly.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ::close(fds[1]);
    std::string reason;
    char buf[256];
    ssize_t n;
    // End of file arrives once every holder of the write end has exited or exec'd, because
    // O_CLOEXEC closes it on exec.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        reason.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A reason is required along with 77, so a body that itself exits with 77 counts as Failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77 && !reason.empty()) {
        if (why != nullptr)
            *why = reason;
        return NamespaceRun::Unavailable;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? NamespaceRun::Passed
                                                         : NamespaceRun::Failed;
}

} // namespace

NamespaceRun run_in_mount_namespace(const std::function<void()> &body, std::string *why)
{
    return run_isolated(Isolation::Mount, body, why);
}

NamespaceRun run_in_network_namespace(const std::function<void()> &body, std::string *why)
{
    return run_isolated(Isolation::Network, body, why);
}

// Listens on a loopback port with a backlog of 0 and never accepts on its own. With full_backlog
// the queue is filled first, so a later client's handshake gets no answer. After a setup failure
// port_ is left unset.
SilentTcpListener::SilentTcpListener(bool full_backlog)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    if (!full_backlog)
        return;
    // A backlog of 0 still queues a connection or two; a few more than that
    // and the kernel drops further handshakes.
    for (int i = 0; i < 4; ++i) {
        // The sockets are non-blocking so each connect returns at once instead of waiting for its
        // handshake; every filler stays open to hold its queue slot.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c < 0)
            break;
        (void)::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers_.push_back(c);
    }
    // Let the fillers' handshakes settle before the real client comes.
    ::usleep(200 * 1000);
}

SilentTcpListener::~SilentTcpListener()
{
    for (int c : fillers_)
        ::close(c);
    if (fd_ >= 0)
        ::close(fd_);
}

// Returns false whenever fillers exist, since they would be accepted first. The socket is made
// non-blocking for a single accept to see whether a client is queued right now, then its flags are
// restored; an accepted connection is closed.
bool SilentTcpListener::connected()
{
    if (fd_ < 0 || !fillers_.empty())
        return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const int c = ::accept(fd_, nullptr, nullptr);
    ::fcntl(fd_, F_SETFL, flags);
    if (c < 0)
        return false;
    ::close(c);
    return true;
}

// A UDP port that is bound but never read, so datagrams sent to it are never answered.
SilentUdpPort::SilentUdpPort()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

SilentUdpPort::~SilentUdpPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Mountinfo fields start with id, parent id, major:minor and root; the fifth, the mount point, is
// unescaped and compared byte for byte, so "/mnt/" does not match "/mnt".
bool is_mount_point(const std::string &path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mount_point;
        fields >> id >> parent >> devno >> root >> mount_point;
        if (unescape(mount_point) == path)
            return true;
    }
    return false;
}

} // namespace test
} // namespace zokfw
