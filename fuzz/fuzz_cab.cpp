/* The cabinet reader: cab_extract of the input into a scratch directory;
 * nothing may land outside it. The reader prints its diagnostics to the
 * standard streams, which are silenced. */
#include "common.h"

#include "formats/cab.h"

using namespace zokfw::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silence_stdout();
    const std::string cab = path("/work/input.cab");
    write_file(cab, data, size);
    Sandbox box;
    (void)cab_extract(cab.c_str(), box.dir().c_str());
    box.check_contained();
    return 0;
}
