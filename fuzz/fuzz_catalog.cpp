/* The catalog walk: Catalog.xml read with the streaming reader into package
 * records. */
#include "common.h"

#include "formats/catalog.h"

using namespace zokfw::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silence_stdout();
    const std::string file = path("/work/Catalog.xml");
    write_file(file, data, size);
    uint32_t count = 0;
    PackageComponent **comps = nullptr;
    // Whatever the result, what the outputs hold belongs to the caller.
    (void)parseCatalogXML(file.c_str(), &count, &comps);
    consume_records(count, comps);
    return 0;
}
