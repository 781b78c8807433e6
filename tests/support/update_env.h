/* Test support for the update orchestration: isolation of the shared block
 * and the update semaphore, package builders, forked helper processes. */
#ifndef ZOKFW_TESTS_UPDATE_ENV_H
#define ZOKFW_TESTS_UPDATE_ENV_H

#include "support/packages.h"
#include "support/testenv.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zokfw {
namespace test {

/*
 * The shared block and the named semaphore outlive every process. This
 * owner removes the block of the current root and unlinks its semaphore when
 * it goes (declare it after the TempRoot, so that it goes first), and also
 * when it is made, in case a crashed earlier run left them.
 */
class UpdateIsolation {
public:
    UpdateIsolation();
    ~UpdateIsolation();
    UpdateIsolation(const UpdateIsolation &) = delete;
    UpdateIsolation &operator=(const UpdateIsolation &) = delete;

private:
    void remove_all() const;
};

/* A root with its own block and semaphore. */
struct UpdateRoot {
    TempRoot root;
    UpdateIsolation isolation;
};

/* The update semaphore's current value (-1 when it does not exist). */
int semaphore_value();
/* Takes / posts the update semaphore through a handle of its own. */
bool semaphore_take();
void semaphore_post();

/* A chassis package: metadata.txt and payload members. */
void make_chassis_package(const std::string &path, const std::string &metadata,
                          const Members &payloads);

/* A ZOK package signed with a key that `root` trusts: package.xml naming
 * the devices, and the payload files under payload/. */
void make_zok_package(const TempRoot &root, const std::string &path, const std::string &version,
                      const std::vector<ManifestDevice> &devices, const Members &payloads);

/* A forked helper process running `body`; its result is the exit status. */
class Child {
public:
    explicit Child(const std::function<int()> &body);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    /* Waits up to `deadline`; true with the exit status (or 128 + signal). */
    bool wait(int &status, std::chrono::milliseconds deadline = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
};

/* Waits for a child of this process (a back end the library forked, say) to
 * end; true with its exit status (or 128 + the signal that ended it). */
bool wait_child(pid_t pid, int &status, std::chrono::milliseconds deadline = std::chrono::seconds(60));

/* Files in the root's /fwupd whose names begin with "zok_". */
int count_temp_copies(const TempRoot &root);

/* Lines of `lines` that start with `prefix`. */
int count_prefix(const std::vector<std::string> &lines, const std::string &prefix);

/* The pid in the last "<who>: Created child process %u!" line of the log. */
pid_t child_pid_from_log(const TempRoot &root, const std::string &who);

} // namespace test
} // namespace zokfw

#endif
