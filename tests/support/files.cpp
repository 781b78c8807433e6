/*
 * Test helpers for directory listings and reproducible content; random_bytes seeds a Mersenne
 * Twister, so the same seed and length always give the same bytes.
 */
#include "support/files.h"

#include <dirent.h>

#include <cstring>
#include <random>

namespace zokfw {
namespace test {

std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // Only the low eight bits of each draw are kept, one draw per byte.
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

} // namespace test
} // namespace zokfw
