/* The single-file pattern: the null parser and the ROM parsers that share its
 * parse, payload and cleanup operations. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/encl_rom.h"
#include "formats/hdd_rom.h"
#include "formats/kolv_rom.h"
#include "formats/null.h"
#include "support/testenv.h"

using zokfw::test::TempRoot;
using zokfw::test::write_file;

namespace {

// Pointers to the three operations the null and ROM parsers share, so every parser can be run
// through the same steps.
struct SingleFileOps {
    const char *name;
    void *(*parse)(const char *);
    int (*payload)(void *, uint32_t *, char ***);
    int (*cleanup)(void *);
};

// One row per parser; name only labels failures.
const SingleFileOps kOps[] = {
    {"null", null_parse, null_get_payload_dir, null_cleanup},
    {"kolv", kolv_rom_parse, kolv_rom_get_payload_dir, kolv_rom_cleanup},
    {"encl", encl_rom_parse, encl_rom_get_payload_dir, encl_rom_cleanup},
    {"hdd", hdd_rom_parse, hdd_rom_get_payload_dir, hdd_rom_cleanup},
};

TEST(SingleFileParsers, PayloadIsASeparateCopyOfThePath)
{
    TempRoot root;
    const std::string image = root.path("/tmp/image.bin");
    write_file(image, "x");
    for (const auto &ops : kOps) {
        SCOPED_TRACE(ops.name);
        // The handle is a separate string holding a copy of the path, not the caller's buffer.
        void *handle = ops.parse(image.c_str());
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(handle, static_cast<const void *>(image.c_str()));
        EXPECT_STREQ(static_cast<const char *>(handle), image.c_str());

        uint32_t count = 0;
        char **paths = nullptr;
        // payload yields a one-entry list whose path is an allocation apart from the handle.
        ASSERT_EQ(ops.payload(handle, &count, &paths), 0);
        ASSERT_EQ(count, 1u);
        ASSERT_NE(paths, nullptr);
        EXPECT_STREQ(paths[0], image.c_str());
        EXPECT_NE(static_cast<void *>(paths[0]), handle);

        // The list outlives the handle: it is the caller's.
        EXPECT_EQ(ops.cleanup(handle), 0);
        EXPECT_STREQ(paths[0], image.c_str());
        // The caller frees each path and then the array.
        std::free(paths[0]);
        std::free(paths);

        // A null handle makes both payload and cleanup return -1.
        EXPECT_EQ(ops.payload(nullptr, &count, &paths), -1);
        EXPECT_EQ(ops.cleanup(nullptr), -1);
    }
}

TEST(SingleFileParsers, PayloadRefusesMissingOutputs)
{
    // A local path buffer is passed as the handle, matching the path string each parse returns.
    char path[] = "/some/image";
    uint32_t count = 0;
    char **paths = nullptr;
    for (const auto &ops : kOps) {
        // Either output pointer being null is refused with -1.
        EXPECT_EQ(ops.payload(path, nullptr, &paths), -1) << ops.name;
        EXPECT_EQ(ops.payload(path, &count, nullptr), -1) << ops.name;
    }
}

TEST(NullParser, ClaimsAnyExistingFileAndDescribesNothing)
{
    TempRoot root;
    const std::string file = root.path("/tmp/anything");
    write_file(file, "");
    // Any existing path is claimed, a directory included; only a missing one is refused.
    EXPECT_EQ(null_is_valid(file.c_str()), 1);
    EXPECT_EQ(null_is_valid(root.path("/tmp").c_str()), 1);
    EXPECT_EQ(null_is_valid(root.path("/tmp/missing").c_str()), 0);

    char *version = nullptr;
    uint32_t count = 5;
    PackageComponent **comps = nullptr;
    void *handle = null_parse(file.c_str());
    // Package data returns -3 with a real handle and with all-null arguments alike, leaving count
    // and comps as preset.
    EXPECT_EQ(null_get_package_data(handle, &version, &count, &comps), -3);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(comps, nullptr);
    EXPECT_EQ(null_get_package_data(nullptr, nullptr, nullptr, nullptr), -3);
    null_cleanup(handle);
}

} // namespace
