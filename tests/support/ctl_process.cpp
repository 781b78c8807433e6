// zokfwctl run as a child process by the tests.
#include "support/ctl_process.h"

#include "support/testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zokfw {
namespace test {

namespace {

// The path is absolute under the build directory, which execve needs because it does no PATH
// search.
std::string ctl_path()
{
    return build_dir() + "/zokfwctl";
}

// Copies this process's environment into a map, removes the dropped names and then sets the extra
// entries, so an extra entry wins even over a dropped name. Entries without '=' are skipped, and
// the result comes out sorted by name.
std::vector<std::string> environment(const std::map<std::string, std::string> &extra,
                                     const std::vector<std::string> &drop)
{
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const std::string &d : drop)
        env.erase(d);
    for (const auto &kv : extra)
        env[kv.first] = kv.second;
    std::vector<std::string> out;
    for (const auto &kv : env)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

// The pointers point into v's strings, so v must outlive the result and must not be resized; the
// trailing null ends the array as execve requires.
std::vector<char *> c_array(std::vector<std::string> &v)
{
    std::vector<char *> a;
    for (std::string &s : v)
        a.push_back(&s[0]);
    a.push_back(nullptr);
    return a;
}

// Gives an exit code, 128 plus the signal for a killed child (SIGKILL, 9, gives 137), and -1
// otherwise.
int exit_code(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

} // namespace

CtlProcess::CtlProcess(std::vector<std::string> args, const std::map<std::string, std::string> &env,
                       const std::vector<std::string> &dropEnv)
{
    args.insert(args.begin(), ctl_path());
    std::vector<std::string> envv = environment(env, dropEnv);
    // Both arrays are built before fork, so the child allocates nothing between fork and execve.
    std::vector<char *> argv = c_array(args);
    std::vector<char *> envp = c_array(envv);
    int o[2], e[2];
    // O_CLOEXEC keeps the original pipe ends out of zokfwctl; the copies dup2 makes on 1 and 2 do
    // not carry the flag and stay open.
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid(); // no controlling terminal: nothing to prompt on
        // Standard input is /dev/null, so any read by the tool gets end of file at once.
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    // The parent closed its write ends above, so end of file on out_ and err_ arrives once the
    // child's side is closed.
    out_ = o[0];
    err_ = e[0];
}

// Kills and reaps a child that finish() never reaped, so no zokfwctl outlives the object.
CtlProcess::~CtlProcess()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0)
        ::close(out_);
    if (err_ >= 0)
        ::close(err_);
}

// Drains both pipes in one loop so that neither fills up while the other is read. A pipe counts as
// closed when read returns 0 or an error, and the child is killed only if a pipe is still open at
// the deadline.
CtlResult CtlProcess::finish(std::chrono::seconds deadline)
{
    CtlResult r;
    auto until = std::chrono::steady_clock::now() + deadline;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        // The 200 ms timeout lets the loop recheck the deadline even while the child writes
        // nothing.
        int n = ::poll(fds, 2, 200);
        if (n <= 0)
            continue;
        char buf[4096];
        // POLLHUP is tested too, because a closed pipe may report only hangup; the read then
        // returns 0 and marks the pipe closed.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
            ssize_t k = ::read(out_, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, static_cast<size_t>(k));
            else
                outOpen = false;
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            ssize_t k = ::read(err_, buf, sizeof buf);
            if (k > 0)
                r.err.append(buf, static_cast<size_t>(k));
            else
                errOpen = false;
        }
    }
    int st = 0;
    if (outOpen || errOpen)
        ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    // Marks the child as reaped so the destructor neither kills nor waits on the pid again.
    reaped_ = true;
    r.status = exit_code(st);
    return r;
}

// Uses the default dropEnv, so ZOKFW_PASSWORD and TERM are removed.
CtlResult ctl(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    CtlProcess p(args, env);
    return p.finish();
}

/* zokfwctl on a pseudo-terminal; `answer` is typed when the prompt shows. */
CtlResult ctl_tty(const std::vector<std::string> &args, const std::string &answer)
{
    std::vector<std::string> a = args;
    a.insert(a.begin(), ctl_path());
    std::vector<std::string> envv =
        environment({{"TERM", "xterm"}}, {"ZOKFW_PASSWORD"});
    std::vector<char *> argv = c_array(a);
    std::vector<char *> envp = c_array(envv);
    struct winsize ws = {};
    ws.ws_row = 40;
    ws.ws_col = 160;
    int master = -1;
    // forkpty gives the child the pseudo-terminal as its controlling terminal and standard
    // streams; master is the parent's end.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    CtlResult r;
    // If forkpty fails, the result has status -1 and no output.
    if (pid < 0)
        return r;
    // An empty answer counts as already given, so nothing is ever typed.
    bool answered = answer.empty();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pollfd fd = {master, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        char buf[4096];
        ssize_t k = ::read(master, buf, sizeof buf);
        if (k <= 0)
            break; // EIO once the child side is closed
        r.out.append(buf, static_cast<size_t>(k));
        // The prompt is searched in all output so far, so a prompt split across two reads is still
        // found; the answer is written once, with a newline.
        if (!answered && r.out.find("Password for") != std::string::npos) {
            std::string line = answer + "\n";
            (void)!::write(master, line.data(), line.size());
            answered = true;
        }
    }
    int st = 0;
    // If the child has not exited yet, it gets up to 5 s more before it is killed and reaped.
    if (::waitpid(pid, &st, WNOHANG) == 0 &&
        !wait_for([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    ::close(master);
    r.status = exit_code(st);
    return r;
}

std::string slurp_proc(pid_t pid, const char *what)
{
    // /proc separates cmdline arguments and environ entries with NUL; replacing NUL with spaces
    // lets them be searched as one string.
    std::string s = read_file("/proc/" + std::to_string(pid) + "/" + what);
    for (char &c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

bool terminal_safe(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4; a
        // stray continuation byte or a lead of 0xf8 or above gives 0.
        size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
        // Also rejects a sequence cut off at the end, and leads 0xc0 and 0xc1, which can only
        // encode ASCII in overlong form.
        if (n == 0 || i + n > text.size() || (b >= 0xc0 && b < 0xc2))
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
        // Tab and carriage return are rejected as well; newline is the only C0 character that
        // passes.
        if (n == 1 && ((b < 0x20 && b != '\n') || b == 0x7f))
            return false;
        // U+0080 to U+009F are encoded as c2 80 to c2 9f.
        if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return false; // C1 controls
        i += n;
    }
    return true;
}

nlohmann::json parse_json(const std::string &text)
{
    try {
        // With default arguments, parse throws on trailing content after the document and on
        // invalid UTF-8.
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &e) {
        // ADD_FAILURE records the failure without aborting the test, so callers get null back
        // instead of an exception.
        ADD_FAILURE() << "not one JSON document (" << e.what() << "):\n" << text;
        return nlohmann::json();
    }
}

} // namespace test
} // namespace zokfw
