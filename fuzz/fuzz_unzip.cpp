/* The zip engine: the listing that the free-space test reads back, and
 * unpacking into a scratch directory, once whole (chassis packages) and once
 * with the member patterns of ZOK packages. Nothing may land outside the
 * directory. */
#include "common.h"

#include "formats/chassis.h"
#include "formats/zok.h"
#include "platform/unzip.h"

using namespace zokfw::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string zip = path("/work/input.zip");
    write_file(zip, data, size);

    (void)fsHasEnoughFreeSpace(root().c_str(), zip.c_str());

    {
        Sandbox box;
        char *argv[] = {const_cast<char *>("unzip"), const_cast<char *>("-o"),
                        const_cast<char *>("-q"), const_cast<char *>(zip.c_str()),
                        const_cast<char *>("-d"), const_cast<char *>(box.dir().c_str()),
                        nullptr};
        (void)UzpMain(6, argv);
        box.check_contained();
    }
    {
        Sandbox box;
        char *argv[] = {const_cast<char *>("unzip"), const_cast<char *>("-o"),
                        const_cast<char *>("-q"), const_cast<char *>(zip.c_str()),
                        const_cast<char *>("-d"), const_cast<char *>(box.dir().c_str()),
                        const_cast<char *>("package.xml"), const_cast<char *>("payload*"),
                        nullptr};
        (void)UzpMain(8, argv);
        box.check_contained();
    }
    return 0;
}
