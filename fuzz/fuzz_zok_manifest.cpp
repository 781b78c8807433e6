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
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (comps[i] != nullptr)
                for (const char *s : {ZOKFW_REC_STR(comps[i], rev), ZOKFW_REC_STR(comps[i], comp),
                                      ZOKFW_REC_STR(comps[i], name)})
                    if (s != nullptr)
                        (void)std::strlen(s);
            std::free(comps[i]);
        }
    }
    std::free(comps);
    std::free(version);
    return 0;
}
