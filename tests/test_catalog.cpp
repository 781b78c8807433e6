/* Catalog parser: small catalogs for each exclusion and naming rule, a large
 * generated one, and the cabinet round trip through the catalog directory. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/record.h"
#include "formats/catalog.h"
#include "formats/platform_data.h"
#include "support/testenv.h"

using zokfw::test::run;
using zokfw::test::TempRoot;
using zokfw::test::write_file;

namespace {

// A record with its strings copied out. Each has-flag tells whether that offset was non-zero, so a
// missing string can be told apart from an empty one.
struct Rec {
    std::string rev, comp, name, path;
    bool hasRev, hasComp, hasName, hasPath;
    uint64_t pciid;
};

std::string str(const PackageComponent *c, uint32_t off)
{
    // Offsets count bytes from the start of the record, where the string sits NUL-terminated;
    // offset 0 means absent and gives an empty string.
    return off ? std::string(reinterpret_cast<const char *>(c) + off) : std::string();
}

class CatalogTest : public ::testing::Test {
protected:
    TempRoot root;
    uint32_t count = 0;
    PackageComponent **comps = nullptr;

    // Records from a test's parse are released after the test.
    void TearDown() override { release(); }

    void release()
    {
        // The pointers are reset, so a second release frees nothing more.
        zokfw::free_records(comps, count);
        comps = nullptr;
        count = 0;
    }

    std::string write_catalog(const std::string &body, const std::string &name = "Catalog.xml")
    {
        const std::string path = root.path("/tmp/" + name);
        // Only the XML declaration and <Manifest> are added; the body supplies the components and
        // the closing tag.
        write_file(path, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Manifest>\n" + body);
        return path;
    }

    std::vector<Rec> records() const
    {
        std::vector<Rec> out;
        for (uint32_t i = 0; i < count; ++i) {
            const PackageComponent *c = comps[i];
            EXPECT_NE(c, nullptr);
            // Every record from a catalog has index, type and flags of zero; only the strings and
            // pciid vary.
            EXPECT_EQ(c->index, 0u);
            EXPECT_EQ(c->type, 0);
            EXPECT_EQ(c->flags, 0u);
            // The path attribute ends up in the fqdd field.
            out.push_back({str(c, c->rev), str(c, c->comp), str(c, c->name), str(c, c->fqdd),
                           c->rev != 0, c->comp != 0, c->name != 0, c->fqdd != 0, c->pciid});
        }
        return out;
    }
};

/* Every rule of the walk, one component each, identified by its path. */
const char *const kRulesCatalog = R"(
 <SoftwareBundle path="bundle">
  <SoftwareComponent path="in-bundle"><SupportedDevices><Device componentID="1"/></SupportedDevices></SoftwareComponent>
  <SoftwareBundle><Contents/></SoftwareBundle>
  <SoftwareComponent path="in-bundle-after-nested"><SupportedDevices><Device componentID="2"/></SupportedDevices></SoftwareComponent>
 </SoftwareBundle>
 <SoftwareBundle/>
 <SoftwareComponent vendorVersion="1.0" path="full" packageType="LWXP">
  <Name><Display lang="en"><![CDATA[First name]]></Display><Display lang="de"><![CDATA[Full name]]></Display></Name>
  <ComponentType value="FRMW"/>
  <SupportedDevices>
   <Device componentID="100" embedded="1"><PCIInfo vendorID="1000" deviceID="005B" subVendorID="1D7A" subDeviceID="1F38"/></Device>
   <Device componentID="200"/>
  </SupportedDevices>
  <SupportedSystems><Brand><Model systemID="0612"/></Brand></SupportedSystems>
 </SoftwareComponent>
 <SoftwareComponent path="llxp" vendorVersion="9" packageType="LLXP"><SupportedDevices><Device componentID="9"/></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="drvr"><ComponentType value="DRVR"/><SupportedDevices><Device componentID="9"/></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="class0"><SupportedSystems><Brand><Model systemID="0612"/><Model systemID="01B1"/></Brand></SupportedSystems><SupportedDevices><Device componentID="9"/></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="unknown-system" vendorVersion="7">
  <SupportedSystems><Brand><Model systemID="7777"><Display><![CDATA[Mystery Box]]></Display></Model></Brand></SupportedSystems>
  <Name><Display><![CDATA[After unknown]]></Display></Name>
  <SupportedDevices><Device componentID="300"/></SupportedDevices>
 </SoftwareComponent>
 <SoftwareComponent path="no-version"><SupportedDevices><Device componentID="400"/></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="plain-name" vendorVersion="2"><Name><Display>Plain text</Display></Name><SupportedDevices><Device componentID="500"/></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="self-closing-parts" vendorVersion="3"><SupportedSystems/><Name/><SupportedDevices/></SoftwareComponent>
 <SoftwareComponent path="self-closing-device" vendorVersion="4"><SupportedSystems/><Name/><SupportedDevices><Device componentID="600"/><Device/></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="empty"/>
 <SoftwareComponent path="bad-hex"><SupportedSystems><Model systemID="zz"/></SupportedSystems><SupportedDevices><Device componentID="800"><PCIInfo vendorID="12345" deviceID="x"/></Device></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="last" vendorVersion="5"><SupportedDevices><Device componentID="700"/></SupportedDevices></SoftwareComponent>
</Manifest>
)";

TEST_F(CatalogTest, WalkAppliesEveryExclusionAndNamingRule)
{
    const std::string path = write_catalog(kRulesCatalog);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(parseCatalogXML(path.c_str(), &count, &comps), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();

    struct Want {
        const char *path, *comp, *rev, *name;
        uint64_t pciid;
    };
    // Expected records in order, one per Device. Components inside a SoftwareBundle, even after a
    // nested bundle closes, give none, and so do LLXP packages, DRVR components, components with
    // no devices and empty ones. class0 lists 01B1 beside 0612 and is dropped, while full with
    // 0612 alone stays.
    const Want want[] = {
        {"full", "100", "1.0", "Full name", 0x1000005B1D7A1F38ull},
        {"full", "200", "1.0", "Full name", 0},
        {"unknown-system", "300", "7", "After unknown", 0},
        {"no-version", "400", nullptr, nullptr, 0},
        {"plain-name", "500", "2", nullptr, 0},
        {"self-closing-device", "600", "4", nullptr, 0},
        {"self-closing-device", nullptr, "4", nullptr, 0},
        {"bad-hex", "800", nullptr, nullptr, 0x2345000000000000ull},
        {"last", "700", "5", nullptr, 0},
    };
    const auto got = records();
    // full takes the later of its Display texts, "Full name". A Display without CDATA gives no
    // name, a Model's Display is not taken as the component's name, and <Device/> gives a record
    // with no componentID.
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].path, want[i].path);
        EXPECT_EQ(got[i].hasComp, want[i].comp != nullptr);
        EXPECT_EQ(got[i].comp, want[i].comp ? want[i].comp : "");
        EXPECT_EQ(got[i].hasRev, want[i].rev != nullptr);
        EXPECT_EQ(got[i].rev, want[i].rev ? want[i].rev : "");
        EXPECT_EQ(got[i].hasName, want[i].name != nullptr);
        EXPECT_EQ(got[i].name, want[i].name ? want[i].name : "");
        // pciid packs vendor, device, subvendor and subdevice as 16 bits each, high to low: 1000,
        // 005B, 1D7A and 1F38 give 0x1000005B1D7A1F38. In bad-hex, vendorID 12345 keeps its low 16
        // bits, 0x2345, deviceID x leaves 0, and systemID zz does not exclude the component.
        EXPECT_EQ(got[i].pciid, want[i].pciid);
    }
    // Only 7777 is reported, once, with its Model's Display added as a C comment; zz, 0612 and
    // 01B1 print nothing.
    EXPECT_EQ(err, "System ID Unknown!\n case 0x7777: /*Mystery Box*/\n");
}

TEST_F(CatalogTest, StringsArePackedInOrderFrom48)
{
    const std::string path = write_catalog(kRulesCatalog);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(parseCatalogXML(path.c_str(), &count, &comps), 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_GE(count, 4u);
    const PackageComponent *full = comps[0];
    // Strings follow a 48-byte fixed part back to back in the order rev, comp, name, fqdd, each
    // taking its length plus a NUL. A missing string takes no room and keeps offset 0, so
    // no-version's comp moves up to 48.
    EXPECT_EQ(full->rev, 48u);
    EXPECT_EQ(full->comp, 48u + 4);   // "1.0"
    EXPECT_EQ(full->name, 52u + 4);   // "100"
    EXPECT_EQ(full->fqdd, 56u + 10);  // "Full name"
    const PackageComponent *noVersion = comps[3];
    EXPECT_EQ(noVersion->rev, 0u);
    EXPECT_EQ(noVersion->comp, 48u);
    EXPECT_EQ(noVersion->name, 0u);
    EXPECT_EQ(noVersion->fqdd, 52u);
}

TEST_F(CatalogTest, ErrorPartWayKeepsTheCompleteComponents)
{
    // The reader parses ahead of what it hands out: the damage sits far
    // enough behind the good components that they are delivered first.
    const std::string path = write_catalog(R"(
 <SoftwareComponent path="one"><SupportedDevices><Device componentID="1"/></SupportedDevices></SoftwareComponent>
 <SoftwareComponent path="two"><SupportedDevices><Device componentID="2"/><Device componentID="3"/></SupportedDevices></SoftwareComponent>
 <!--)" + std::string(64 * 1024, 'x') + R"( -->
 <SoftwareComponent path="three"><SupportedDevices><Device componentID="4"/></Device></SupportedDevices>
)");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A parse failure part way still returns 0, and is shown only by the line on stdout.
    ASSERT_EQ(parseCatalogXML(path.c_str(), &count, &comps), 0);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, path + " : failed to parse\n");
    const auto got = records();
    // Components one and two give three records, one per device, and nothing from three is kept.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].comp, "1");
    EXPECT_EQ(got[1].comp, "2");
    EXPECT_EQ(got[2].comp, "3");
    EXPECT_EQ(got[2].path, "two");
}

TEST_F(CatalogTest, ThousandsOfComponentsKeepCountAndOrder)
{
    std::string body;
    uint32_t expected = 0;
    // i % 3 gives 1 to 3 devices, and every seventh component from i = 3 is LLXP and dropped:
    // 12000 devices in all, minus 1713 in the 857 dropped components, so count is 10287.
    for (int i = 0; i < 6000; ++i) {
        const int devices = 1 + i % 3;
        const bool excluded = i % 7 == 3;
        body += "<SoftwareComponent vendorVersion=\"v" + std::to_string(i) + "\" path=\"p/" +
                std::to_string(i) + "\"" + (excluded ? " packageType=\"LLXP\"" : "") +
                "><Name><Display><![CDATA[Component " + std::to_string(i) +
                "]]></Display></Name><SupportedSystems><Brand><Model systemID=\"0613\"/></Brand>"
                "</SupportedSystems><SupportedDevices>";
        // vendorID d is 0, 1 or 2, which reads the same as hex, and lands in the top 16 bits of
        // pciid.
        for (int d = 0; d < devices; ++d)
            body += "<Device componentID=\"" + std::to_string(i * 10 + d) + "\"><PCIInfo vendorID=\"" +
                    std::to_string(d) + "\"/></Device>";
        body += "</SupportedDevices></SoftwareComponent>\n";
        if (!excluded)
            expected += devices;
    }
    const std::string path = write_catalog(body + "</Manifest>\n");
    ASSERT_EQ(parseCatalogXML(path.c_str(), &count, &comps), 0);
    ASSERT_EQ(count, expected);
    uint32_t k = 0;
    for (int i = 0; i < 6000; ++i) {
        if (i % 7 == 3)
            continue;
        // k walks the records in catalog order and skips excluded components the same way the
        // parser does.
        for (int d = 0; d < 1 + i % 3; ++d, ++k) {
            const PackageComponent *c = comps[k];
            ASSERT_EQ(str(c, c->comp), std::to_string(i * 10 + d)) << k;
            ASSERT_EQ(str(c, c->rev), "v" + std::to_string(i));
            ASSERT_EQ(str(c, c->name), "Component " + std::to_string(i));
            ASSERT_EQ(str(c, c->fqdd), "p/" + std::to_string(i));
            ASSERT_EQ(c->pciid, static_cast<uint64_t>(d) << 48);
        }
    }
}

TEST_F(CatalogTest, MissingCatalogIsLogged)
{
    const std::string path = root.path("/tmp/none.xml");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parseCatalogXML(path.c_str(), &count, &comps), -1);
    ::testing::internal::GetCapturedStderr();
    // The failure goes to the log with the path exactly as given.
    EXPECT_NE(root.log().find("parseCatalogXML: Unable to open " + path + "\n"), std::string::npos);
}

TEST_F(CatalogTest, SystemClassesFollowThePlatformTable)
{
    // Each ID in the supported table gives 1 and each in the unsupported table gives 0.
    for (uint32_t id : zokfw::platform::kSupportedSystemIds)
        EXPECT_EQ(systemIsSupported(id), 1) << id;
    for (uint32_t id : zokfw::platform::kUnsupportedSystemIds)
        EXPECT_EQ(systemIsSupported(id), 0) << id;
    ::testing::internal::CaptureStderr();
    // An ID in neither table gives 2 and a stderr line with four uppercase hex digits that ends
    // after the colon. The catalog walk completes that line with the Model's Display, as the rules
    // test shows.
    EXPECT_EQ(systemIsSupported(0x1B0), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "System ID Unknown!\n case 0x01B0: ");
}

TEST_F(CatalogTest, RecognisesCabinetsInBothByteOrders)
{
    struct Case {
        const char *what;
        std::string bytes;
        int valid;
    };
    // Either byte order of the signature counts; fewer than four bytes, another signature or a
    // missing file gives 0. The 8-byte constructor keeps the NULs after "MSCF".
    const Case cases[] = {
        {"MSCF", std::string("MSCF\0\0\0\0", 8), 1},
        {"FCSM", "FCSM", 1},
        {"short", "MSC", 0},
        {"other", "PK\x03\x04", 0},
    };
    for (const auto &c : cases) {
        const std::string p = root.path(std::string("/tmp/") + c.what);
        write_file(p, c.bytes);
        EXPECT_EQ(cab_is_valid(p.c_str()), c.valid) << c.what;
    }
    EXPECT_EQ(cab_is_valid(root.path("/tmp/missing").c_str()), 0);
}

TEST_F(CatalogTest, CabinetRoundTripThroughTheCatalogDirectory)
{
    const std::string src = root.path("/tmp/src");
    ::mkdir(src.c_str(), 0755);
    write_file(src + "/Catalog.xml", std::string("<?xml version=\"1.0\"?><Manifest>") +
                                         "<SoftwareComponent vendorVersion=\"A01\" path=\"fw/x.bin\">"
                                         "<SupportedDevices><Device componentID=\"42\"/>"
                                         "</SupportedDevices></SoftwareComponent></Manifest>");
    const std::string cab = root.path("/tmp/catalog.cab");
    ASSERT_EQ(run("cd '" + src + "' && gcab -c -z '" + cab + "' Catalog.xml >/dev/null"), 0);
    ASSERT_EQ(cab_is_valid(cab.c_str()), 1);

    // The handle is the catalog directory's path as a C string, and Catalog.xml from the cabinet
    // is found in that directory.
    void *handle = cab_parse(cab.c_str());
    ASSERT_NE(handle, nullptr);
    const std::string dir = root.path(zokfw::paths::kCatalogDir);
    EXPECT_EQ(static_cast<const char *>(handle), dir);

    // version and n start as non-null and 7, so the test can see the calls overwrite them; version
    // comes back null.
    char *version = reinterpret_cast<char *>(0x1);
    ASSERT_EQ(cab_get_package_data(handle, &version, &count, &comps), 0);
    EXPECT_EQ(version, nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(str(comps[0], comps[0]->comp), "42");
    EXPECT_EQ(str(comps[0], comps[0]->fqdd), "fw/x.bin");
    EXPECT_NE(root.log().find("cab_get_package_data: package_path = " + dir + "/Catalog.xml\n"),
              std::string::npos);

    // Payloads: everything in the payload subdirectory, unsorted, flat.
    uint32_t n = 7;
    char **paths = nullptr;
    // Without a payload subdirectory the call gives -2.
    EXPECT_EQ(cab_get_payload_dir(handle, &n, &paths), -2);
    ::mkdir((dir + "/payload").c_str(), 0755);
    ::mkdir((dir + "/payload/sub").c_str(), 0755);
    write_file(dir + "/payload/a.bin", "a");
    // The listing names the file and the subdirectory itself but does not go into sub. The order
    // is not fixed, hence the sort.
    ASSERT_EQ(cab_get_payload_dir(handle, &n, &paths), 0);
    ASSERT_EQ(n, 2u);
    std::vector<std::string> listed = {paths[0], paths[1]};
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed[0], dir + "/payload/a.bin");
    EXPECT_EQ(listed[1], dir + "/payload/sub");
    // The caller frees each path and then the array.
    for (uint32_t i = 0; i < n; ++i)
        std::free(paths[i]);
    std::free(paths);

    // Cleanup leaves Catalog.xml in place.
    EXPECT_EQ(cab_cleanup(handle), 0);
    EXPECT_TRUE(zokfw::test::exists(dir + "/Catalog.xml"));
    EXPECT_EQ(cab_cleanup(nullptr), -1);
    EXPECT_EQ(cab_get_payload_dir(nullptr, &n, &paths), -1);
    EXPECT_EQ(cab_get_package_data(nullptr, nullptr, &count, &comps), -1);
}

/* The catalog directory and the catalog in it are reused from parse to
 * parse: a link planted at either name is never followed. */
TEST_F(CatalogTest, LinksAtTheCatalogPathsAreNotFollowed)
{
    const std::string src = root.path("/tmp/src");
    ::mkdir(src.c_str(), 0755);
    write_file(src + "/Other.xml", "<Manifest/>");
    const std::string cab = root.path("/tmp/other.cab");
    ASSERT_EQ(run("cd '" + src + "' && gcab -c -z '" + cab + "' Other.xml >/dev/null"), 0);
    const std::string dir = root.path(zokfw::paths::kCatalogDir);
    const std::string elsewhere = root.path("/tmp/elsewhere");
    ::mkdir(elsewhere.c_str(), 0755);

    // The directory itself: nothing is written through the link.
    zokfw::test::remove_tree(dir);
    // With the directory name a link, cab_parse fails and writes nothing into the link's target;
    // the log names the path without the test root.
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
    EXPECT_EQ(cab_parse(cab.c_str()), nullptr);
    EXPECT_FALSE(zokfw::test::exists(elsewhere + "/Other.xml"));
    EXPECT_NE(root.log().find("cab_parse: Unable to create /var/nand_share/catalog\n"),
              std::string::npos);
    ASSERT_EQ(::unlink(dir.c_str()), 0);

    // The catalog: a link to another catalog is not read as this one.
    const std::string foreign = write_catalog(
        R"(<SoftwareComponent path="foreign"><SupportedDevices><Device componentID="9"/>)"
        R"(</SupportedDevices></SoftwareComponent></Manifest>)",
        "foreign.xml");
    void *handle = cab_parse(cab.c_str());
    ASSERT_NE(handle, nullptr);
    // A link at Catalog.xml to a valid catalog is refused with -1 and no records.
    ASSERT_EQ(::symlink(foreign.c_str(), (dir + "/Catalog.xml").c_str()), 0);
    EXPECT_EQ(cab_get_package_data(handle, nullptr, &count, &comps), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(root.log().find("parseCatalogXML: Unable to open " + dir + "/Catalog.xml\n"),
              std::string::npos);

    // The same catalog as a plain file is read.
    ASSERT_EQ(::unlink((dir + "/Catalog.xml").c_str()), 0);
    // A hard link is a plain file at that name, so the same catalog is read this time.
    ASSERT_EQ(::link(foreign.c_str(), (dir + "/Catalog.xml").c_str()), 0);
    ASSERT_EQ(cab_get_package_data(handle, nullptr, &count, &comps), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(str(comps[0], comps[0]->fqdd), "foreign");
}

TEST_F(CatalogTest, ParseFailures)
{
    const std::string bogus = root.path("/tmp/bogus.cab");
    // The signature alone is not enough: the rest fails to parse and no handle is returned.
    write_file(bogus, "MSCF but nothing else");
    EXPECT_EQ(cab_parse(bogus.c_str()), nullptr);

    // Without its parent directory the catalog directory cannot be created, and that failure is
    // logged.
    zokfw::test::remove_tree(root.path("/var/nand_share"));
    EXPECT_EQ(cab_parse(bogus.c_str()), nullptr);
    EXPECT_NE(root.log().find("cab_parse: Unable to create /var/nand_share/catalog\n"),
              std::string::npos);
}

} // namespace
