/* The catalog walk: Catalog.xml read with the streaming reader into package
 * records. */
#include "common.h"

#include "formats/catalog.h"

using namespace zokfw::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        if (!std::getenv("ZOKFW_FUZZ_VERBOSE"))
            std::freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)quiet;
    const std::string file = path("/work/Catalog.xml");
    write_file(file, data, size);
    uint32_t count = 0;
    PackageComponent **comps = nullptr;
    // Whatever the result, what the outputs hold belongs to the caller.
    (void)parseCatalogXML(file.c_str(), &count, &comps);
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (comps[i] != nullptr)
                for (const char *s : {ZOKFW_REC_STR(comps[i], rev), ZOKFW_REC_STR(comps[i], comp),
                                      ZOKFW_REC_STR(comps[i], name), ZOKFW_REC_STR(comps[i], fqdd)})
                    if (s != nullptr)
                        (void)std::strlen(s);
            std::free(comps[i]);
        }
    }
    std::free(comps);
    return 0;
}
