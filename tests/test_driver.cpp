/* The zokfw command: exit codes and the listing in the log. */
#include "support/packages.h"
#include "support/testenv.h"

#include <unistd.h>

#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

std::string zokfw_cmd()
{
    return build_dir() + "/zokfw";
}

class Driver : public ::testing::Test {
protected:
    // Each test gets its own TempRoot with a chassis platform name; the other-platform case below
    // relies on it, since a package naming a different platform is refused with -2 instead of -1.
    void SetUp() override { root.set_chassis("platform_name=Harvelink X1\n"); }
    /* Runs the command below the test root; its exit status as the int
     * main returned (one byte). */
    int zokfw(const std::string &args)
    {
        // Output is discarded, so only the log file is checked; the cast turns the exit byte back
        // into main's int, e.g. a main returning -1 exits with 255 and reads here as -1, and 254
        // reads as -2.
        return static_cast<signed char>(run(zokfw_cmd() + " " + args + " >/dev/null 2>&1"));
    }
    // Keeps only the component lines, recognised by their fixed prefix of four spaces and "comps["
    // (ten characters), so other log lines can change without breaking the expected listings.
    std::vector<std::string> listing()
    {
        std::vector<std::string> out;
        for (const auto &line : split_lines(root.log()))
            if (line.compare(0, 10, "    comps[") == 0)
                out.push_back(line);
        return out;
    }
    TempRoot root;
};

TEST_F(Driver, WithoutArgumentsFailsSilently)
{
    // Without a URL the command returns -1 before logging anything, so the log stays empty.
    EXPECT_EQ(-1, zokfw(""));
    EXPECT_EQ("", root.log());
}

// Each input fails at a different step of the command, and each step has its own exit status and
// log line.
TEST_F(Driver, FailedStepsExitWithTheirLogLine)
{
    const std::string text = root.path("/notes.txt");
    write_file(text, "not a package\n");
    const std::string broken = root.path("/broken.zip");
    // Unlike notes.txt, this file gets past parser selection and fails while parsing, as its
    // expected log line shows.
    write_file(broken, "PK\x03\x04 truncated");
    const std::string no_metadata = root.path("/nometa.zip");
    // An archive without metadata.txt fails in package-data parsing with -1.
    ASSERT_TRUE(make_zip(no_metadata, {{"fan.bin", "x"}}));
    const std::string other_platform = root.path("/other.zip");
    // The metadata names a platform other than the one SetUp wrote, which gives -2, the only
    // status here other than -1.
    ASSERT_TRUE(make_zip(other_platform, {{"metadata.txt", "pkg,1.0,Harvelink Z9\n"}}));

    struct Case {
        std::string url;
        int status;
        const char *log;
    } cases[] = {
        {"file://" + root.path("/missing.zip"), -1, "Error getting file -3\n"},
        {"file://" + text, -1, "Error finding parser\n"},
        {"file://" + broken, -1, "Error parsing file\n"},
        {"file://" + no_metadata, -1, "Error parsing package data -1\n"},
        {"file://" + other_platform, -2, "Error parsing package data -2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        ::unlink(root.path("/tmp/zokfwup.log").c_str());
        EXPECT_EQ(c.status, zokfw(c.url + " someone secret"));
        const std::string log = root.log();
        EXPECT_NE(std::string::npos, log.find(c.log)) << log;
        EXPECT_EQ(std::string::npos, log.find("comps["));
    }
    EXPECT_TRUE(exists(text)) << "a local file is not a temporary copy";
}

TEST_F(Driver, ListsTheComponentsOfAChassisPackage)
{
    const std::string pkg = root.path("/chassis.zip");
    // The metadata's first line gives component 0, with version 4.2 and a fixed name; the fan line
    // gives component 1, whose 0x1f is listed as pciid 1f.
    ASSERT_TRUE(make_zip(pkg, {{"metadata.txt", "pkg,4.2\nfan,fan.bin,0x1f\n"}, {"fan.bin", "fw"}}));
    EXPECT_EQ(0, zokfw("file://" + pkg));
    EXPECT_EQ((std::vector<std::string>{
                  "    comps[0]->index       = 0",
                  "    comps[0]->updateable  = 0",
                  "    comps[0]->pciid       = 0",
                  "    comps[0]->rev         = 4.2",
                  "    comps[0]->componentID = ",
                  "    comps[0]->name        = Chassis Infrastructure",
                  "    comps[1]->index       = 1",
                  "    comps[1]->updateable  = 0",
                  "    comps[1]->pciid       = 1f",
                  "    comps[1]->rev         = ",
                  "    comps[1]->componentID = ",
                  "    comps[1]->name        = fan",
              }),
              listing());
    EXPECT_NE(std::string::npos,
              root.log().find("get_parser: Found valid parser for file. Parser is Chassis Package (1)\n"));
    /* No cleanup: what the parser unpacked stays for inspection. */
    EXPECT_TRUE(exists(root.path("/fwupd/chassis/fan.bin")));
    EXPECT_TRUE(exists(pkg));
}

TEST_F(Driver, ListsTheComponentsOfASignedPackage)
{
    // The key is installed under /etc/zokfw/keys so that the signature made below verifies.
    SigningKey key(root.dir(), root.path("/etc/zokfw/keys"));
    const std::string pkg = root.path("/signed.zip");
    ASSERT_TRUE(make_zip(pkg, {{"package.xml", zok_manifest("2.0", {{"55", "Disk FW", "vendorID=\"a\" subDeviceID=\"b\""}})},
                               {"payload/", ""},
                               {"payload/fw.bin", "fw"}}));
    ASSERT_TRUE(key.sign(pkg));
    EXPECT_EQ(0, zokfw("file://" + pkg));
    // The pciid is built from the manifest attributes: vendorID "a" and subDeviceID "b" are listed
    // as a00000000000b.
    EXPECT_EQ((std::vector<std::string>{
                  "    comps[0]->index       = 0",
                  "    comps[0]->updateable  = 0",
                  "    comps[0]->pciid       = a00000000000b",
                  "    comps[0]->rev         = 2.0",
                  "    comps[0]->componentID = 55",
                  "    comps[0]->name        = Disk FW",
              }),
              listing());
    EXPECT_TRUE(exists(root.path("/tmp/zok_dest/payload/fw.bin")));

    /* Started without standard output, the listing capture still works. */
    ::unlink(root.path("/tmp/zokfwup.log").c_str());
    // ">&-" closes standard output; the command must still run and write its listing to the log.
    EXPECT_EQ(0, run(zokfw_cmd() + " file://" + pkg + " >&- 2>/dev/null"));
    // Six lines: the six fields of the package's single component.
    EXPECT_EQ(6u, listing().size());
}

// A signed manifest with no components still parses as ZOK and exits 0, but no comps lines are
// logged.
TEST_F(Driver, PackageWithoutComponentsSucceedsWithoutListing)
{
    SigningKey key(root.dir(), root.path("/etc/zokfw/keys"));
    const std::string pkg = root.path("/empty.zip");
    ASSERT_TRUE(make_zip(pkg, {{"package.xml", zok_manifest("1.0", {})}, {"payload/", ""}}));
    ASSERT_TRUE(key.sign(pkg));
    EXPECT_EQ(0, zokfw("file://" + pkg));
    EXPECT_EQ(std::vector<std::string>{}, listing());
    EXPECT_NE(std::string::npos, root.log().find("Parser is ZOK (0)"));
}

} // namespace
