/* KOLV, enclosure and HDD ROM images, generated per case. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/record.h"
#include "formats/encl_rom.h"
#include "formats/hdd_rom.h"
#include "formats/kolv_rom.h"
#include "formats/platform_data.h"
#include "support/testenv.h"

using zokfw::test::TempRoot;
using zokfw::test::write_file;
namespace platform = zokfw::platform;

namespace {

// Strings sit after the fixed part of a record, and each string field holds a byte offset from the
// record's start. An offset of 0 marks an absent string and gives an empty one here, so tests also
// check the offset itself to tell absent from empty.
std::string str(const PackageComponent *c, uint32_t off)
{
    return off ? std::string(reinterpret_cast<const char *>(c) + off) : std::string();
}

// Writes v least significant byte first whatever the host's order. The string must already hold at
// + 4 bytes, since operator[] does not grow it.
void put_le32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Owns what a describe call hands back and frees it when the case ends, even when an ASSERT leaves
// the loop early. The zero defaults let the refusal tests check that a failing parser left every
// output untouched.
struct Output {
    uint32_t count = 0;
    PackageComponent **comps = nullptr;
    char *version = nullptr;
    ~Output()
    {
        zokfw::free_records(comps, count);
        std::free(version);
    }
};

/* ---------------------------------------------------------------- KOLV */

struct Section {
    // These fields fill the 48-byte header built by kolv_section: the check word at byte 0, the
    // tag at 16, the length at 24 and the environment offset at 40.
    std::string check = "8022";
    std::string tag = "BOOT";
    std::string data;
    uint32_t lengthOverride = 0xFFFFFFFF; // when set: the length field as written
    uint32_t envOffset = 0;               // application section only
};

std::string kolv_section(const Section &s)
{
    // Header bytes not set below stay zero. For example, a BOOT section with 100 data bytes gets
    // "BOOT" at 16 and length 100 at 24, and is 148 bytes long in all.
    std::string h(48, '\0');
    h.replace(0, 4, s.check);
    h.replace(16, s.tag.size(), s.tag);
    put_le32(h, 24, s.lengthOverride != 0xFFFFFFFF ? s.lengthOverride
                                                   : static_cast<uint32_t>(s.data.size()));
    put_le32(h, 40, s.envOffset);
    return h + s.data;
}

/* An application section whose environment block holds the entries, placed
 * `gap` bytes into the data after the 4 bytes the offset does not count. */
Section app_section(const std::vector<std::string> &entries, const std::string &check = "8022",
                    uint32_t gap = 12)
{
    std::string env;
    for (const auto &e : entries)
        env += e + std::string(1, '\0');
    // Each entry ends in a NUL, and padding to 1024 bytes leaves zeros after the last entry, which
    // read as empty entries. Entries that add up to more than 1024 bytes would be cut here.
    env.resize(1024, '\0');
    Section s;
    s.check = check;
    s.tag = "APP1";
    s.envOffset = gap;
    // With the default gap of 12, the environment starts at data byte 16 (section byte 64) while
    // the offset field reads 12. The "tail" bytes follow the block.
    s.data = std::string(4 + gap, '\x77') + env + "tail";
    return s;
}

std::string hex4(unsigned v)
{
    char b[8];
    // Gives four upper-case hex digits with leading zeros, so 0x5B gives "005B".
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

std::string flashable(unsigned ven, unsigned dev, unsigned sven, unsigned sdev)
{
    // For example, flashable(0x1000, 1, 2, 3) gives "Flashable=1000:0001:0002:0003".
    return "Flashable=" + hex4(ven) + ":" + hex4(dev) + ":" + hex4(sven) + ":" + hex4(sdev);
}

// Each test gets its own temporary root. describe writes every case to the same path, so a case
// replaces the previous case's image. The const_cast is there because the parser takes a non-const
// path.
class KolvTest : public ::testing::Test {
protected:
    TempRoot root;
    std::string image = root.path("/tmp/kolv.rom");

    int describe(const std::string &bytes, Output &out)
    {
        write_file(image, bytes);
        return kolv_rom_get_package_data(const_cast<char *>(image.c_str()), &out.version,
                                         &out.count, &out.comps);
    }
};

TEST_F(KolvTest, RecognisesBothByteOrdersOfTheCheckWord)
{
    struct Case {
        std::string bytes;
        int valid;
        bool logged;
    };
    // The check word is accepted as written and byte-reversed; any other word is refused and
    // logged. A file too short for a header is still claimed as valid, and only a missing file
    // gives 0.
    const Case cases[] = {
        {kolv_section(app_section({})), 1, false},
        {kolv_section(app_section({}, "2208")), 1, false},
        {kolv_section(app_section({}, "8023")), 0, true},
        {std::string(20, 'z'), 1, false}, // too short for a header: claimed
    };
    for (const auto &c : cases) {
        write_file(image, c.bytes);
        EXPECT_EQ(kolv_rom_is_valid(image.c_str()), c.valid) << c.bytes.substr(0, 4);
    }
    // The logged number is the four bytes of "8023" in hex, so the message comes from the third
    // case.
    EXPECT_NE(root.log().find("Not a KOLV 8. Checkword is 38303233\n"), std::string::npos);
    EXPECT_EQ(kolv_rom_is_valid(root.path("/tmp/missing").c_str()), 0);
}

TEST_F(KolvTest, DescribesTheImageFromItsEnvironment)
{
    const std::string ver = "5.140.00-3319";
    const uint32_t L = static_cast<uint32_t>(ver.size());
    const auto &row0 = platform::kKolvComponents[0];
    const auto &row2 = platform::kKolvComponents[2];
    const uint16_t own = platform::kPlatformSubVendorId;
    struct Case {
        const char *what;
        std::string bytes;
        const char *rev; // nullptr: absent
        uint64_t pciid;
        const char *comp; // nullptr: absent
        // Expected offsets follow the string layout. The fixed record ends at 48 and the version
        // takes L bytes plus a NUL. A present component string takes seven bytes even when empty,
        // and then comes the name. With L = 13, the component is at 62 and the name at 69. An
        // absent string takes no room and its offset is 0.
        uint32_t revOff, compOff, nameOff;
    };
    std::vector<std::string> many;
    // Forty entries, with PACKAGE at position 35, past the 32 entries the parser reads, so no
    // version may be found.
    for (int i = 0; i < 40; ++i)
        many.push_back(i == 35 ? "PACKAGE=too-late" : "KEY" + std::to_string(i) + "=v");
    // The expected pciid packs vendor, device, subsystem vendor and subsystem device into 16-bit
    // fields from the top, so vendor 0x1000 alone gives 0x1000000000000000. The component id is
    // filled in when the ids match a kKolvComponents row under the platform's own subsystem
    // vendor. Otherwise the string is present but empty.
    const Case cases[] = {
        {"first section APP, platform adapter",
         kolv_section(app_section({"A=1", "PACKAGE=" + ver, flashable(0x1000, row0.deviceId, own,
                                                                      row0.subDeviceId)})),
         ver.c_str(), 0x1000000000000000ull | (uint64_t(row0.deviceId) << 32) | (uint64_t(own) << 16) |
                          row0.subDeviceId,
         row0.componentId, 48, 49 + L, 56 + L},
        {"six-digit adapter after a skipped section, reversed check words",
         kolv_section(Section{"2208", "BOOT", std::string(100, '\x01')}) +
             kolv_section(app_section(
                 {flashable(0x1000, row2.deviceId, own, row2.subDeviceId), "PACKAGE=" + ver}, "2208")),
         ver.c_str(), 0x1000000000000000ull | (uint64_t(row2.deviceId) << 32) | (uint64_t(own) << 16) |
                          row2.subDeviceId,
         row2.componentId, 48, 49 + L, 56 + L},
        {"foreign subsystem vendor",
         kolv_section(app_section({"PACKAGE=" + ver, flashable(0x1000, 0x005B, 0xFFFE, row0.subDeviceId)})),
         ver.c_str(), 0x1000005BFFFE0000ull | row0.subDeviceId, "", 48, 49 + L, 56 + L},
        {"no Flashable", kolv_section(app_section({"PACKAGE=" + ver})), ver.c_str(), 0, nullptr, 48, 0,
         49 + L},
        {"identity without version", kolv_section(app_section({flashable(own, 1, 2, 3)})), nullptr,
         0x1D7A000100020003ull, "", 0, 48, 55},
        {"first entry empty", kolv_section(app_section({"", "PACKAGE=" + ver})), nullptr, 0, nullptr, 0,
         0, 48},
        {"two PACKAGE entries", kolv_section(app_section({"PACKAGE=1.0", "PACKAGE=2.0"})), "2.0", 0,
         nullptr, 48, 0, 52},
        {"only 32 entries looked at", kolv_section(app_section(many)), nullptr, 0, nullptr, 0, 0, 48},
        {"short Flashable entry does not read into the next entry",
         kolv_section(app_section({"Flashable=1000", "005B:1D7A:1F38"})), nullptr,
         0x1000000000000000ull, "", 0, 48, 55},
    };
    // Every case yields one record with the same fixed fields and the name "KOLV FW". The cases
    // also show that an empty entry ends the scan, so a PACKAGE after it is missed. They show that
    // the last PACKAGE entry wins, and that a Flashable entry with only a vendor leaves the other
    // fields zero.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Output out;
        ASSERT_EQ(describe(c.bytes, out), 0);
        ASSERT_EQ(out.count, 1u);
        const PackageComponent *r = out.comps[0];
        EXPECT_EQ(r->index, 0u);
        EXPECT_EQ(r->type, 6);
        EXPECT_EQ(r->updateable, 0);
        EXPECT_EQ(r->flags, 0x9u);
        EXPECT_EQ(r->pciid, c.pciid);
        EXPECT_EQ(r->rev, c.revOff);
        EXPECT_EQ(r->comp, c.compOff);
        EXPECT_EQ(r->name, c.nameOff);
        EXPECT_EQ(r->fqdd, 0u);
        EXPECT_EQ(str(r, r->name), "KOLV FW");
        if (c.rev) {
            EXPECT_EQ(str(r, r->rev), c.rev);
            ASSERT_NE(out.version, nullptr);
            EXPECT_STREQ(out.version, c.rev);
        } else {
            // Without a PACKAGE entry, the version output stays null; with one, it matches the
            // record's rev string.
            EXPECT_EQ(out.version, nullptr);
        }
        if (c.comp) {
            EXPECT_EQ(str(r, r->comp), c.comp);
        }
    }
}

TEST_F(KolvTest, BrokenImagesAreRefused)
{
    struct Case {
        const char *what;
        std::string bytes;
        const char *logged; // nullptr: nothing in particular
    };
    Section pastEnd{"8022", "BOOT", std::string(10, '\0')};
    // The length field claims 1 GiB for a 10-byte section, so the walk to the next header would
    // leave the file.
    pastEnd.lengthOverride = 1u << 30;
    Section envPastEnd = app_section({"PACKAGE=1"});
    // An offset near the top of the 32-bit range puts the environment far past the end of the
    // file.
    envPastEnd.envOffset = 0xFFFFFF00u;
    Section envShort = app_section({"PACKAGE=1"});
    // Cutting the data to 200 bytes leaves the environment block, which starts at data byte 16,
    // well short of its 1024 bytes.
    envShort.data.resize(200);
    // The 20-byte file is the one kolv_rom_is_valid claims in the test above, yet describing it
    // fails. The number logged for the second case is the four bytes of "XXXX" in hex.
    const Case cases[] = {
        {"second header without check word",
         kolv_section(Section{}) + kolv_section(app_section({}, "XXXX")) + kolv_section(app_section({})),
         "Not a KOLV 8. Checkword is 58585858\n"},
        {"no APP section", kolv_section(Section{}) + kolv_section(Section{}), nullptr},
        {"20-byte file", std::string(20, 'z'), nullptr},
        {"section length past the end", kolv_section(pastEnd) + kolv_section(app_section({})),
         "past the end"},
        {"environment offset past the end", kolv_section(envPastEnd),
         "Unable to seek to environment data\n"},
        {"environment cut short", kolv_section(envShort), "Unable to read environment data\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Output out;
        // version starts as null, so this checks that a refusal writes nothing to it.
        char *before = out.version;
        EXPECT_EQ(describe(c.bytes, out), -1);
        EXPECT_EQ(out.count, 0u);
        EXPECT_EQ(out.comps, nullptr);
        EXPECT_EQ(out.version, before);
        if (c.logged) {
            EXPECT_NE(root.log().find(c.logged), std::string::npos) << root.log();
        }
    }
}

TEST_F(KolvTest, MissingImageIsSuccessWithoutComponents)
{
    // A missing image counts as success with nothing to describe, while a null path is an error.
    Output out;
    EXPECT_EQ(kolv_rom_get_package_data(const_cast<char *>(image.c_str()), &out.version, &out.count,
                                        &out.comps),
              0);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.comps, nullptr);
    EXPECT_EQ(kolv_rom_get_package_data(nullptr, nullptr, &out.count, &out.comps), -1);
    // The version output is optional.
    write_file(image, kolv_section(app_section({"PACKAGE=9.9"})));
    ASSERT_EQ(kolv_rom_get_package_data(const_cast<char *>(image.c_str()), nullptr, &out.count,
                                        &out.comps),
              0);
    EXPECT_EQ(str(out.comps[0], out.comps[0]->rev), "9.9");
}

/* ----------------------------------------------------------- Enclosure */

std::string encl_image(const std::string &word, const std::string &version)
{
    // The layout is a 4-byte id word, 12 filler bytes, a version field at bytes 16 to 19, then a
    // payload. resize(20) pads a short version with NULs and cuts a longer one to four bytes.
    std::string s = word;
    s += std::string(12, '\x11');
    s += version;
    s.resize(20, '\0');
    return s + "payload";
}

TEST(EnclRom, IdentifiesBothDevicesInBothByteOrders)
{
    TempRoot root;
    const std::string image = root.path("/tmp/encl.rom");
    struct Case {
        std::string word;
        std::string versionBytes;
        const char *name;
        uint32_t componentId;
        const char *version;
    };
    // The id word names the device in either byte order. The version is read from the 4-byte field
    // up to the first NUL, so "B2\0\0" gives "B2".
    const Case cases[] = {
        {std::string("\xEA\x00\x00\x28", 4), "A0B1", "VUVIZ Expander", platform::kExpanderComponentId, "A0B1"},
        {std::string("\x28\x00\x00\xEA", 4), "A0B1", "VUVIZ Expander", platform::kExpanderComponentId,
         "A0B1"},
        {std::string("\xEA\x00\x00\x25", 4), std::string("B2\0\0", 4), "TQ55XX EMM",
         platform::kEnclosureMgmtComponentId, "B2"},
        {std::string("\x25\x00\x00\xEA", 4), "1234", "TQ55XX EMM",
         platform::kEnclosureMgmtComponentId, "1234"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.word.size(), 4u);
        write_file(image, encl_image(c.word, c.versionBytes));
        EXPECT_EQ(encl_rom_is_valid(image.c_str()), 1);
        Output out;
        char *version = nullptr;
        ASSERT_EQ(encl_rom_get_package_data(const_cast<char *>(image.c_str()), &version, &out.count,
                                            &out.comps),
                  0);
        // The enclosure parser leaves the package version output unset.
        EXPECT_EQ(version, nullptr);
        ASSERT_EQ(out.count, 1u);
        const PackageComponent *r = out.comps[0];
        EXPECT_EQ(r->index, 0u);
        EXPECT_EQ(r->type, 7);
        EXPECT_EQ(r->pciid, 0u);
        EXPECT_EQ(r->flags, COMP_NEEDS_CHASSIS_ON);
        // In these records the version gets five bytes (four characters and a NUL) and the
        // component id seven bytes. That is why "B2" still puts the component at 53 and the name
        // at 60.
        EXPECT_EQ(r->rev, 48u);
        EXPECT_EQ(r->comp, 53u);
        EXPECT_EQ(r->name, 60u);
        EXPECT_EQ(r->fqdd, 0u);
        EXPECT_EQ(str(r, r->rev), c.version);
        EXPECT_EQ(str(r, r->comp), std::to_string(c.componentId));
        EXPECT_EQ(str(r, r->name), c.name);
    }
}

TEST(EnclRom, UnknownShortAndMissingImages)
{
    TempRoot root;
    const std::string image = root.path("/tmp/encl.rom");
    Output out;
    auto describe = [&] {
        return encl_rom_get_package_data(const_cast<char *>(image.c_str()), nullptr, &out.count,
                                         &out.comps);
    };
    EXPECT_EQ(describe(), 0); // missing file: no component
    EXPECT_EQ(out.count, 0u);

    // This word differs from a known one in a single byte. The log prints the word as eight hex
    // digits.
    write_file(image, encl_image(std::string("\x28\x00\x00\xEB", 4), "1"));
    EXPECT_EQ(encl_rom_is_valid(image.c_str()), 0);
    EXPECT_EQ(describe(), -1);
    EXPECT_NE(root.log().find("Unable to parse rom with idword 280000eb\n"), std::string::npos);

    // A known word is refused too when the file is shorter than the 20-byte layout.
    write_file(image, std::string("\xEA\x00\x00\x28", 4) + "short");
    EXPECT_EQ(encl_rom_is_valid(image.c_str()), 0);
    EXPECT_EQ(describe(), -1);

    // Without a records output only the count is given.
    write_file(image, encl_image(std::string("\xEA\x00\x00\x28", 4), "1"));
    uint32_t count = 0;
    EXPECT_EQ(encl_rom_get_package_data(const_cast<char *>(image.c_str()), nullptr, &count, nullptr),
              0);
    EXPECT_EQ(count, 1u);
    // A null path fails even when only the count is asked for.
    EXPECT_EQ(encl_rom_get_package_data(nullptr, nullptr, &count, nullptr), -1);
}

/* A bitwise reflected CRC-32 without inversions, independent of any table. */
uint32_t reference_crc(uint32_t crc, const std::string &data)
{
    // Each byte is processed low bit first with the reflected polynomial. 0u - (crc & 1u) is all
    // ones when the low bit is set and zero otherwise, so the polynomial is XORed in without a
    // branch. The start value is the caller's, and nothing is inverted at the end.
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

TEST(Crc32, RawCrcWithoutInversions)
{
    // internal_crc32 starts from 0, and internal_crc32_up starts from the given value. An empty
    // input returns the start unchanged. With no final inversion, one call's result is a valid
    // start for the next, which the chaining check depends on.
    EXPECT_EQ(internal_crc32("abc", 3), 0xCA6598D0u);
    EXPECT_EQ(internal_crc32("", 0), 0u);
    EXPECT_EQ(internal_crc32_up(0x12345678u, "", 0), 0x12345678u);
    // From a start of 0, the 1000 zero bytes leave the value at 0 in the reference.
    const std::string samples[] = {"a", "123456789", std::string(1000, '\0'), std::string(70000, '\xA5')};
    for (const auto &s : samples) {
        EXPECT_EQ(internal_crc32(s.data(), s.size()), reference_crc(0, s)) << s.size();
        EXPECT_EQ(internal_crc32_up(0xFFFFFFFFu, s.data(), s.size()), reference_crc(0xFFFFFFFFu, s));
    }
    // Chaining: continuing over B equals one pass over A then B.
    const std::string a = "firmware image ", b = "second half";
    EXPECT_EQ(internal_crc32_up(internal_crc32(a.data(), a.size()), b.data(), b.size()),
              internal_crc32((a + b).data(), a.size() + b.size()));
}

/* ----------------------------------------------------------------- HDD */

std::string hdd_header(const std::string &version, uint8_t b18, uint8_t count)
{
    // The 64-byte header holds four version characters at bytes 9 to 12, a byte at 18 that the
    // validity checks read, and the descriptor count at 63. The descriptors follow it.
    std::string h(64, '\0');
    h.replace(9, 4, version);
    h[18] = static_cast<char>(b18);
    h[63] = static_cast<char>(count);
    return h;
}

std::string descriptor(const std::string &id, const std::string &name)
{
    // Each descriptor is 48 bytes: an 8-byte id and a 40-byte name, both padded with spaces.
    std::string d = id;
    d.resize(8, ' ');
    std::string n = name;
    n.resize(40, ' ');
    return d + n;
}

class HddTest : public ::testing::Test {
protected:
    TempRoot root;
    std::string image = root.path("/tmp/hdd.rom");

    int describe(const std::string &bytes, Output &out)
    {
        write_file(image, bytes);
        return hdd_rom_get_package_data(const_cast<char *>(image.c_str()), &out.version, &out.count,
                                        &out.comps);
    }
};

// Leading spaces are dropped and trailing ones kept. "  KV300" padded to eight gives "KV300 ", and
// "   AB" padded to forty gives "AB" and 35 spaces. The third descriptor has only 30 of its 48
// bytes, so it is not described.
TEST_F(HddTest, DescribesEveryCompleteDescriptor)
{
    // Three announced, two complete, a part of the third.
    const std::string bytes = hdd_header("A1B2", 1, 3) + descriptor("  KV300", "   AB") +
                              descriptor(std::string("\0XYZ", 4), "Drive Two") +
                              descriptor("third", "cut").substr(0, 30);
    write_file(image, bytes);
    EXPECT_EQ(hdd_rom_is_valid(image.c_str()), 1);
    Output out;
    ASSERT_EQ(describe(bytes, out), 0);
    ASSERT_NE(out.version, nullptr);
    EXPECT_STREQ(out.version, "A1B2");
    ASSERT_EQ(out.count, 2u);

    const PackageComponent *r0 = out.comps[0];
    EXPECT_EQ(r0->index, 0u);
    EXPECT_EQ(r0->type, 8);
    EXPECT_EQ(r0->pciid, 0u);
    EXPECT_EQ(r0->flags, COMP_NEEDS_CHASSIS_ON);
    // The version takes five bytes from 48 and the id seven from 53, so the name starts at 60.
    EXPECT_EQ(r0->rev, 48u);
    EXPECT_EQ(str(r0, r0->rev), "A1B2");
    EXPECT_EQ(r0->comp, 53u);
    EXPECT_EQ(str(r0, r0->comp), "KV300 ");
    EXPECT_EQ(r0->name, 60u);
    EXPECT_EQ(str(r0, r0->name), "AB" + std::string(35, ' '));
    EXPECT_EQ(r0->fqdd, 0u);

    const PackageComponent *r1 = out.comps[1];
    EXPECT_EQ(r1->index, 1u);
    EXPECT_EQ(str(r1, r1->comp), "");
    // An id that starts with a NUL is present but empty, so its offset is not 0.
    EXPECT_NE(r1->comp, 0u);
    EXPECT_EQ(str(r1, r1->name), "Drive Two" + std::string(31, ' '));
}

TEST_F(HddTest, HeaderChecks)
{
    struct Case {
        const char *what;
        std::string bytes;
        int valid;
        int result;
        uint32_t count;
        const char *logged;
    };
    // hdd_rom_is_valid needs both byte 18 and the count to be nonzero. Describing refuses only
    // when both are zero, or when the header is shorter than 64 bytes. On success the version
    // output is header bytes 9 to 12.
    const Case cases[] = {
        {"byte 18 zero, descriptors present", hdd_header("V001", 0, 1) + descriptor("id", "n"), 0, 0, 1,
         nullptr},
        {"no descriptors announced", hdd_header("V002", 7, 0), 0, 0, 0, nullptr},
        {"both zero", hdd_header("V003", 0, 0) + descriptor("id", "n"), 0, -1, 0,
         "Not a Varo HDD Firmware.\n"},
        {"short header", hdd_header("V004", 1, 1).substr(0, 63), 0, -1, 0, "Unable to read file.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(image, c.bytes);
        EXPECT_EQ(hdd_rom_is_valid(image.c_str()), c.valid);
        Output out;
        EXPECT_EQ(describe(c.bytes, out), c.result);
        EXPECT_EQ(out.count, c.count);
        if (c.result == 0) {
            ASSERT_NE(out.version, nullptr);
            EXPECT_EQ(std::string(out.version), c.bytes.substr(9, 4));
        } else {
            EXPECT_EQ(out.version, nullptr);
        }
        if (c.logged) {
            EXPECT_NE(root.log().find(c.logged), std::string::npos);
        }
    }
    // A missing file is success. A null path, or null outputs, give -1.
    Output out;
    EXPECT_EQ(hdd_rom_get_package_data(const_cast<char *>(root.path("/tmp/none").c_str()), nullptr,
                                       &out.count, &out.comps),
              0);
    EXPECT_EQ(hdd_rom_get_package_data(nullptr, nullptr, &out.count, &out.comps), -1);
    EXPECT_EQ(hdd_rom_get_package_data(const_cast<char *>(image.c_str()), nullptr, nullptr, nullptr),
              -1);
}

TEST(PaddedStrings, LeadingBlanksGoTrailingBlanksStay)
{
    struct Case {
        std::string field;
        size_t width;
        std::string want;
    };
    const Case cases[] = {
        {"ABC     ", 8, "ABC     "},
        {"   AB   ", 8, "AB   "},
        {"        ", 8, ""},
        {std::string("A\0BC    ", 8), 8, "A"},
        {std::string("  \0BC   ", 8), 8, ""},
        {"\tTAB    ", 8, "\tTAB    "}, // only the space counts as a blank
        {"ABCDEFGHIJ", 4, "ABCD"},
    };
    for (const auto &c : cases) {
        // Reads at most width bytes and stops at the first NUL. It drops only leading spaces and
        // returns a malloc'd string the caller frees. "  \0BC   " gives "" because the NUL comes
        // right after the blanks.
        char *got = padded_string_normal(c.field.data(), c.width);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.want) << "[" << c.field << "]";
        std::free(got);
    }
    // Counts leading spaces; a string of spaces alone gives its whole length.
    EXPECT_EQ(get_padded_string_start("   x"), 3);
    EXPECT_EQ(get_padded_string_start("x  "), 0);
    EXPECT_EQ(get_padded_string_start("  "), 2);
}

} // namespace
