/* Runs a fuzz target's harness over files and directories of inputs without
 * libFuzzer: how the seed corpora run in the ordinary test suite (and under
 * the sanitizer builds). Every harness check aborts, failing the test. */
#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return ::remove(p);
}

void collect(const std::string &path, std::vector<std::string> &files)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR *d = ::opendir(path.c_str())) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(path + "/" + e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        collect(n, files);
}

} // namespace

int main(int argc, char **argv)
{
    char scratch[] = "/tmp/zokfw-replay-XXXXXX";
    if (::mkdtemp(scratch) == nullptr)
        return 2;
    ::setenv("ZOKFW_FUZZ_SCRATCH", scratch, 1);

    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // The harness may have changed into its root; leave before removing it.
    if (::chdir("/") != 0)
        return 2;
    ::nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    std::fprintf(stderr, "replayed %zu inputs\n", files.size());
    return files.empty() ? 1 : 0;
}
