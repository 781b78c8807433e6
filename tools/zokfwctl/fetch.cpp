// Fetching and recognising a package while interrupts are watched.
#include "fetch.h"

#include "credentials.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace zokfwctl {

namespace {

/*
 * Removes the files below /fwupd whose names begin with "zok_" that this
 * process holds open: the library names its temporary package copies so
 * (get_tmp_file_name), and only the copy of this process's own fetch can be
 * open here. The fetch goes on writing to a file without a name, which goes
 * with the process.
 */
void remove_own_temporary_copies()
{
    char dir[PATH_MAX];
    if (::realpath(system_path("/fwupd").c_str(), dir) == nullptr)
        return;
    const std::string prefix = std::string(dir) + "/zok_";
    std::unique_ptr<DIR, int (*)(DIR *)> fds(::opendir("/proc/self/fd"), &::closedir);
    if (!fds)
        return;
    while (struct dirent *e = ::readdir(fds.get())) {
        if (e->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string path(target, static_cast<size_t>(n));
        if (path.compare(0, prefix.size(), prefix) == 0 &&
            path.find('/', prefix.size()) == std::string::npos)
            ::unlink(path.c_str());
    }
}

bool waits_for_end(const std::string &url)
{
    return url.compare(0, 7, "file://") == 0 || url.compare(0, 7, "cifs://") == 0;
}

} // namespace

int interrupted_fetch(const Context &ctx, const std::string &url)
{
    return fail(ctx, kExitInterrupted,
                "interrupted while fetching " + shown_url(url) + "; nothing was kept");
}

void run_watched(const Context &ctx, const std::string &url, Interrupts &interrupts,
                 bool &interrupted, const std::function<void()> &work)
{
    interrupted = false;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // Interrupts are this thread's to take, not the fetch's.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        work();
        done.store(true);
    });
    bool noted = false;
    while (!done.load()) {
        if (interrupts.pending() != 0 && !noted) {
            if (!waits_for_end(url)) {
                remove_own_temporary_copies();
                interrupted_fetch(ctx, url);
                std::fflush(nullptr);
                // The fetch thread is inside the library: nothing may run
                // the process's exit handlers under it.
                ::_exit(kExitInterrupted);
            }
            noted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
    interrupted = interrupts.pending() != 0;
}

PackageInfo fetch_package(const Context &ctx, const std::string &url, const Credentials &cred,
                          bool keepLocal, Interrupts &interrupts, bool &interrupted)
{
    PackageInfo info;
    run_watched(ctx, url, interrupts, interrupted,
                [&] { info = query_package(url, cred, keepLocal); });
    if (interrupted && info.rc == 0 && !info.localUrl.empty() && info.localUrl != url)
        ::unlink(info.localUrl.c_str() + 7);
    return info;
}

} // namespace zokfwctl
