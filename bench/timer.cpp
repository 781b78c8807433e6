/*
 * bench-timer: times whole processes side by side.
 *
 *   bench-timer [--runs N] [--warmup W] [--log FILE] [--between CMD]
 *               --cmd CMD [--cmd CMD ...]
 *
 * Each CMD is run by /bin/sh -c. After W warm-up rounds, N rounds follow;
 * every round runs the commands once each, in the given order, so that a
 * drift of the machine's speed hits all of them alike. CMD's output goes to
 * FILE (default /dev/null). --between runs, untimed, before every run (for
 * instance "sync", so that one run's write-back is not charged to the next).
 *
 * Figures come from the kernel's accounting of the finished process
 * (wait4): wall time around fork/wait, user + system time, and ru_maxrss,
 * which for a shell counts the largest process it waited for, so a pipeline
 * reports its largest member. One line per command on standard output,
 * tab-separated:
 *   index median_wall min_wall max_wall median_cpu peak_rss_kib median_rss_kib
 *   failed_runs median_pair_ratio
 * where the pair ratio is this command's time over command 0's time in the
 * same round (1 for command 0).
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
    double wall = 0;
    double cpu = 0;
    long rss_kib = 0;
    int status = 0;
};

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double tv(const struct timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

Sample run(const std::string &cmd, const std::string &log)
{
    Sample s;
    const double start = now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    std::memset(&ru, 0, sizeof ru);
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            std::exit(1);
        }
    }
    s.wall = now() - start;
    s.cpu = tv(ru.ru_utime) + tv(ru.ru_stime);
    s.rss_kib = ru.ru_maxrss;
    s.status = status;
    return s;
}

template <typename T> T median(std::vector<T> v)
{
    if (v.empty())
        return T();
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void usage()
{
    std::fprintf(stderr, "usage: bench-timer [--runs N] [--warmup W] [--log FILE] [--between CMD] "
                         "--cmd CMD [--cmd CMD ...]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    int warmup = 1;
    std::string log = "/dev/null";
    std::string between;
    std::vector<std::string> cmds;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        if (a == "--runs")
            runs = std::atoi(argv[++i]);
        else if (a == "--warmup")
            warmup = std::atoi(argv[++i]);
        else if (a == "--log")
            log = argv[++i];
        else if (a == "--between")
            between = argv[++i];
        else if (a == "--cmd")
            cmds.push_back(argv[++i]);
        else
            usage();
    }
    if (cmds.empty() || runs < 1 || warmup < 0)
        usage();

    std::vector<std::vector<Sample>> samples(cmds.size());
    for (int round = 0; round < warmup + runs; ++round) {
        for (size_t c = 0; c < cmds.size(); ++c) {
            if (!between.empty())
                run(between, log);
            Sample s = run(cmds[c], log);
            if (round >= warmup)
                samples[c].push_back(s);
        }
    }

    for (size_t c = 0; c < cmds.size(); ++c) {
        std::vector<double> wall, cpu, ratio;
        std::vector<long> rss;
        long peak = 0;
        int failed = 0;
        for (size_t r = 0; r < samples[c].size(); ++r) {
            const Sample &s = samples[c][r];
            wall.push_back(s.wall);
            cpu.push_back(s.cpu);
            rss.push_back(s.rss_kib);
            peak = std::max(peak, s.rss_kib);
            if (!WIFEXITED(s.status) || WEXITSTATUS(s.status) != 0)
                ++failed;
            ratio.push_back(s.wall / samples[0][r].wall);
        }
        std::printf("%zu\t%.4f\t%.4f\t%.4f\t%.4f\t%ld\t%ld\t%d\t%.4f\n", c, median(wall),
                    *std::min_element(wall.begin(), wall.end()),
                    *std::max_element(wall.begin(), wall.end()), median(cpu), peak, median(rss), failed,
                    median(ratio));
    }
    return 0;
}
