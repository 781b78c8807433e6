/* Small file and content helpers several test programs share. */
#ifndef ZOKFW_TESTS_SUPPORT_FILES_H
#define ZOKFW_TESTS_SUPPORT_FILES_H

#include <cstddef>
#include <string>
#include <vector>

namespace zokfw {
namespace test {

/* The names in a directory, "." and ".." left out; empty when it does not
 * open. In readdir order. */
std::vector<std::string> dir_entries(const std::string &dir);

/* n pseudo-random bytes, the same for the same seed on every run. */
std::string random_bytes(size_t n, unsigned seed);

} // namespace test
} // namespace zokfw

#endif
