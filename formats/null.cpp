/*
 * Implements the null format: the handle is a heap copy of the file's path, and that path is its
 * own single payload. Parse allocates the handle, get_payload_dir copies it into a one-element
 * list, and cleanup frees it.
 */
#include "formats/null.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {

int null_is_valid(const char *path)
{
    struct stat st;
    if (path == nullptr)
        return 0;
    // Any path that stat accepts is claimed, directories included.
    return ::stat(path, &st) == 0 ? 1 : 0;
}

void *null_parse(const char *path)
{
    if (path == nullptr)
        return nullptr;
    return ::strdup(path);
}

int null_get_payload_dir(void *handle, uint32_t *count, char ***paths)
{
    if (handle == nullptr || count == nullptr || paths == nullptr)
        return -1;
    *count = 1;
    char **list = static_cast<char **>(std::calloc(1, sizeof(char *)));
    *paths = list;
    // The count has already been set to 1 here, so callers must check the result rather than the
    // count.
    if (list == nullptr)
        return -ENOENT;
    list[0] = ::strdup(static_cast<const char *>(handle));
    if (list[0] == nullptr) {
        // A caller that drops the list on failure must not leak the array.
        std::free(list);
        *paths = nullptr;
        return -ENOENT;
    }
    return 0;
}

int null_get_package_data(void *, char **, uint32_t *, PackageComponent ***)
{
    return -ESRCH;
}

int null_cleanup(void *handle)
{
    if (handle == nullptr)
        return -1;
    std::free(handle);
    return 0;
}

} // extern "C"
