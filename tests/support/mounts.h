/* File systems made full or read-only for a test, inside a private mount
 * namespace (run_in_mount_namespace): the library's failures on a machine
 * whose disk is full or mounted read-only. GoogleTest assertions report a
 * mount that could not be made. */
#ifndef ZOKFW_TESTS_MOUNTS_H
#define ZOKFW_TESTS_MOUNTS_H

#include <string>

namespace zokfw {
namespace test {

/* A fresh small file system at `dir`, filled up to its last block. */
void mount_full(const std::string &dir);
/* `dir` bound onto itself read-only. */
void mount_read_only(const std::string &dir);

} // namespace test
} // namespace zokfw

#endif
