/* The signature check of ZOK packages: VerifySignature as the parser table
 * calls it through zok_is_valid, with one trusted key in place. */
#include "common.h"

#include "formats/zok.h"
#include "platform/signature.h"

using namespace zokfw::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool keyed = [] {
        const std::string key = std::string(ZOKFW_FUZZ_SOURCE_DIR) + "/keys/trusted.pem";
        FILE *in = std::fopen(key.c_str(), "rb");
        if (in == nullptr)
            std::abort();
        char pem[4096];
        const size_t n = std::fread(pem, 1, sizeof pem, in);
        std::fclose(in);
        write_file(path("/etc/zokfw/keys/trusted.pem"), reinterpret_cast<uint8_t *>(pem), n);
        return true;
    }();
    (void)keyed;
    const std::string file = path("/work/signed.zip");
    write_file(file, data, size);
    const int v = VerifySignature(file.c_str());
    if (zok_is_valid(file.c_str()) != (v == 0 ? 1 : 0))
        std::abort();
    return 0;
}
