/* metadata.txt of a chassis package, read against a fixed inventory of
 * chassis components. */
#include "common.h"

#include "formats/chassis.h"
#include "platform/fru.h"

#include <dlfcn.h>

using namespace zokfw::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The parser loads and unloads the FRU client for every package; its
    // coverage counters must stay mapped for libFuzzer, so it is pinned.
    static void *pinned = ::dlopen(FRU_RPC_LIBRARY, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    (void)pinned;
    install_fake_inventory();
    const std::string file = path("/work/metadata.txt");
    write_file(file, data, size);
    char *version = nullptr;
    uint32_t count = 0;
    PackageComponent **comps = nullptr;
    // Whatever the result, what the outputs hold belongs to the caller.
    (void)parseMetadataTXT(file.c_str(), &version, &count, &comps);
    consume_records(count, comps);
    std::free(version);
    return 0;
}
