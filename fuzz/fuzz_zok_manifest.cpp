/* The manifest of a ZOK package (package.xml), read against a fixed
 * inventory. */
#include "common.h"

#include "formats/zok.h"

using namespace zokfw::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    install_fake_inventory();
    const std::string file = path("/work/package.xml");
    write_file(file, data, size);
    char *version = nullptr;
    uint32_t count = 0;
    PackageComponent **comps = nullptr;
    // Whatever the result, what the outputs hold belongs to the caller.
    (void)parsePackageXML(file.c_str(), &version, &count, &comps);
    consume_records(count, comps);
    std::free(version);
    return 0;
}
