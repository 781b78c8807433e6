/*
 * The simulated chassis's state file, shared by the stand-ins: key=value
 * lines, '#' starts a comment, read afresh at every call so that a test or
 * the demo can change the chassis between two calls. A missing file means
 * every default.
 */
#ifndef ZOKFW_STANDINS_SIMCONF_H
#define ZOKFW_STANDINS_SIMCONF_H

#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace zokfw {
namespace sim {

using Conf = std::map<std::string, std::string>;

inline std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

inline Conf read_conf()
{
    Conf conf;
    std::string path = paths::resolve(paths::kChassisConf);
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!f)
        return conf;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f.get()) != -1) {
        std::string s(line);
        size_t hash = s.find('#');
        if (hash != std::string::npos)
            s.erase(hash);
        size_t eq = s.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(s.substr(0, eq));
        if (!key.empty())
            conf[key] = trim(s.substr(eq + 1));
    }
    std::free(line);
    return conf;
}

inline bool has(const Conf &c, const std::string &key)
{
    return c.find(key) != c.end();
}

/* Decimal or 0x-prefixed hexadecimal; `def` when absent or unreadable. */
inline long long number(const Conf &c, const std::string &key, long long def)
{
    auto it = c.find(key);
    if (it == c.end() || it->second.empty())
        return def;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 0);
    if (errno != 0 || end == it->second.c_str())
        return def;
    return v;
}

inline std::string text(const Conf &c, const std::string &key, const std::string &def = "")
{
    auto it = c.find(key);
    return it == c.end() ? def : it->second;
}

inline void make_parents(const std::string &path)
{
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        ::mkdir(path.substr(0, pos).c_str(), 0755);
}

/* One line "word argument" per call with an effect, so tests and the demo
 * can see what the library asked of the chassis. One write(2) per line keeps
 * lines of concurrent processes whole. */
inline void journal(const std::string &word, const std::string &arg)
{
    std::string path = paths::resolve(paths::kPlatformJournal);
    make_parents(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    std::string line = word + " " + arg + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

} // namespace sim
} // namespace zokfw

#endif
