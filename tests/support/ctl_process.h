/* zokfwctl run as a child process by the tests: with standard output and
 * error on pipes, or on a pseudo-terminal; its JSON documents read back. */
#ifndef ZOKFW_TESTS_CTL_PROCESS_H
#define ZOKFW_TESTS_CTL_PROCESS_H

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zokfw {
namespace test {

struct CtlResult {
    int status = -1; // exit status, 128 + signal when killed
    std::string out;
    std::string err;
};

/* zokfwctl with standard output and error on pipes, no terminal at all
 * (its own session). `env` is added to this process's environment, the
 * names in `dropEnv` are taken out. */
class CtlProcess {
public:
    explicit CtlProcess(std::vector<std::string> args,
                        const std::map<std::string, std::string> &env = {},
                        const std::vector<std::string> &dropEnv = {"ZOKFW_PASSWORD", "TERM"});
    ~CtlProcess();
    CtlProcess(const CtlProcess &) = delete;
    CtlProcess &operator=(const CtlProcess &) = delete;
    pid_t pid() const { return pid_; }
    /* Reads both pipes to their end and reaps the process (killed when the
     * deadline passes first). */
    CtlResult finish(std::chrono::seconds deadline = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
};

/* Runs zokfwctl to its end. */
CtlResult ctl(const std::vector<std::string> &args,
              const std::map<std::string, std::string> &env = {});

/* zokfwctl on a pseudo-terminal (TERM=xterm, 160 columns); `answer` is
 * typed when the password prompt shows. Everything the terminal received
 * is in `out`. */
CtlResult ctl_tty(const std::vector<std::string> &args, const std::string &answer = std::string());

/* True when `text` is well-formed UTF-8 and holds no control character
 * but the line end (C0, DEL and C1 alike): nothing in it can drive a
 * terminal. */
bool terminal_safe(const std::string &text);

/* /proc/PID/cmdline or environ, NULs as spaces. */
std::string slurp_proc(pid_t pid, const char *what);

/* The one JSON document of `text`: a test failure (and null) unless the
 * whole text is exactly one valid JSON document in valid UTF-8. */
nlohmann::json parse_json(const std::string &text);

} // namespace test
} // namespace zokfw

#endif
