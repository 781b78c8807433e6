/* The raw ROM-image formats, one fuzz target each (FUZZ_ROM = kolv_rom,
 * encl_rom or hdd_rom): recognition, then the whole parser road as the
 * dispatch would drive it. */
#include "common.h"

#include "formats/encl_rom.h"
#include "formats/hdd_rom.h"
#include "formats/kolv_rom.h"

using namespace zokfw::fuzz;

#define ZOKFW_CAT2(a, b) a##b
#define ZOKFW_CAT(a, b) ZOKFW_CAT2(a, b)
#define ROM_OP(op) ZOKFW_CAT(FUZZ_ROM, op)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string file = path("/work/image.rom");
    write_file(file, data, size);
    (void)ROM_OP(_is_valid)(file.c_str());
    void *handle = ROM_OP(_parse)(file.c_str());
    if (handle == nullptr)
        return 0;
    uint32_t count = 0;
    char **paths = nullptr;
    if (ROM_OP(_get_payload_dir)(handle, &count, &paths) == 0) {
        for (uint32_t i = 0; i < count; ++i)
            std::free(paths[i]);
    }
    std::free(paths);
    char *version = nullptr;
    PackageComponent **comps = nullptr;
    count = 0;
    if (ROM_OP(_get_package_data)(handle, &version, &count, &comps) == 0)
        consume_records(count, comps);
    else
        std::free(comps);
    std::free(version);
    ROM_OP(_cleanup)(handle);
    return 0;
}
