/* The chassis package: recognition, unpacking into /fwupd/chassis, the
 * payload list, metadata.txt with its platform check and update policies,
 * and the recursive removal. */
#include "formats/chassis.h"
#include "support/fetch_servers.h"
#include "support/files.h"
#include "support/package_data.h"
#include "support/packages.h"
#include "support/testenv.h"

#include "zokfw/records.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

// Gives a parsed package a way to read a component's string fields, each of which holds a byte
// offset counted from the start of that component's own record.
struct Parsed : ParsedPackage {
    // Looks up component i and turns the offset stored in the chosen member into text. i must be
    // below count, because comps[i] is read without a check.
    std::string str(uint32_t i, uint32_t PackageComponent::*field) const
    {
        const PackageComponent *c = comps[i];
        // An offset of zero stands for a field the line did not supply and yields "<absent>", so
        // present and missing fields compare with the same EXPECT_EQ.
        return c->*field ? reinterpret_cast<const char *>(c) + c->*field : "<absent>";
    }
};

// Each test gets its own TempRoot. Paths are built with root.path, and what the code under test
// logged is read back with root.log.
class ChassisPkg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Matches the "Harvelink X1" platform field written in most package headers below;
        // PlatformNameComesFromTheFruField sets other names per case.
        root.set_chassis("platform_name=Harvelink X1\n");
    }
    /* Installed type-9 components as the simulated provider reports them. */
    void install(const std::vector<std::string> &components)
    {
        // Writes an INI that names one provider, "chassisprov", whose configuration lists the
        // given pipe-separated component lines as installed components.
        root.write_ini({root.add_provider("chassisprov", components_conf(components))});
    }
    // Writes the text to metadata.txt under the root and parses it, keeping the return code in
    // p.result so that refusing cases can still check version, count and comps.
    void parse_text(const std::string &text, Parsed &p)
    {
        const std::string path = root.path("/metadata.txt");
        write_file(path, text);
        p.result = parseMetadataTXT(path.c_str(), &p.version, &p.count, &p.comps);
    }
    // Copies the paths, frees each one and then the array with free, and sorts the copy so the
    // expected lists need not depend on the order of the listing.
    std::vector<std::string> payloads(void *handle)
    {
        uint32_t count = 0;
        char **paths = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value; on failure count stays 0 and the list comes back empty.
        EXPECT_EQ(0, chassis_get_payload_dir(handle, &count, &paths));
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i) {
            out.push_back(paths[i]);
            std::free(paths[i]);
        }
        std::free(paths);
        std::sort(out.begin(), out.end());
        return out;
    }
    TempRoot root;
};

// Only three four-byte signatures starting with "PK" are accepted. Other magic, a two-byte file, a
// missing file and null all give 0, and each rejection with content writes exactly one log line.
TEST_F(ChassisPkg, RecognisesZipSignaturesOnly)
{
    struct Case {
        std::string bytes;
        int expected;
        const char *log;
    } cases[] = {
        {std::string("PK\x03\x04rest", 8), 1, nullptr},
        {std::string("PK\x05\x06", 4), 1, nullptr},
        {std::string("PK\x07\x08", 4), 1, nullptr},
        {"text", 0, "chassis_is_valid: unknown magic = 74786574\n"},
        {std::string("PK\x03\x05", 4), 0, "chassis_is_valid: unknown magic = 5034b50\n"},
        {"PK", 0, "chassis_is_valid: File is not large enough to be chassis file\n"},
    };
    // The log file is removed before each call so root.log holds that call's output alone;
    // accepted files must log nothing at all.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log ? c.log : "zip");
        const std::string path = root.path("/candidate");
        write_file(path, c.bytes);
        ::unlink(root.path("/tmp/zokfwup.log").c_str());
        EXPECT_EQ(c.expected, chassis_is_valid(path.c_str()));
        EXPECT_EQ(c.log ? c.log : "", root.log());
    }
    EXPECT_EQ(0, chassis_is_valid(root.path("/missing").c_str()));
    EXPECT_EQ(0, chassis_is_valid(nullptr));
}

TEST_F(ChassisPkg, UnpacksListsDescribesAndRemovesAPackage)
{
    const std::string pkg = root.path("/chassis.zip");
    // The "sub/" entry shows that directories appear in the payload list. The expected list also
    // shows that manifest.txt is left out of it even though the archive holds it.
    ASSERT_TRUE(make_zip(pkg, {{"metadata.txt", "pkg,4.10,Harvelink X1\nfan,fan.bin,0x10,2.00,GT,YES\n"},
                               {"manifest.txt", "not read\n"},
                               {"fan.bin", "version=2.00\n"},
                               {"sub/", ""}}));
    void *handle = chassis_parse(pkg.c_str());
    ASSERT_NE(nullptr, handle);
    const std::string dir = root.path("/fwupd/chassis");
    // The handle is the directory path itself as a C string, not an opaque object.
    EXPECT_EQ(dir, static_cast<const char *>(handle));

    EXPECT_EQ((std::vector<std::string>{dir + "/fan.bin", dir + "/metadata.txt", dir + "/sub"}),
              payloads(handle));

    // Record 0 is the package header and record 1 the fan line, so the count is one more than the
    // number of component lines.
    Parsed p;
    p.result = chassis_get_package_data(handle, &p.version, &p.count, &p.comps);
    ASSERT_EQ(0, p.result);
    EXPECT_STREQ("4.10", p.version);
    ASSERT_EQ(2u, p.count);
    // The header's fqdd holds the full path of the metadata.txt it was read from, while a
    // component's fqdd holds the file name exactly as the line wrote it.
    EXPECT_EQ(dir + "/metadata.txt", p.str(0, &PackageComponent::fqdd));
    EXPECT_EQ("fan.bin", p.str(1, &PackageComponent::fqdd));
    EXPECT_NE(std::string::npos,
              root.log().find("chassis_get_package_data: package_path = " + dir + "/metadata.txt\n"));

    // Cleanup removes the whole unpacked directory, and a null handle gives -1.
    EXPECT_EQ(0, chassis_cleanup(handle));
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(-1, chassis_cleanup(nullptr));
}

// Files and directories already present in the scratch directory before unpacking must not show up
// among the payloads of the new package.
TEST_F(ChassisPkg, LeftoversOfAnEarlierPackageAreNeverPayloads)
{
    const std::string dir = root.path("/fwupd/chassis");
    write_file(dir + "/stale.bin", "old firmware");
    write_file(dir + "/olddir/deep.bin", "old firmware");
    const std::string pkg = root.path("/chassis.zip");
    ASSERT_TRUE(make_zip(pkg, {{"metadata.txt", "pkg,1.0\n"}, {"new.bin", "x"}}));
    void *handle = chassis_parse(pkg.c_str());
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ((std::vector<std::string>{dir + "/metadata.txt", dir + "/new.bin"}), payloads(handle));
}

// A symlink placed at the scratch path must end up replaced by a real directory, and the directory
// it pointed to must keep its contents.
TEST_F(ChassisPkg, ScratchPathReplacedByALinkIsNotFollowed)
{
    const std::string victim = root.path("/victim");
    write_file(victim + "/precious", "keep me");
    ASSERT_EQ(0, ::symlink(victim.c_str(), root.path("/fwupd/chassis").c_str()));
    const std::string pkg = root.path("/chassis.zip");
    ASSERT_TRUE(make_zip(pkg, {{"metadata.txt", "pkg,1.0\n"}}));
    ASSERT_NE(nullptr, chassis_parse(pkg.c_str()));
    EXPECT_EQ("keep me", read_file(victim + "/precious"));
    struct stat st;
    ASSERT_EQ(0, ::lstat(root.path("/fwupd/chassis").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The four archives climb out with "..", climb out through a subdirectory, use an absolute name,
// and write through a link member pointing at "..". Each must make chassis_parse fail and leave no
// file or link behind.
TEST_F(ChassisPkg, HostileArchivesWriteNothingOutsideTheDestination)
{
    const std::vector<std::vector<RawEntry>> archives = {
        {{"metadata.txt", "pkg,1.0\n"}, {"../escape.txt", "slip"}},
        {{"metadata.txt", "pkg,1.0\n"}, {"sub/../../escape.txt", "slip"}},
        {{"metadata.txt", "pkg,1.0\n"}, {root.path("/escape.txt"), "absolute"}},
        {{"link", "..", true}, {"link/escape.txt", "through a link"}},
    };
    for (const auto &entries : archives) {
        // The last entry is the one that differs between archives, so it labels the case.
        SCOPED_TRACE(entries.back().name);
        const std::string pkg = root.path("/hostile.zip");
        ASSERT_TRUE(make_raw_zip(pkg, entries));
        EXPECT_EQ(nullptr, chassis_parse(pkg.c_str()));
        EXPECT_FALSE(exists(root.path("/fwupd/escape.txt")));
        EXPECT_FALSE(exists(root.path("/escape.txt")));
        EXPECT_FALSE(exists(root.path("/fwupd/chassis/link")));
    }
}

/* The provider opens each component's file below the package's directory:
 * only plain names of files the archive unpacked may reach it. */
TEST_F(ChassisPkg, ComponentFileNamesMustBeFilesOfThePackage)
{
    // This name is also stored in the archive, so only its length can make it fail.
    const std::string long_name(64, 'f');
    struct Case {
        std::string line;
        const char *why; /* null: accepted */
    } cases[] = {
        {"fan,fan.bin,0x1,2.0,GT,YES", nullptr},
        {"fan,fan.bin,0x1,2.0,GT,NO", nullptr},
        {"fan,/etc/hostname,0x1,2.0,GT,YES", "is a path"},
        {"fan,../../../../etc/hostname,0x1,2.0,GT,YES", "is a path"},
        {"fan,sub/inner.bin,0x1,2.0,GT,YES", "is a path"},
        {"fan,..,0x1,2.0,GT,YES", "is not a file name"},
        {"fan,.,0x1,2.0,GT,YES", "is not a file name"},
        {"fan", "is empty"},
        {"fan,missing.bin,0x1,2.0,GT,YES", "is not a file of the package"},
        {"fan,sub,0x1,2.0,GT,YES", "is not a file of the package"},
        {"fan,tab\tname.bin,0x1,2.0,GT,YES", "holds a control character"},
        {"fan,esc\x1b]0;x.bin,0x1,2.0,GT,YES", "holds a control character"},
        /* would reach the provider cut to another name */
        {"fan," + long_name + ",0x1,2.0,GT,YES", "is too long"},
        /* a force-only entry is still a file sent on --force */
        {"fan,missing.bin,0x1,2.0,GT,YES\npsu,fan.bin,0x2,1.0,XX,NO", "is not a file of the package"},
    };
    // The archive always holds fan.bin, sub/inner.bin and the long name. The "missing.bin" and
    // "sub" cases therefore fail only because no plain file of that name was unpacked.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string pkg = root.path("/chassis.zip");
        ASSERT_TRUE(make_raw_zip(pkg, {{"metadata.txt", "pkg,1.0\n" + c.line + "\n"},
                                       {"fan.bin", "fan firmware"},
                                       {"sub/inner.bin", "inner"},
                                       {long_name, "long"}}));
        ::unlink(root.path("/tmp/zokfwup.log").c_str());
        void *handle = chassis_parse(pkg.c_str());
        ASSERT_NE(nullptr, handle);
        Parsed p;
        p.result = chassis_get_package_data(handle, &p.version, &p.count, &p.comps);
        // An accepted line gives two records: the header and the one component.
        if (c.why == nullptr) {
            EXPECT_EQ(0, p.result);
            EXPECT_EQ(2u, p.count);
            EXPECT_STREQ("1.0", p.version);
        } else {
            // A refusal clears every output, so a caller never receives part of the list.
            EXPECT_EQ(-1, p.result);
            EXPECT_EQ(0u, p.count);
            EXPECT_EQ(nullptr, p.comps);
            EXPECT_EQ(nullptr, p.version);
            const std::string log = root.log();
            EXPECT_NE(std::string::npos, log.find("chassis_get_package_data: Refusing package: the file"))
                << log;
            EXPECT_NE(std::string::npos, log.find(std::string(" of line 1 ") + c.why + "\n")) << log;
            // A name holding ESC must be reported without the raw byte, since it could otherwise
            // act on a terminal showing the log.
            EXPECT_EQ(std::string::npos, log.find('\x1b')) << "raw control bytes reached the log";
        }
        // Cleaning up after each case lets the next unpack start from an empty directory; the
        // return code is not the point here.
        chassis_cleanup(handle);
    }
}

TEST_F(ChassisPkg, MetadataLinesAreBounded)
{
    // 4096 bytes is the largest accepted line length, and the line feed is not counted: the
    // at_limit case passes with or without one.
    const std::string at_limit(4096, 'n');
    const std::string over(4097, 'n');
    struct Case {
        std::string text;
        int result;
        uint32_t count;
        const char *log;
    } cases[] = {
        {"pkg,1.0\n" + at_limit + "\n", 0, 2, nullptr},
        {"pkg,1.0\n" + at_limit, 0, 2, nullptr},
        {"pkg,1.0\n" + over + "\n", -1, 0, "parseMetadataTXT: Line 1 is longer than 4096 bytes\n"},
        {"pkg,1.0\nfan,fan.bin\n" + over, -1, 0, "parseMetadataTXT: Line 2 is longer than 4096 bytes\n"},
        {"pkg," + over + "\n", -1, 0, "parseMetadataTXT: Line 0 is longer than 4096 bytes\n"},
        /* 1 MiB without a line end: refused after 4 KiB, not held whole */
        {"pkg,1.0\n" + std::string(1 << 20, 'x'), -1, 0,
         "parseMetadataTXT: Line 1 is longer than 4096 bytes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        ::unlink(root.path("/tmp/zokfwup.log").c_str());
        Parsed p;
        parse_text(c.text, p);
        EXPECT_EQ(c.result, p.result);
        EXPECT_EQ(c.count, p.count);
        // Only the accepted cases have a second record. Its name is the whole 4096-byte line,
        // because the line holds no comma.
        if (c.count > 1) {
            EXPECT_EQ(at_limit, p.str(1, &PackageComponent::name));
        }
        // find rather than equality, because other lines may be logged before the refusal.
        if (c.log != nullptr) {
            EXPECT_NE(std::string::npos, root.log().find(c.log)) << root.log();
        }
    }
}

/* A package that fails half way leaves neither its files nor the directory:
 * the first member unpacks, the second fails its CRC. */
TEST_F(ChassisPkg, AFailedUnpackLeavesNothingBehind)
{
    const std::string pkg = root.path("/damaged.zip");
    // The two seeds give different contents, so the search below finds b.bin's slice and not
    // a.bin's.
    const std::string good = random_bytes(2000, 1);
    const std::string bad = random_bytes(2000, 2);
    ASSERT_TRUE(make_raw_zip(pkg, {{"metadata.txt", "pkg,1.0\n"}, {"a.bin", good}, {"b.bin", bad}}));
    std::string bytes = read_file(pkg);
    // Finds a 32-byte slice from the middle of b.bin's data in the raw archive. Flipping one byte
    // there with XOR 0x55 damages the data but no header, so only b.bin's CRC check fails, after
    // a.bin has already been written.
    const size_t at = bytes.find(bad.substr(1000, 32));
    ASSERT_NE(std::string::npos, at) << "b.bin's data is not stored as is";
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    write_file(pkg, bytes);

    EXPECT_EQ(nullptr, chassis_parse(pkg.c_str()));
    // Even a.bin, already written when the CRC check failed, must be gone together with the
    // directory.
    EXPECT_FALSE(exists(root.path("/fwupd/chassis")));
}

/* A write that fails part way (here the file size limit) stops the
 * unpacking, which then leaves nothing behind either. */
TEST_F(ChassisPkg, AWriteFailurePartWayLeavesNothingBehind)
{
    const std::string pkg = root.path("/big.zip");
    ASSERT_TRUE(make_raw_zip(pkg, {{"metadata.txt", "pkg,1.0\n"}, {"a.bin", random_bytes(20000, 5)},
                                   {"b.bin", random_bytes(200000, 6)}}));
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(chassis_parse(pkg.c_str()) == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unpacking did not fail";
    // The parent checks the file system only after the child has finished, so both the directory
    // and the log line reflect the completed failure.
    EXPECT_FALSE(exists(root.path("/fwupd/chassis")));
    EXPECT_NE(std::string::npos, root.log().find("chassis_parse: unable to write below " +
                                                 root.path("/fwupd/chassis")))
        << root.log();
}

/* The scratch file system is a small tmpfs in a private mount namespace. */
TEST_F(ChassisPkg, PackagesLargerThanTheFreeSpaceAreRefusedBeforeUnpacking)
{
    // Against the 64 KiB tmpfs mounted below, 8000 bytes fits and a 200000-byte member does not.
    struct Case {
        const char *what;
        std::vector<RawEntry> members;
        bool fits;
    } cases[] = {
        {"fits", {{"metadata.txt", "pkg,1.0\nfan,fan.bin\n"}, {"fan.bin", random_bytes(8000, 3)}}, true},
        {"one large file", {{"metadata.txt", "pkg,1.0\n"}, {"big.bin", random_bytes(200000, 4)}}, false},
        /* 1 byte each, but each takes a whole block */
        {"many small files", {}, false},
    };
    // Built here rather than in the initializer: metadata.txt plus 40 one-byte files named f0 to
    // f39.
    cases[2].members.push_back({"metadata.txt", "pkg,1.0\n"});
    for (int i = 0; i < 40; ++i)
        cases[2].members.push_back({"f" + std::to_string(i), "x"});

    const std::string scratch = root.path("/fwupd");
    std::string why;
    // The mount is made in a private mount namespace, so the small tmpfs over the fwupd scratch
    // path is seen only by this lambda's code.
    const NamespaceRun run = run_in_mount_namespace(
        [&] {
            // If the mount fails, the failure is recorded and the lambda returns before any case
            // runs on the real scratch directory.
            if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=64k") != 0) {
                ADD_FAILURE() << "tmpfs mount failed: " << std::strerror(errno);
                return;
            }
            for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                const std::string pkg = root.path("/pkg.zip");
                ASSERT_TRUE(make_raw_zip(pkg, c.members));
                ::unlink(root.path("/tmp/zokfwup.log").c_str());
                void *handle = chassis_parse(pkg.c_str());
                // The fitting package is cleaned up so the next case starts with the tmpfs empty
                // again.
                if (c.fits) {
                    EXPECT_NE(nullptr, handle);
                    chassis_cleanup(handle);
                    continue;
                }
                // The "no space" line and the absent directory show the package was refused before
                // anything was unpacked.
                EXPECT_EQ(nullptr, handle);
                EXPECT_NE(std::string::npos, root.log().find("chassis_parse: no space in " +
                                                             scratch + "/chassis"))
                    << root.log();
                EXPECT_FALSE(exists(scratch + "/chassis"));
            }
        },
        &why);
    // Unavailable skips the test rather than failing it, with the reason returned in why.
    if (run == NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace for a small scratch file system: " << why;
    EXPECT_EQ(NamespaceRun::Passed, run);
}

// A file that starts with the zip signature but holds no zip structure, and a missing file, both
// make extractChassis return -1.
TEST_F(ChassisPkg, ExtractionResultsMapNotAZipAndNoMatchToMinusOne)
{
    const std::string text = root.path("/text.zip");
    write_file(text, "PK\x03\x04 but not a zip at all");
    EXPECT_EQ(-1, extractChassis(text.c_str(), root.path("/fwupd").c_str()));
    EXPECT_EQ(nullptr, chassis_parse(text.c_str()));
    EXPECT_EQ(-1, extractChassis(root.path("/missing.zip").c_str(), root.path("/fwupd").c_str()));
}

// The header is "tag,version[,platform]", and the tag is not checked ("x,1.2.3" passes). Empty
// text gives 0 with no records, a wrong or empty platform gives -2, and a line without a comma
// gives -1.
TEST_F(ChassisPkg, HeaderLines)
{
    struct Case {
        const char *text;
        int result;
        const char *version; /* vendor_version; null = not written */
        uint32_t count;
    } cases[] = {
        {"", 0, nullptr, 0},
        {"pkg,1.2.3\n", 0, "1.2.3", 1},
        {"x,1.2.3", 0, "1.2.3", 1},
        {"pkg,1.2.3\r\n", 0, "1.2.3", 1},
        {"pkg,7.0,Harvelink X1\n", 0, "7.0", 1},
        {"pkg,7.0,Harvelink X1\r\n", 0, "7.0", 1},
        {"pkg,7.0,Harvelink X2\n", -2, nullptr, 0},
        {"pkg,7.0,\n", -2, nullptr, 0},
        {"no comma here\n", -1, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p;
        parse_text(c.text, p);
        EXPECT_EQ(c.result, p.result);
        if (c.version)
            EXPECT_STREQ(c.version, p.version);
        else
            EXPECT_EQ(nullptr, p.version);
        ASSERT_EQ(c.count, p.count);
        if (c.count == 0) {
            EXPECT_EQ(nullptr, p.comps);
            continue;
        }
        // The header record always has index 0 and type 9 with no flags, no pciid and no comp;
        // only its strings vary.
        const PackageComponent *r0 = p.comps[0];
        EXPECT_EQ(0u, r0->index);
        EXPECT_EQ(9u, r0->type);
        EXPECT_EQ(0u, r0->flags);
        EXPECT_EQ(0u, r0->pciid);
        EXPECT_EQ(0u, r0->comp);
        EXPECT_EQ(48u, r0->rev);
        // The version is stored again in the header's rev string.
        EXPECT_EQ(c.version, p.str(0, &PackageComponent::rev));
        EXPECT_EQ("Chassis Infrastructure", p.str(0, &PackageComponent::name));
        EXPECT_EQ(root.path("/metadata.txt"), p.str(0, &PackageComponent::fqdd));
    }
    // The log is not cleared in this test, so these lines can come from any case above.
    const std::string log = root.log();
    EXPECT_NE(std::string::npos, log.find("parseMetadataTXT: Platform name is \"Harvelink X1\"\n"));
    EXPECT_NE(std::string::npos, log.find("parseMetadataTXT: Package is for \"Harvelink X2\"!\n"));
    EXPECT_NE(std::string::npos,
              log.find("parseMetadataTXT: Unable to parse manifest.txt (Line 0: no comma here)\n"));
}

// The platform name is cut at the first double blank and limited to 29 characters: the
// 35-character FRU name "Harvelink 0123456789012345678901234" is compared as "Harvelink
// 0123456789012345678". The lowercase "harvelink X1" counts as another platform, so the test is
// case-sensitive. The trailing blank in the header shows the platform field is compared exactly.
TEST_F(ChassisPkg, PlatformNameComesFromTheFruField)
{
    struct Case {
        const char *fru;
        const char *header;
        int result;
    } cases[] = {
        /* cut at the first double blank */
        {"Harvelink X1  rev B", "pkg,1.0,Harvelink X1\n", 0},
        /* only 29 characters fit the field */
        {"Harvelink 0123456789012345678901234", "pkg,1.0,Harvelink 0123456789012345678\n", 0},
        /* other platforms ignore the package's platform field */
        {"Other Box", "pkg,1.0,Harvelink X1\n", 0},
        {"harvelink X1", "pkg,1.0,Harvelink X9\n", 0},
        {"Harvelink X1", "pkg,1.0,Harvelink X1 \n", -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fru);
        root.set_chassis(std::string("platform_name=") + c.fru + "\n");
        Parsed p;
        parse_text(c.header, p);
        EXPECT_EQ(c.result, p.result);
    }
}

// Expected flags as whole values. GT gives 11 when the installed version is older and 13 when it
// is equal or newer. NE gives 13 only when equal. An unknown policy, no installed match or a
// differently named component gives 11, and a marker other than YES gives 9. "YESPLEASE" acts as
// YES and lowercase "yes" does not.
TEST_F(ChassisPkg, ComponentFlagsFollowMarkerPolicyAndInstalledVersion)
{
    struct Case {
        const char *line;
        const char *installed; /* version of the installed type-9 "fan"; null = none */
        uint32_t flags;
    } cases[] = {
        {"fan,fan.bin,0x10,2.00,GT,YES", "1.00", 11},
        {"fan,fan.bin,0x10,2.00,GT,YES", "2.00", 13},
        {"fan,fan.bin,0x10,2.00,GT,YES", "3.00", 13},
        {"fan,fan.bin,0x10,2.00,NE,YES", "1.00", 11},
        {"fan,fan.bin,0x10,2.00,NE,YES", "2.00", 13},
        {"fan,fan.bin,0x10,2.00,NE,YES", "3.00", 11},
        /* versions order as versions, not as bytes */
        {"fan,fan.bin,0x10,10.0,GT,YES", "9.0", 11},
        {"fan,fan.bin,0x10,9.0,GT,YES", "10.0", 13},
        {"fan,fan.bin,0x10,1.10,GT,YES", "1.9", 11},
        {"fan,fan.bin,0x10,10.0,NE,YES", "9.0", 11},
        /* no policy, no marker, no installed match */
        {"fan,fan.bin,0x10,2.00,XX,YES", "2.00", 11},
        {"fan,fan.bin,0x10,2.00,GT,NO", "2.00", 9},
        {"fan,fan.bin,0x10,2.00,GT,YESPLEASE", "2.00", 13},
        {"fan,fan.bin,0x10,2.00,GT,yes", "2.00", 9},
        {"fan,fan.bin,0x10,2.00,GT,YES", nullptr, 11},
        {"psu,psu.bin,0x10,2.00,GT,YES", "2.00", 11},
        /* five fields: no marker */
        {"fan,fan.bin,0x10,2.00,GT", "2.00", 9},
        /* line ends never reach a field */
        {"fan,fan.bin,0x10,2.00,GT,YES\r", "2.00", 13},
        {"fan,fan.bin,0x10,2.00,NE\r,YES\r", "2.00", 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " installed " + (c.installed ? c.installed : "none"));
        // The type-6 "fan" at 0x11 shares the name but is never matched: with only it installed,
        // the flags are the same as with no match.
        if (c.installed)
            install({std::string("0x10|1|9|0|0|Chassis.Fan.1|cid|fan|") + c.installed,
                     "0x11|1|6|0|0|Blade.1|cid|fan|0.1"});
        else
            install({"0x11|1|6|0|0|Blade.1|cid|fan|0.1"});
        Parsed p;
        parse_text(std::string("pkg,1.0\n") + c.line + "\n", p);
        ASSERT_EQ(0, p.result);
        ASSERT_EQ(2u, p.count);
        EXPECT_EQ(c.flags, p.comps[1]->flags);
    }
    // Shows the numeric comparison: 10.0 against 9.0 gives vercmp 1, although "10.0" sorts before
    // "9.0" byte by byte.
    EXPECT_NE(std::string::npos,
              root.log().find("parseMetadataTXT: Package Version = 10.0, Current Version = 9.0, "
                              "vercmp = 1, updatepol = GT\n"));
}

// Two installed type-9 components named fan: the equal 2.00 one sets the force-only value 13, and
// the older 1.00 one found after it does not clear it.
TEST_F(ChassisPkg, OnceForceOnlyStaysForceOnly)
{
    install({"0x10|1|9|0|0|A|c|fan|2.00", "0x11|1|9|0|0|B|c|fan|1.00"});
    Parsed p;
    parse_text("pkg,1.0\nfan,fan.bin,0x10,2.00,GT,YES\n", p);
    ASSERT_EQ(2u, p.count);
    EXPECT_EQ(13u, p.comps[1]->flags);
}

// pciid takes hex, decimal and octal forms, so 0x10, 16 and 020 all give 16, and 0x1ffffffff gives
// 0xffffffff. Empty fields are skipped, so in "a,,b" the file field is "b".
TEST_F(ChassisPkg, ComponentLineFields)
{
    const std::string long_name(300, 'n');
    struct Case {
        std::string line;
        const char *name, *file, *rev;
        uint64_t pciid;
    } cases[] = {
        {"fan,fan.bin,0x10,2.00,GT,YES", "fan", "fan.bin", "2.00", 16},
        {"fan,fan.bin,16,2.00", "fan", "fan.bin", "2.00", 16},
        {"fan,fan.bin,020,2.00\r", "fan", "fan.bin", "2.00", 16},
        {"fan,fan.bin,0x1ffffffff", "fan", "fan.bin", "<absent>", 0xffffffffu},
        {"a,,b", "a", "b", "<absent>", 0},
        {"a", "a", "<absent>", "<absent>", 0},
        {",,,", "<absent>", "<absent>", "<absent>", 0},
        {long_name + ",fw.bin,1,1.0", long_name.c_str(), "fw.bin", "1.0", 1},
        {"fan,fan.bin,0x10,2.00,GT,YES,extra,more", "fan", "fan.bin", "2.00", 16},
    };
    std::string text = "pkg,1.0\n";
    for (const auto &c : cases)
        text += c.line + "\n";
    Parsed p;
    parse_text(text, p);
    ASSERT_EQ(0, p.result);
    // One header record plus the nine component lines gives 10 records.
    ASSERT_EQ(1 + sizeof cases / sizeof cases[0], p.count);
    for (uint32_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.line);
        const PackageComponent *r = p.comps[i + 1];
        EXPECT_EQ(i + 1, r->index);
        EXPECT_EQ(9u, r->type);
        EXPECT_EQ(0u, r->updateable);
        EXPECT_EQ(0u, r->comp);
        EXPECT_EQ(c.pciid, r->pciid);
        EXPECT_EQ(c.name, p.str(i + 1, &PackageComponent::name));
        EXPECT_EQ(c.file, p.str(i + 1, &PackageComponent::fqdd));
        EXPECT_EQ(c.rev, p.str(i + 1, &PackageComponent::rev));
    }
    // Fields past the sixth are each logged and ignored, counted from 0 as fields 6 and 7 of the
    // ninth component line.
    const std::string log = root.log();
    EXPECT_NE(std::string::npos,
              log.find("parseMetadataTXT: Unable to parse manifest.txt (Line 9: Field 6: extra)\n"));
    EXPECT_NE(std::string::npos,
              log.find("parseMetadataTXT: Unable to parse manifest.txt (Line 9: Field 7: more)\n"));
}

// A missing metadata.txt, a null path or handle, and a directory holding no metadata all give -1.
// A payload listing of a nonexistent directory gives -2 instead.
TEST_F(ChassisPkg, MissingMetadataAndNullArguments)
{
    Parsed p;
    EXPECT_EQ(-1, parseMetadataTXT(root.path("/nothing.txt").c_str(), &p.version, &p.count, &p.comps));
    EXPECT_EQ(-1, parseMetadataTXT(nullptr, &p.version, &p.count, &p.comps));
    EXPECT_EQ(-1, chassis_get_package_data(nullptr, &p.version, &p.count, &p.comps));
    const std::string empty_dir = root.path("/fwupd/empty");
    ::mkdir(empty_dir.c_str(), 0755);
    EXPECT_EQ(-1, chassis_get_package_data(const_cast<char *>(empty_dir.c_str()), &p.version,
                                           &p.count, &p.comps));
    uint32_t count = 7;
    char **paths = nullptr;
    EXPECT_EQ(-1, chassis_get_payload_dir(nullptr, &count, &paths));
    EXPECT_EQ(-2, chassis_get_payload_dir(const_cast<char *>("/no/such/dir"), &count, &paths));
    EXPECT_EQ(nullptr, chassis_parse(nullptr));
}

// Cuts at the first line feed, then at the first carriage return in what is left: "a\rb\nc"
// becomes "a\rb", then "a". Null is accepted.
TEST(RemoveNewLine, CutsAtFirstLineFeedThenFirstCarriageReturn)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"abc\n", "abc"}, {"abc\r\n", "abc"}, {"a\rb\nc", "a"}, {"a\nb\r", "a"}, {"abc", "abc"}, {"", ""},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        // &s[0] is writable, and it points at a null terminator even for the empty string.
        removeNewLine(&s[0]);
        EXPECT_STREQ(c.out, s.c_str());
    }
    removeNewLine(nullptr);
}

// Links inside the tree, including one to a directory outside it and a dangling one, are removed
// as links; their targets stay.
TEST(RmdirR, RemovesTreesWithoutFollowingLinks)
{
    TempRoot root;
    const std::string tree = root.path("/tree");
    const std::string outside = root.path("/outside");
    write_file(tree + "/a/b/c/file", "x");
    write_file(tree + "/top", "x");
    write_file(outside + "/keep", "keep");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (tree + "/a/link").c_str()));
    ASSERT_EQ(0, ::symlink("/nonexistent", (tree + "/dangling").c_str()));
    EXPECT_EQ(0, rmdir_r(tree.c_str()));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ("keep", read_file(outside + "/keep"));

    ::unlink(root.path("/tmp/zokfwup.log").c_str());
    // A missing path gives -1 without writing any log line.
    EXPECT_EQ(-1, rmdir_r(root.path("/missing").c_str()));
    EXPECT_EQ("", root.log());

    const std::string link = root.path("/dirlink");
    ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
    // A path that is itself a link to a directory is not removed through, and the directory it
    // points to stays intact.
    EXPECT_NE(0, rmdir_r(link.c_str()));
    EXPECT_EQ("keep", read_file(outside + "/keep"));
    EXPECT_EQ(-1, rmdir_r(nullptr));
}

} // namespace
