/*
 * Controls the update state tests share across processes: the System V block keyed by ftok on the
 * root's key path, and the named update semaphores. UpdateIsolation deletes both when built and
 * when destroyed, and each semaphore helper opens and closes its own handle. Child and wait_child
 * fork and reap helpers, reporting the exit status or 128 plus the signal.
 */
#include "support/update_env.h"

#include "core/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <cstring>
#include <stdexcept>

namespace zokfw {
namespace test {

namespace {

std::vector<std::string> semaphore_names()
{
    return {paths::semaphore_name(paths::kSemaphoreName),
            paths::semaphore_name(paths::kSemaphoreFallback)};
}

sem_t *open_existing()
{
    sem_t *s = ::sem_open(paths::semaphore_name(paths::kSemaphoreName).c_str(), 0);
    return s == SEM_FAILED ? nullptr : s;
}

} // namespace

UpdateIsolation::UpdateIsolation()
{
    remove_all();
}

UpdateIsolation::~UpdateIsolation()
{
    remove_all();
}

void UpdateIsolation::remove_all() const
{
    // The key comes from the key file's identity and project id 100; without that file ftok fails
    // and no block is looked for.
    key_t key = ::ftok(paths::resolve(paths::kShmKeyPath).c_str(), 100);
    if (key != -1) {
        // Size 0 and no flags only look up an existing segment; IPC_RMID destroys it after the
        // last detach.
        int id = ::shmget(key, 0, 0);
        if (id != -1)
            ::shmctl(id, IPC_RMID, nullptr);
    }
    for (const std::string &n : semaphore_names())
        ::sem_unlink(n.c_str());
}

int semaphore_value()
{
    sem_t *s = open_existing();
    if (s == nullptr)
        return -1;
    int v = -1;
    ::sem_getvalue(s, &v);
    ::sem_close(s);
    return v;
}

bool semaphore_take()
{
    // Created with value 1 when missing, so a fresh semaphore is taken at once and a held one
    // blocks until posted.
    sem_t *s = ::sem_open(paths::semaphore_name(paths::kSemaphoreName).c_str(), O_CREAT, 0666, 1);
    if (s == SEM_FAILED)
        return false;
    int rc = ::sem_wait(s);
    ::sem_close(s);
    return rc == 0;
}

void semaphore_post()
{
    sem_t *s = open_existing();
    if (s == nullptr)
        return;
    ::sem_post(s);
    ::sem_close(s);
}

void make_chassis_package(const std::string &path, const std::string &metadata,
                          const Members &payloads)
{
    Members members{{"metadata.txt", metadata}};
    members.insert(members.end(), payloads.begin(), payloads.end());
    if (!make_zip(path, members))
        throw std::runtime_error("cannot zip " + path);
}

void make_zok_package(const TempRoot &root, const std::string &path, const std::string &version,
                      const std::vector<ManifestDevice> &devices, const Members &payloads)
{
    Members members{{"package.xml", zok_manifest(version, devices)}, {"payload/", ""}};
    for (const auto &p : payloads)
        members.emplace_back("payload/" + p.first, p.second);
    if (!make_zip(path, members))
        throw std::runtime_error("cannot zip " + path);
    // One key per root, trusted by that root's controller: a second key would
    // replace the trusted one and void the packages signed before.
    static std::map<std::string, std::unique_ptr<SigningKey>> keys;
    // Keys live for the whole process, one per root; the first package for a root makes one and
    // puts its public half in that root's keys directory.
    auto &key = keys[root.dir()];
    if (!key)
        key.reset(new SigningKey(root.dir(), root.path("/etc/zokfw/keys")));
    if (!key->sign(path))
        throw std::runtime_error("cannot sign " + path);
}

Child::Child(const std::function<int()> &body)
{
    pid_ = ::fork();
    // In the child the body's return value is the exit code and an escaping exception exits with
    // 99; _exit skips the parent's atexit handlers and static destructors.
    if (pid_ == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
            rc = 99;
        }
        ::_exit(rc);
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        int st;
        // A child still running is killed and reaped; one that already ended is reaped by this
        // WNOHANG call.
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
    }
}

bool Child::wait(int &status, std::chrono::milliseconds deadline)
{
    bool ok = wait_child(pid_, status, deadline);
    // pid_ is cleared only after a reap, so the destructor leaves a reaped pid alone.
    if (ok)
        pid_ = -1;
    return ok;
}

bool wait_child(pid_t pid, int &status, std::chrono::milliseconds deadline)
{
    if (pid <= 0)
        return false;
    int st = 0;
    bool done = wait_for(
        [&] {
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            return r == pid;
        },
        deadline);
    if (!done)
        return false;
    // exit(3) gives 3; death by SIGKILL gives 128 + 9 = 137.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

int count_temp_copies(const TempRoot &root)
{
    int n = 0;
    DIR *d = ::opendir(root.path("/fwupd").c_str());
    if (d == nullptr)
        return 0;
    while (struct dirent *e = ::readdir(d))
        if (std::strncmp(e->d_name, "zok_", 4) == 0)
            ++n;
    ::closedir(d);
    return n;
}

int count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    int n = 0;
    for (const std::string &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

pid_t child_pid_from_log(const TempRoot &root, const std::string &who)
{
    const std::string marker = who + ": Created child process ";
    pid_t pid = -1;
    for (const std::string &l : split_lines(root.log()))
        if (l.compare(0, marker.size(), marker) == 0)
            pid = static_cast<pid_t>(std::atoi(l.c_str() + marker.size()));
    return pid;
}

} // namespace test
} // namespace zokfw
