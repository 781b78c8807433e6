/* Signed ZOK packages: the signature test, unpacking into the scratch
 * directory with room, the payload list, the manifest and the KOLV rule. */
#include "formats/zok.h"
#include "support/package_data.h"
#include "support/packages.h"
#include "support/testenv.h"
#include "support/update_env.h"

#include "zokfw/records.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace zokfw::test;

namespace {

/* Simulated free space per file-system path; a path without an entry
 * fails the query. */
std::map<std::string, unsigned long long> g_free;
// Every path handed to fake_statfs, in call order, including paths it then fails for; tests clear
// it before a parse and check that only the scratch directories themselves were measured.
std::vector<std::string> g_queried;

int fake_statfs(const char *path, struct statfs *buf)
{
    // Recorded before the lookup, so a query that then fails still shows up in g_queried, which
    // FailedFileSystemQueryFailsTheParse relies on.
    g_queried.push_back(path);
    auto it = g_free.find(path);
    if (it == g_free.end())
        return -1;
    // The struct is zeroed first so that every field other than the two set below reads as 0
    // rather than as leftover stack bytes.
    std::memset(buf, 0, sizeof *buf);
    buf->f_bsize = 1;
    buf->f_bavail = it->second;
    return 0;
}

using Parsed = ParsedPackage;

// Reads one string of a component record: the named field holds a byte offset from the record's
// own start, and 0 means the string is absent, giving nullptr; a rev field of 48, for example,
// points 48 bytes past the record.
const char *str(const PackageComponent *c, uint32_t PackageComponent::*field)
{
    return c->*field ? reinterpret_cast<const char *>(c) + c->*field : nullptr;
}

// One-component manifest whose exact size counts in needed(), so any change to it moves the
// free-space thresholds the tests compare against.
const std::string kManifest = zok_manifest(
    "3.1.4", {{"101", "Fan Controller", "vendorID=\"1\" deviceID=\"2\" subVendorID=\"3\" subDeviceID=\"4\""}});
// 3000 bytes, larger than the 2048-byte file-size limit set in
// RunningOutOfSpaceStopsTheUnpackAndRemovesWhatItWrote, so this is the write that fails there.
const std::string kPayloadA(3000, 'a');
const std::string kPayloadB = "version=2.0\n";

class ZokPkg : public ::testing::Test {
protected:
    // Each test starts from empty fake free-space tables and the same archive: the manifest, a
    // payload directory entry with two files, and readme.txt, which the unpacking tests expect to
    // stay out of the scratch directory.
    void SetUp() override
    {
        g_free.clear();
        g_queried.clear();
        pkg = root.path("/package.zip");
        ASSERT_TRUE(make_zip(pkg, {{"package.xml", kManifest},
                                   {"payload/", ""},
                                   {"payload/a.bin", kPayloadA},
                                   {"payload/b.bin", kPayloadB},
                                   {"readme.txt", "not unpacked"}}));
    }
    // gZokStatfs is a process-wide hook that set_free and several tests point at a fake; putting
    // ::statfs back here keeps the fake from reaching later tests, where every unknown path would
    // fail its free-space query.
    void TearDown() override { gZokStatfs = ::statfs; }

    /* Bytes the listing reports for the members that are unpacked. */
    static unsigned long long needed() { return kManifest.size() + kPayloadA.size() + kPayloadB.size(); }

    /* Room in each scratch directory: the directory written to is the one
     * measured. */
    void set_free(unsigned long long tmp, unsigned long long fwupd, unsigned long long nand)
    {
        // The keys are the zok_dest directories, not their parent mounts; since fake_statfs fails
        // for unknown paths, a parse that measured /tmp instead of /tmp/zok_dest would fail.
        g_free[root.path("/tmp/zok_dest")] = tmp;
        g_free[root.path("/fwupd/zok_dest")] = fwupd;
        g_free[root.path("/var/nand_share/zok_dest")] = nand;
        // The hook is installed only after all three entries exist.
        gZokStatfs = fake_statfs;
    }
    // Lists payload paths through zok_get_payload_dir, expects the given return code, and releases
    // each string and the array with std::free; the result is sorted so tests do not depend on the
    // library's listing order.
    std::vector<std::string> payloads(void *handle, int expected = 0)
    {
        // Preset to a value the library would not report for these archives; the loop below reads
        // no entry while paths is still null, whatever count holds.
        uint32_t count = 99;
        char **paths = nullptr;
        EXPECT_EQ(expected, zok_get_payload_dir(handle, &count, &paths));
        std::vector<std::string> out;
        for (uint32_t i = 0; paths != nullptr && i < count; ++i) {
            out.push_back(paths[i]);
            std::free(paths[i]);
        }
        std::free(paths);
        std::sort(out.begin(), out.end());
        return out;
    }
    void write_manifest(const std::string &xml) { write_file(root.path("/package.xml"), xml); }
    // The manifest is written as root/package.xml and parsed in place; the return code goes into
    // p.result and the outputs into p's version, count and comps.
    void parse_manifest(const std::string &xml, Parsed &p)
    {
        write_manifest(xml);
        p.result = parsePackageXML(root.path("/package.xml").c_str(), &p.version, &p.count, &p.comps);
    }

    // Every path the tests touch goes through root.path, under this fixture's temporary directory.
    TempRoot root;
    std::string pkg;
};

// Only a signature from the key installed under etc/zokfw/keys in the root makes zok_is_valid
// return 1; unsigned, altered, foreign-signed, missing and null inputs all give 0.
TEST_F(ZokPkg, SignatureDecidesRecognition)
{
    SigningKey trusted(root.dir(), root.path("/etc/zokfw/keys"));
    const std::string other_dir = root.path("/other");
    ::mkdir(other_dir.c_str(), 0755);
    // The second key is made in its own directory with an empty second argument, and packages it
    // signs are expected to be rejected.
    SigningKey untrusted(other_dir, "");

    EXPECT_EQ(0, zok_is_valid(pkg.c_str())) << "unsigned";
    const std::string signed_pkg = root.path("/signed.zip");
    ASSERT_EQ(0, run("cp " + pkg + " " + signed_pkg));
    ASSERT_TRUE(trusted.sign(signed_pkg));
    EXPECT_EQ(1, zok_is_valid(signed_pkg.c_str()));

    std::string bytes = read_file(signed_pkg);
    // Flipping one bit a third of the way into the signed file must break verification although
    // the file is otherwise unchanged.
    bytes[bytes.size() / 3] ^= 0x01;
    const std::string tampered = root.path("/tampered.zip");
    write_file(tampered, bytes);
    EXPECT_EQ(0, zok_is_valid(tampered.c_str()));

    const std::string foreign = root.path("/foreign.zip");
    ASSERT_EQ(0, run("cp " + pkg + " " + foreign));
    ASSERT_TRUE(untrusted.sign(foreign));
    EXPECT_EQ(0, zok_is_valid(foreign.c_str()));

    EXPECT_EQ(0, zok_is_valid(root.path("/missing.zip").c_str()));
    EXPECT_EQ(0, zok_is_valid(nullptr));
}

// The handle zok_parse returns is the scratch directory's path as a C string; only package.xml and
// the payload tree are unpacked, and no capture file remains.
TEST_F(ZokPkg, UnpacksManifestAndPayloadOnlyAndCleansUp)
{
    void *handle = zok_parse(pkg.c_str());
    ASSERT_NE(nullptr, handle);
    const std::string dest = root.path("/tmp/zok_dest");
    EXPECT_EQ(dest, static_cast<const char *>(handle));
    EXPECT_EQ(kManifest, read_file(dest + "/package.xml"));
    EXPECT_EQ(kPayloadA, read_file(dest + "/payload/a.bin"));
    EXPECT_FALSE(exists(dest + "/readme.txt"));
    EXPECT_FALSE(exists(root.path("/tmp/zok_fw_pipe"))) << "capture file left behind";
    EXPECT_EQ((std::vector<std::string>{dest + "/payload/a.bin", dest + "/payload/b.bin"}),
              payloads(handle));

    Parsed p;
    p.result = zok_get_package_data(handle, &p.version, &p.count, &p.comps);
    ASSERT_EQ(0, p.result);
    EXPECT_STREQ("3.1.4", p.version);
    ASSERT_EQ(1u, p.count);
    EXPECT_STREQ("101", str(p.comps[0], &PackageComponent::comp));
    // The log must name the manifest inside the directory the handle points to, showing
    // zok_get_package_data reads it from there.
    EXPECT_NE(std::string::npos,
              root.log().find("zok_get_package_data: package_path = " + dest + "/package.xml\n"));

    // Cleanup removes the whole scratch directory and returns 0; a null handle returns -1.
    EXPECT_EQ(0, zok_cleanup(handle));
    EXPECT_FALSE(exists(dest));
    EXPECT_EQ(-1, zok_cleanup(nullptr));
}

// Room must exceed the listing total strictly: with n = needed(), /tmp holding exactly n falls
// back to /fwupd, /var/nand_share is chosen at n + 1 only after both earlier directories were too
// small, and in the last case n is not enough there either, so the parse fails.
TEST_F(ZokPkg, FreeSpaceChoosesTheScratchDirectory)
{
    const unsigned long long n = needed();
    const std::string to_fwupd = "zok_parse: /tmp is too full! Falling back to /fwupd\n";
    const std::string to_nand = "zok_parse: /fwupd is also too full! Falling back to /var/nand_share\n";
    struct Case {
        unsigned long long tmp, fwupd, var;
        const char *dest; /* null: the parse fails */
        bool first_fallback, second_fallback;
    } cases[] = {
        {n + 1, 0, 0, "/tmp/zok_dest", false, false},
        {n, n + 1, 0, "/fwupd/zok_dest", true, false},
        {0, n, n + 1, "/var/nand_share/zok_dest", true, true},
        {n - 1, n - 1, n, nullptr, true, true},
    };
    // Each case starts with the log file removed, so the log checks see only this parse's
    // messages.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dest ? c.dest : "no room");
        ::unlink(root.path("/tmp/zokfwup.log").c_str());
        set_free(c.tmp, c.fwupd, c.var);
        g_queried.clear();
        void *handle = zok_parse(pkg.c_str());
        // Any path measured must be one of the three scratch directories in g_free.
        for (const std::string &q : g_queried)
            EXPECT_EQ(1u, g_free.count(q)) << "measured " << q << " instead of the directory written";
        const std::string log = root.log();
        EXPECT_EQ(c.dest == nullptr, log.find("zok_parse: no space to unpack the package\n") != std::string::npos);
        EXPECT_EQ(c.first_fallback, log.find(to_fwupd) != std::string::npos);
        EXPECT_EQ(c.second_fallback, log.find(to_nand) != std::string::npos);
        // Exactly the chosen directory exists afterwards; directories tried and found too small
        // must not be left behind.
        for (const char *dir : {"/tmp/zok_dest", "/fwupd/zok_dest", "/var/nand_share/zok_dest"})
            EXPECT_EQ(c.dest != nullptr && std::strcmp(dir, c.dest) == 0, exists(root.path(dir))) << dir;
        if (c.dest == nullptr) {
            EXPECT_EQ(nullptr, handle);
            continue;
        }
        ASSERT_NE(nullptr, handle);
        EXPECT_EQ(root.path(c.dest), static_cast<const char *>(handle));
        EXPECT_EQ(kPayloadB, read_file(root.path(c.dest) + "/payload/b.bin"));
        // Cleaning up lets the next case start with no scratch directory.
        zok_cleanup(handle);
    }
}

// With no free-space entries the first query, for tmp/zok_dest, fails; the parse then stops
// without trying the fallbacks and creates nothing.
TEST_F(ZokPkg, FailedFileSystemQueryFailsTheParse)
{
    gZokStatfs = fake_statfs; /* no file system known */
    EXPECT_EQ(nullptr, zok_parse(pkg.c_str()));
    EXPECT_EQ(std::vector<std::string>{root.path("/tmp/zok_dest")}, g_queried);
    EXPECT_NE(std::string::npos,
              root.log().find("fsHasEnoughFreeSpace: Unable to stat fs " + root.path("/tmp/zok_dest") + "\n"));
    EXPECT_FALSE(exists(root.path("/tmp/zok_dest")));
}

// Inputs that are not an archive, lack the needed members, or do not exist are rejected before any
// free-space fallback is logged and before a scratch directory is made.
TEST_F(ZokPkg, UnusablePackagesFailAtTheFirstDestination)
{
    const std::string text = root.path("/text.zip");
    write_file(text, "just text");
    const std::string no_members = root.path("/nomembers.zip");
    ASSERT_TRUE(make_zip(no_members, {{"other.txt", "x"}}));
    for (const std::string &p : {text, no_members, root.path("/missing.zip")}) {
        SCOPED_TRACE(p);
        ::unlink(root.path("/tmp/zokfwup.log").c_str());
        EXPECT_EQ(nullptr, zok_parse(p.c_str()));
        EXPECT_EQ(std::string::npos, root.log().find("too full"));
        EXPECT_FALSE(exists(root.path("/tmp/zok_dest")));
        EXPECT_FALSE(exists(root.path("/fwupd/zok_dest")));
    }
    EXPECT_EQ(nullptr, zok_parse(nullptr));
}

// Files already present in the scratch directory from an earlier run are not listed as payloads,
// and a file of the same name is replaced by the archive's content.
TEST_F(ZokPkg, LeftoversOfAnEarlierPackageAreNeverPayloads)
{
    const std::string dest = root.path("/tmp/zok_dest");
    write_file(dest + "/payload/stale.bin", "old firmware");
    write_file(dest + "/payload/a.bin", "old a");
    void *handle = zok_parse(pkg.c_str());
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ((std::vector<std::string>{dest + "/payload/a.bin", dest + "/payload/b.bin"}),
              payloads(handle));
    EXPECT_EQ(kPayloadA, read_file(dest + "/payload/a.bin"));
}

// Relative to root/tmp/zok_dest, payload/../../escape.bin would land at root/tmp/escape.bin and
// the three-level form at root/escape.bin; if payloadlink were a link to ../..,
// payloadlink/escape.bin would also reach root/escape.bin. Each archive must fail the parse with
// nothing written there and no scratch directory left.
TEST_F(ZokPkg, ZipSlipArchiveIsRefusedWithNothingWrittenOutside)
{
    const std::vector<std::vector<RawEntry>> archives = {
        {{"package.xml", kManifest}, {"payload/../../escape.bin", "slip"}},
        {{"package.xml", kManifest}, {"payload/../../../escape.bin", "slip"}},
        {{"package.xml", kManifest}, {"payloadlink", "../..", true}, {"payloadlink/escape.bin", "x"}},
    };
    for (const auto &entries : archives) {
        SCOPED_TRACE(entries.back().name);
        const std::string hostile = root.path("/hostile.zip");
        ASSERT_TRUE(make_raw_zip(hostile, entries));
        EXPECT_EQ(nullptr, zok_parse(hostile.c_str()));
        EXPECT_FALSE(exists(root.path("/tmp/escape.bin")));
        EXPECT_FALSE(exists(root.path("/escape.bin")));
        EXPECT_FALSE(exists(root.path("/tmp/zok_dest")));
    }
}

TEST_F(ZokPkg, ListingNeedsNoFileAtAFixedName)
{
    /* Whatever another user plants at the old capture name in the shared
     * temporary directory, signed packages still unpack, and the planted
     * link's target is never written. */
    const std::string victim = root.path("/victim.txt");
    write_file(victim, "precious");
    const std::string capture = root.path("/tmp/zok_fw_pipe");
    const std::vector<std::function<int()>> plants = {
        [&] { return ::symlink(victim.c_str(), capture.c_str()); },
        [&] { return ::mkdir(capture.c_str(), 0700); },
        [&] { return ::mkfifo(capture.c_str(), 0600); },
    };
    for (size_t i = 0; i < plants.size(); ++i) {
        SCOPED_TRACE(i);
        // Whatever the previous round planted is removed first, so each kind of plant is tested
        // alone.
        remove_tree(capture);
        ASSERT_EQ(0, plants[i]());
        void *handle = zok_parse(pkg.c_str());
        ASSERT_NE(nullptr, handle);
        EXPECT_EQ(kPayloadA, read_file(std::string(static_cast<const char *>(handle)) + "/payload/a.bin"));
        zok_cleanup(handle);
        // No fake is installed in this test, so this free-space check runs against the real file
        // system and needs actual room there.
        EXPECT_EQ(1, fsHasEnoughFreeSpace(root.path("/tmp").c_str(), pkg.c_str()));
        EXPECT_EQ("precious", read_file(victim));
    }
}

TEST_F(ZokPkg, RunningOutOfSpaceStopsTheUnpackAndRemovesWhatItWrote)
{
    /* The file system fills up beside us after the check said there was
     * room: a file-size limit makes the write of the 3000-byte payload
     * fail, and the file system then reports itself full. */
    const std::string dest = root.path("/tmp/zok_dest");
    ::unlink(root.path("/tmp/zokfwup.log").c_str());
    // The lambda sets a file-size limit and a signal disposition, both process-wide; its return
    // value is what the test expects back as status, 0 meaning zok_parse failed.
    Child child([&] {
        g_free[dest] = needed() + 1;
        // A lambda without captures converts to the plain function pointer the hook holds; it
        // answers the first query for a path from g_free and reports 0 for that path on every
        // later query.
        gZokStatfs = [](const char *path, struct statfs *buf) {
            const int r = fake_statfs(path, buf);
            g_free[path] = 0; /* full from now on */
            return r;
        };
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, writing past 2048 bytes makes the write fail instead of ending the
        // process, so the 3000-byte payload hits the limit part way.
        struct rlimit limit = {2048, 2048};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return zok_parse(pkg.c_str()) == nullptr ? 0 : 1;
    });
    int status = -1;
    ASSERT_TRUE(child.wait(status));
    EXPECT_EQ(0, status);
    EXPECT_FALSE(exists(dest)) << "what was written is removed";
    EXPECT_NE(std::string::npos, root.log().find("extractZOK: no space left in " + dest + " while unpacking\n"))
        << root.log();
}

// Standard error is pointed at a file while a broken manifest is parsed, so anything the XML
// library prints there can be seen; the manifest's second line carries escape and bell bytes.
TEST_F(ZokPkg, ManifestErrorsReachTheLogEscapedAndNothingElse)
{
    /* libxml2's default handler would print the offending manifest line,
     * escape sequences included, on standard error. */
    const std::string err_file = root.path("/stderr.txt");
    // Flushing before the swap keeps earlier buffered output out of the file; the flush after the
    // parse makes sure anything printed during it reaches the file before fd 2 is restored.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    Parsed p;
    parse_manifest("<SoftwareComponent vendorVersion=\"1\">\n"
                   "<Oops\x1b]0;owned\x07 a=\"1\">\x1b[2J</Other></SoftwareComponent>\n",
                   p);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(-1, p.result);
    EXPECT_EQ("", read_file(err_file));
    const std::string log = root.log();
    // The error must reach the log with its line number but with no escape or bell byte.
    EXPECT_NE(std::string::npos, log.find("parsePackageXML: manifest error at line 2: ")) << log;
    EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
    EXPECT_EQ(std::string::npos, log.find('\x07')) << log;
}

// The comparison is strict: exactly needed() bytes free gives 0 and one byte more gives 1; a
// package that cannot be read gives -1.
TEST_F(ZokPkg, FreeSpaceTestComparesWithTheListingTotal)
{
    g_free[root.path("/tmp")] = needed();
    g_free[root.path("/fwupd")] = needed() + 1;
    gZokStatfs = fake_statfs;
    EXPECT_EQ(0, fsHasEnoughFreeSpace(root.path("/tmp").c_str(), pkg.c_str()));
    EXPECT_EQ(1, fsHasEnoughFreeSpace(root.path("/fwupd").c_str(), pkg.c_str()));
    EXPECT_EQ(-1, fsHasEnoughFreeSpace(root.path("/tmp").c_str(), root.path("/missing.zip").c_str()));
    // Listing the archive leaves no capture file, and afterwards standard output is still an open
    // descriptor that flushes without error.
    EXPECT_FALSE(exists(root.path("/tmp/zok_fw_pipe")));
    /* Standard output still reaches its old target afterwards. */
    EXPECT_EQ(0, std::fflush(stdout));
    EXPECT_GE(::fcntl(STDOUT_FILENO, F_GETFD), 0);
}

// extractZOK refuses a destination without a second slash, and a null package, with -1; my_mkdir
// returns -1 and logs when the parent is missing, and 0 for a directory that already exists.
TEST_F(ZokPkg, DestinationWithoutSecondSlashIsRefused)
{
    EXPECT_EQ(-1, extractZOK(pkg.c_str(), "/nodir"));
    EXPECT_EQ(-1, extractZOK(nullptr, "/tmp/x"));
    EXPECT_EQ(-1, my_mkdir(root.path("/no/such/parent").c_str()));
    EXPECT_NE(std::string::npos, root.log().find("my_mkdir: Unable to create " + root.path("/no/such/parent") + "\n"));
    EXPECT_EQ(0, my_mkdir(root.path("/tmp").c_str()));
}

// With no room in tmp and fwupd, var/nand_share is chosen, but a regular file stands where its
// directory should be, so creating zok_dest fails and both my_mkdir and mkdirAndExtract log it.
TEST_F(ZokPkg, UncreatableScratchDirectoryIsLoggedTwice)
{
    const std::string nand = root.path("/var/nand_share");
    remove_tree(nand);
    write_file(nand, "a file where the directory should be");
    const std::string dest = nand + "/zok_dest";
    set_free(0, 0, needed() + 1);
    EXPECT_EQ(nullptr, zok_parse(pkg.c_str()));
    const std::string log = root.log();
    EXPECT_NE(std::string::npos, log.find("my_mkdir: Unable to create " + dest + "\n"));
    EXPECT_NE(std::string::npos, log.find("mkdirAndExtract: Unable to create " + dest + "\n"));
}

// No payload directory gives -2; an empty one gives 0 with count 0 and paths set to null; a null
// handle gives -1; a subdirectory is listed as one entry without its contents.
TEST_F(ZokPkg, PayloadListEdgeCases)
{
    const std::string dir = root.path("/fwupd/h");
    EXPECT_EQ(std::vector<std::string>{}, payloads(const_cast<char *>(dir.c_str()), -2));
    ASSERT_EQ(0, run("mkdir -p " + dir + "/payload"));
    uint32_t count = 5;
    // paths starts as a non-null value that is no array, so the check below shows the function
    // writes null rather than leaving it.
    char **paths = reinterpret_cast<char **>(&count);
    EXPECT_EQ(0, zok_get_payload_dir(const_cast<char *>(dir.c_str()), &count, &paths));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, paths);
    EXPECT_EQ(-1, zok_get_payload_dir(nullptr, &count, &paths));
    write_file(dir + "/payload/sub/deep.bin", "x");
    EXPECT_EQ(std::vector<std::string>{dir + "/payload/sub"}, payloads(const_cast<char *>(dir.c_str())));
}

// Every manifest component keeps its slot, null where no record is made, and index is the
// component's position in the manifest.
TEST_F(ZokPkg, ManifestRecords)
{
    Parsed p;
    parse_manifest(zok_manifest("1.2", {{"101", "NIC", "vendorID=\"1\" deviceID=\"2\" subVendorID=\"3\" subDeviceID=\"0x4\""},
                                        {"102", "", ""},
                                        {"", "No ID", ""},
                                        {"104", "Big", "vendorID=\"12345\" deviceID=\"0xFFFFF\""}}),
                   p);
    ASSERT_EQ(0, p.result);
    EXPECT_STREQ("1.2", p.version);
    ASSERT_EQ(4u, p.count);
    EXPECT_EQ(nullptr, p.comps[1]);
    EXPECT_EQ(nullptr, p.comps[2]);

    const PackageComponent *r0 = p.comps[0];
    ASSERT_NE(nullptr, r0);
    EXPECT_EQ(0u, r0->index);
    // pciid packs vendor, device, subvendor and subdevice as 16 bits each, high to low: 1, 2, 3
    // and 0x4 give 0x0001000200030004.
    EXPECT_EQ(0x0001000200030004ull, r0->pciid);
    EXPECT_EQ(0u, r0->flags);
    EXPECT_EQ(0u, r0->type);
    EXPECT_EQ(0u, r0->updateable);
    // Strings follow a 48-byte record: rev "1.2" with its terminator takes 4 bytes, so comp starts
    // at 52, and "101" with its terminator puts name at 56; fqdd 0 means no string.
    EXPECT_EQ(48u, r0->rev);
    EXPECT_EQ(48u + 4, r0->comp);
    EXPECT_EQ(48u + 4 + 4, r0->name);
    EXPECT_EQ(0u, r0->fqdd);
    EXPECT_STREQ("1.2", str(r0, &PackageComponent::rev));
    EXPECT_STREQ("101", str(r0, &PackageComponent::comp));
    EXPECT_STREQ("NIC", str(r0, &PackageComponent::name));

    ASSERT_NE(nullptr, p.comps[3]);
    EXPECT_EQ(3u, p.comps[3]->index);
    // IDs are read as hexadecimal and keep their low 16 bits: "12345" is 0x12345 and keeps 0x2345,
    // "0xFFFFF" keeps 0xffff, and the unset subvendor and subdevice stay 0.
    EXPECT_EQ(0x2345ffff00000000ull, p.comps[3]->pciid);
}

// An empty Display gives the name Unknown; within one Device the last Display and the last PCIInfo
// are the ones kept, so only deviceID 2 is set in the second record; the third device, whose
// Display holds an element, gets no record, and the unknown Extra element is logged.
TEST_F(ZokPkg, DeviceChildren)
{
    Parsed p;
    parse_manifest("<SoftwareComponent vendorVersion=\"9\"><SupportedDevices>"
                   "<Device componentID=\"1\"><Display/></Device>"
                   "<Device componentID=\"2\"><Display>First</Display><Extra/><!-- c -->"
                   "<PCIInfo vendorID=\"1\"/><Display>Last</Display><PCIInfo deviceID=\"2\"/></Device>"
                   "<Device componentID=\"3\"><Display><b>bold</b></Display></Device>"
                   "</SupportedDevices></SoftwareComponent>",
                   p);
    ASSERT_EQ(0, p.result);
    ASSERT_EQ(3u, p.count);
    ASSERT_NE(nullptr, p.comps[0]);
    EXPECT_STREQ("Unknown", str(p.comps[0], &PackageComponent::name));
    ASSERT_NE(nullptr, p.comps[1]);
    EXPECT_STREQ("Last", str(p.comps[1], &PackageComponent::name));
    EXPECT_EQ(0x0000000200000000ull, p.comps[1]->pciid);
    EXPECT_EQ(nullptr, p.comps[2]);
    EXPECT_NE(std::string::npos, root.log().find("node type: Element, name: Extra\n"));
}

// Text that is not XML, a root without vendorVersion, another root element, or SoftwareComponent
// nested under another element all give -1 and leave version and comps null.
TEST_F(ZokPkg, UnusableManifests)
{
    struct Case {
        const char *name;
        std::string xml;
    } cases[] = {
        {"not xml", "this is not xml <"},
        {"no version", "<SoftwareComponent><SupportedDevices/></SoftwareComponent>"},
        {"other root", "<Other vendorVersion=\"1\"/>"},
        {"nested root", "<Wrapper><SoftwareComponent vendorVersion=\"1\"/></Wrapper>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p;
        parse_manifest(c.xml, p);
        EXPECT_EQ(-1, p.result);
        EXPECT_EQ(nullptr, p.version);
        EXPECT_EQ(nullptr, p.comps);
    }
    Parsed missing;
    EXPECT_EQ(-1, parsePackageXML(root.path("/none.xml").c_str(), &missing.version, &missing.count,
                                  &missing.comps));
    EXPECT_EQ(-1, parsePackageXML(nullptr, &missing.version, &missing.count, &missing.comps));
    EXPECT_EQ(-1, zok_get_package_data(nullptr, &missing.version, &missing.count, &missing.comps));
}

// Without a comps pointer the version is still returned, in memory freed with std::free, and count
// is left as it was; without version and count no list is produced even when comps is asked for; a
// manifest with no components succeeds with count 0.
TEST_F(ZokPkg, VersionOnlyWhenTheListIsNotAskedFor)
{
    write_manifest(zok_manifest("5.5", {{"1", "A", ""}}));
    char *version = nullptr;
    uint32_t count = 77;
    EXPECT_EQ(0, parsePackageXML(root.path("/package.xml").c_str(), &version, &count, nullptr));
    EXPECT_STREQ("5.5", version);
    EXPECT_EQ(77u, count);
    std::free(version);
    PackageComponent **comps = nullptr;
    EXPECT_EQ(0, parsePackageXML(root.path("/package.xml").c_str(), nullptr, nullptr, &comps));
    EXPECT_EQ(nullptr, comps);
    Parsed empty;
    parse_manifest(zok_manifest("6", {}), empty);
    EXPECT_EQ(0, empty.result);
    EXPECT_EQ(0u, empty.count);
}

// A display of KOLV Firmware always gets flag 0x8 and a query of the provider's inventory; 0x1 is
// added when no installed component has ID C7 or one such component has 1 in the fourth field, its
// flags. The lower-case display gets neither flag and causes no inventory query.
TEST_F(ZokPkg, KolvRuleAsksTheInventory)
{
    struct Case {
        const char *display;
        std::vector<std::string> installed; /* provider component lines */
        uint32_t flags;
        bool inventory_asked;
    } cases[] = {
        {"KOLV Firmware", {}, 0x9, true},
        {"KOLV Firmware", {"0x10|1|6|0|0|F1|C7|x|1"}, 0x8, true},
        {"KOLV Firmware", {"0x10|1|6|0|0|F1|C7|x|1", "0x11|1|6|0|0|F2|C7|y|1"}, 0x8, true},
        {"KOLV Firmware", {"0x10|1|6|0|0|F1|C7|x|1", "0x11|1|6|1|0|F2|C7|y|1"}, 0x9, true},
        {"KOLV Firmware", {"0x10|1|6|0|0|F1|OTHER|x|1"}, 0x9, true},
        {"The kolv rom", {"0x10|1|6|1|0|F1|C7|x|1"}, 0x0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.display);
        root.write_ini({root.add_provider("kolv", components_conf(c.installed))});
        ::unlink(root.path("/providers/kolv.so.journal").c_str());
        Parsed p;
        parse_manifest(zok_manifest("1", {{"C7", c.display, ""}}), p);
        ASSERT_EQ(0, p.result);
        ASSERT_EQ(1u, p.count);
        ASSERT_NE(nullptr, p.comps[0]);
        EXPECT_EQ(c.flags, p.comps[0]->flags);
        const auto journal = root.provider_journal("kolv");
        EXPECT_EQ(c.inventory_asked,
                  std::find(journal.begin(), journal.end(), "inventory") != journal.end());
    }
}

} // namespace
