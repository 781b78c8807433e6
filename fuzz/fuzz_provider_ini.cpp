/* The provider configuration file: /etc/zokfwup.ini as init() reads it.
 * The paths it names are relative to a directory holding fake providers
 * (./p.so and ./q.so accept, ./refuse.so refuses initialisation,
 * ./noupdate.so has no entry point), so loading does real work without
 * touching the system's libraries. */
#include "common.h"

#include <dlfcn.h>

using namespace zokfw::fuzz;

namespace {

void setup()
{
    const std::string dir = path("/providers");
    const struct {
        const char *name;
        const char *target;
    } links[] = {{"p.so", "libfuzz_provider.so"},
                 {"q.so", "libfuzz_provider2.so"},
                 {"refuse.so", "libfuzz_provider_refuse.so"},
                 {"noupdate.so", "libfuzz_provider_noupdate.so"}};
    for (const auto &l : links) {
        const std::string from = std::string(ZOKFW_FUZZ_DIR) + "/" + l.target;
        ::symlink(from.c_str(), (dir + "/" + l.name).c_str());
    }
    if (::chdir(dir.c_str()) != 0)
        std::abort();
}

/* Nothing is ever torn down in the library; the fuzzer must, or every run
 * would pile up list nodes and library references. */
void release_list()
{
    for (UpdateProvider *p = libs; p != nullptr;) {
        UpdateProvider *next = p->next;
        if (p->update == nullptr || p->handle == nullptr)
            std::abort();
        ::dlclose(p->handle);
        std::free(p);
        p = next;
    }
    libs = nullptr;
    gIsInited = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    write_file(path("/etc/zokfwup.ini"), data, size);
    const int rc = init();
    if (rc != 0 && rc != -1)
        std::abort();
    if (rc == -1 && libs != nullptr)
        std::abort(); // a refused file must not leave providers behind
    release_list();
    return 0;
}
