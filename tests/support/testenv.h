/* Test support: an isolated root for the library's fixed paths, and small
 * file helpers. */
#ifndef ZOKFW_TESTS_TESTENV_H
#define ZOKFW_TESTS_TESTENV_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zokfw {
namespace test {

/* A fresh directory that ZOKFW_ROOT points at for the object's lifetime,
 * with the directories the library expects (tmp, fwupd, etc/zokfw,
 * var/log/zokfw, var/nand_share). Removed again on destruction. */
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &dir() const { return dir_; }
    /* Full path of a fixed path ("/tmp/zokfwup.log") below the root. */
    std::string path(const std::string &fixed) const { return dir_ + fixed; }

    /* Writes etc/zokfw/chassis.conf. */
    void set_chassis(const std::string &conf) const;
    /* The platform journal's lines (empty when none). */
    std::vector<std::string> platform_journal() const;
    /* The library's log text. */
    std::string log() const;

    /*
     * Installs a copy of the simulated provider as <root>/providers/<name>.so
     * with the given configuration (<name>.so.conf beside it) and returns the
     * library path. The copies are separate files, so one process can load
     * several, each with its own behaviour.
     */
    std::string add_provider(const std::string &name, const std::string &conf) const;
    /* Lines of a provider copy's journal. */
    std::vector<std::string> provider_journal(const std::string &name) const;
    /* Writes etc/zokfwup.ini naming the given provider libraries. */
    void write_ini(const std::vector<std::string> &libraries) const;

private:
    std::string dir_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool exists(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);
void remove_tree(const std::string &path);
std::string build_dir();
std::string source_dir();

/* Runs a shell command; returns its exit status (-1 when it did not exit). */
int run(const std::string &command);

/* Polls `cond` until it holds or the deadline passes. */
bool wait_for(const std::function<bool()> &cond,
              std::chrono::milliseconds deadline = std::chrono::seconds(30));

} // namespace test
} // namespace zokfw

#endif
