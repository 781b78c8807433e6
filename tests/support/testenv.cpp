/*
 * Provides the isolated root and the file, shell and polling helpers tests share. TempRoot makes a
 * unique directory under /tmp with the subdirectories the library expects and exports it as
 * ZOKFW_ROOT; its destructor unsets the variable and deletes the tree unless ZOKFW_KEEP_TEST_ROOT
 * is set. Its accessors map fixed paths below that root.
 */
#include "support/testenv.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zokfw {
namespace test {

namespace {

// Makes each ancestor in turn and ignores errors such as an existing directory: "/a/b" makes "/a",
// then "/a/b" once find returns npos.
void mkdirs(const std::string &path)
{
    for (size_t pos = 1;; ++pos) {
        pos = path.find('/', pos);
        ::mkdir(path.substr(0, pos).c_str(), 0755);
        if (pos == std::string::npos)
            break;
    }
}

} // namespace

TempRoot::TempRoot()
{
    char tmpl[] = "/tmp/zokfw-test-XXXXXX";
    char *d = ::mkdtemp(tmpl);
    if (d == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = d;
    for (const char *sub : {"/tmp", "/fwupd", "/etc/zokfw/keys", "/var/log/zokfw", "/var/nand_share",
                            "/providers"})
        mkdirs(dir_ + sub);
    ::setenv("ZOKFW_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    ::unsetenv("ZOKFW_ROOT");
    if (std::getenv("ZOKFW_KEEP_TEST_ROOT") == nullptr)
        remove_tree(dir_);
}

void TempRoot::set_chassis(const std::string &conf) const
{
    write_file(path("/etc/zokfw/chassis.conf"), conf);
}

std::vector<std::string> TempRoot::platform_journal() const
{
    return split_lines(read_file(path("/var/log/zokfw/platform.log")));
}

std::string TempRoot::log() const
{
    return read_file(path("/tmp/zokfwup.log"));
}

std::string TempRoot::add_provider(const std::string &name, const std::string &conf) const
{
    const std::string lib = dir_ + "/providers/" + name + ".so";
    // The provider library is copied once per name; a repeated call only rewrites the .conf beside
    // it.
    if (!exists(lib)) {
        std::ifstream in(build_dir() + "/libzokfw_simprov.so", std::ios::binary);
        std::ofstream out(lib, std::ios::binary);
        out << in.rdbuf();
    }
    write_file(lib + ".conf", conf);
    return lib;
}

std::vector<std::string> TempRoot::provider_journal(const std::string &name) const
{
    return split_lines(read_file(dir_ + "/providers/" + name + ".so.journal"));
}

void TempRoot::write_ini(const std::vector<std::string> &libraries) const
{
    std::string text = "[update_providers]\n";
    // Keys are numbered from zero in list order: two libraries give provider0= and provider1=.
    int n = 0;
    for (const auto &lib : libraries)
        text += "provider" + std::to_string(n++) + "=" + lib + "\n";
    write_file(path("/etc/zokfwup.ini"), text);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
    mkdirs(path.substr(0, path.rfind('/')));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat is used, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

void remove_tree(const std::string &path)
{
    ::nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string build_dir()
{
    return ZOKFW_BUILD_DIR;
}

std::string source_dir()
{
    return ZOKFW_SOURCE_DIR;
}

int run(const std::string &command)
{
    int status = std::system(command.c_str());
    // A failed system call or a command ended by a signal yields -1 rather than an exit code.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more check after the deadline, so a condition that came true during the last sleep still
    // counts.
    return cond();
}

} // namespace test
} // namespace zokfw
