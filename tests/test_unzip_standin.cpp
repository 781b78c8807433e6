/* The zip engine (UzpMain on libzip): listing layout and totals, member
 * patterns, result codes, and that a hostile archive never writes outside
 * its destination. */
#include "platform/unzip.h"
#include "support/testenv.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using zokfw::test::exists;
using zokfw::test::read_file;
using zokfw::test::run;
using zokfw::test::split_lines;
using zokfw::test::write_file;

namespace {

// Result of one UzpMain run: rc is the engine's return value and out is everything written to
// standard output during that call.
struct Call {
    int rc;
    std::string out;
};

/* Runs UzpMain with standard output sent to a file, the way the package
 * parser captures the listing. */
Call unzip(const std::string &capture, const std::vector<std::string> &args)
{
    // argv points into this copy, so store must stay alive until UzpMain returns; &s[0] gives the
    // writable char pointers that argv needs.
    std::vector<std::string> store = args;
    store.insert(store.begin(), "unzip");
    std::vector<char *> argv;
    for (std::string &s : store)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);

    // Flushing before the swap keeps output that earlier code left in the buffer out of the
    // capture file.
    std::fflush(stdout);
    // The real standard output is kept in saved so it can be put back after the run.
    int saved = ::dup(1);
    int fd = ::open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    // The count leaves out the trailing null pointer: for {"-l", pkg} it is 3, namely "unzip",
    // "-l" and the archive path.
    int rc = UzpMain(static_cast<int>(argv.size() - 1), argv.data());
    // Flushed while descriptor 1 still points at the capture file; otherwise listing text still in
    // the buffer would reach the real output instead.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The capture file was truncated on open, so out holds only this run's output.
    return Call{rc, read_file(capture)};
}

/* Deterministic content that is partly compressible, so that deflate and
 * several passes through the engine's buffer are exercised. */
std::string sample_data(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // The seed only sets the generator's start state, so different seeds give different even
    // blocks while the odd blocks depend on i alone.
    uint32_t x = seed * 2654435761u + 1;
    // Blocks of odd index, 4096 bytes each, repeat the 'a'..'g' run and compress well; even blocks
    // take the top byte of a linear congruential generator. For i = 5000, 5000 / 4096 is 1, so the
    // byte is 'a' + 5000 % 7 = 'c'.
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (i / 4096) % 2 ? static_cast<char>('a' + i % 7) : static_cast<char>(x >> 24);
    }
    return s;
}

/* An archive with exactly these member names and contents, written with
 * libzip: names are stored as given, hostile ones included. */
void make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &members)
{
    int err = 0;
    // ZIP_TRUNCATE replaces any archive already at path, so a test can overwrite the fixture's
    // pkg.
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto &m : members) {
        // With a freeing flag of 0, libzip does not take the buffer, and m.second must stay valid
        // until zip_close writes the archive.
        zip_source_t *src = zip_source_buffer(za, m.second.data(), m.second.size(), 0);
        ASSERT_NE(src, nullptr);
        // ZIP_FL_ENC_RAW stores the name bytes unchanged, control characters included.
        ASSERT_GE(zip_file_add(za, m.first.c_str(), src, ZIP_FL_ENC_RAW), 0) << m.first;
    }
    // libzip writes the archive to disk only here, at zip_close.
    ASSERT_EQ(zip_close(za), 0);
}

/* The number at the start of a listing line, leading blanks skipped: how
 * the package parser reads the total. */
unsigned long long leading_number(const std::string &line)
{
    // strtoull skips leading blanks and stops at the first non-digit, so "  1048699   ..." yields
    // 1048699; a line that does not start with a number yields 0.
    return std::strtoull(line.c_str(), nullptr, 10);
}

/* Regular files and directories below `dir`, relative, sorted. */
std::vector<std::string> tree(const std::string &dir)
{
    std::vector<std::string> out;
    // The listing file sits beside dir rather than inside it, so it never shows up in its own
    // listing.
    std::string listing = dir + ".tree";
    // If cd fails, && skips the pipeline and no listing is written; the tests expect an empty
    // result for a destination that does not exist. LC_ALL=C sorts by bytes, so "payload" comes
    // right before "payload/a.bin".
    run("cd '" + dir + "' 2>/dev/null && find . -mindepth 1 | sed 's|^\\./||' | LC_ALL=C sort > '" + listing + "'");
    out = split_lines(read_file(listing));
    ::unlink(listing.c_str());
    return out;
}

// Every test starts from a fresh package that zip -r builds from a small tree under src: five
// files plus directory entries for payload and payload/sub, seven entries in all.
class UnzipStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        src = root.path("/tmp/src");
        pkg = root.path("/tmp/pkg.zip");
        dest = root.path("/fwupd/dest");
        capture = root.path("/tmp/zok_fw_pipe");
        // 1024 * 1024 + 123 = 1048699 bytes, a little over 256 of sample_data's 4096-byte blocks,
        // so both compressible and incompressible parts occur.
        big = sample_data(1024 * 1024 + 123, 1);
        write_file(src + "/package.xml", "<SoftwareComponent vendorVersion=\"1.0\"/>\n");
        write_file(src + "/payload/a.bin", big);
        write_file(src + "/payload/b.bin", "bbb");
        write_file(src + "/payload/sub/c.txt", "ccccc");
        write_file(src + "/notes.txt", "not a payload\n");
        // zip -r also stores the two directories as entries, which is why the full listing counts
        // 7 entries for 5 files.
        ASSERT_EQ(run("cd '" + src + "' && zip -qr '" + pkg + "' package.xml payload notes.txt"), 0);
    }

    zokfw::test::TempRoot root;
    std::string src, pkg, dest, capture, big;
};

TEST_F(UnzipStandin, ListingLayoutAndTotalsFollowTheSelection)
{
    const unsigned long long xml = read_file(src + "/package.xml").size();
    // Totals add notes.txt as 14 bytes (13 characters plus newline), c.txt as 5 and b.bin as 3,
    // and the file counts include directory entries. "*.txt" matches notes.txt and
    // payload/sub/c.txt because the star crosses '/', giving 5 + 14 bytes. "payload/[!a]*" matches
    // b.bin, sub/ and sub/c.txt, giving 3 entries.
    struct Case {
        std::vector<std::string> patterns;
        unsigned long long bytes;
        unsigned long long files; /* directory entries count, as with unzip */
    } cases[] = {
        {{}, xml + big.size() + 3 + 5 + 14, 7},
        {{"package.xml", "payload*"}, xml + big.size() + 3 + 5, 6},
        {{"payload/?.bin"}, big.size() + 3, 2},
        {{"payload/[b-z].bin"}, 3, 1},
        {{"payload/[!a]*"}, 3 + 5, 3},
        {{"*.txt"}, 5 + 14, 2},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-l", pkg};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        Call r = unzip(capture, args);
        SCOPED_TRACE(r.out);
        ASSERT_EQ(r.rc, 0);
        std::vector<std::string> lines = split_lines(r.out);
        // The archive line, two header lines, the separator and the totals line appear even when
        // no member is listed, so 5 is the minimum.
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], "Archive:  " + pkg);
        EXPECT_EQ(lines[1], "  Length      Date    Time    Name");
        EXPECT_EQ(lines[2], "---------  ---------- -----   ----");
        EXPECT_EQ(lines[lines.size() - 2], "---------                     -------");
        // One line per selected entry on top of the five fixed lines: 7 entries give 12 lines.
        EXPECT_EQ(lines.size(), 5 + c.files);
        EXPECT_EQ(leading_number(lines.back()), c.bytes);
        char expected[64];
        // The byte total is right-aligned in 9 columns, and "file" takes an s for any count except
        // 1: bytes 3 and count 1 give "        3                     1 file".
        std::snprintf(expected, sizeof expected, "%9llu                     %llu file%s", c.bytes, c.files,
                      c.files == 1 ? "" : "s");
        EXPECT_EQ(lines.back(), expected);
        // The raw output is checked as well, for the newline after the totals line.
        EXPECT_EQ(r.out.back(), '\n');
    }
}

TEST_F(UnzipStandin, ListingLinesShowSizeAndName)
{
    Call r = unzip(capture, {"-l", pkg, "payload/a.bin"});
    ASSERT_EQ(r.rc, 0);
    std::vector<std::string> lines = split_lines(r.out);
    // Three header lines, one member, the separator and the total make 6.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(leading_number(lines[3]), big.size());
    // The size is right-aligned in nine columns: 1048699 has seven digits, so two blanks precede
    // it.
    EXPECT_EQ(lines[3].substr(0, 9), "  1048699");
    // The name follows three blanks; the last 16 characters are those blanks plus the 13-character
    // name.
    EXPECT_EQ(lines[3].substr(lines[3].size() - 16), "   payload/a.bin");
}

TEST_F(UnzipStandin, ListingKeepsHostileNamesOnOneLine)
{
    // pkg is replaced by an archive of two members of 1 and 2 bytes.
    make_zip(pkg, {{"evil\nname", "x"}, {"ok", "yy"}});
    Call r = unzip(capture, {"-l", pkg});
    ASSERT_EQ(r.rc, 0);
    std::vector<std::string> lines = split_lines(r.out);
    // Seven lines means two member lines; a raw newline inside the first name would have split it
    // and given eight.
    ASSERT_EQ(lines.size(), 7u);
    // Control characters are shown in caret form, so the newline byte appears as ^J.
    EXPECT_NE(lines[3].find("evil^Jname"), std::string::npos);
    // The total is 1 + 2 bytes.
    EXPECT_EQ(leading_number(lines.back()), 3u);
}

/* Runs UzpMain with standard error sent to a file as well: what a terminal
 * would receive. */
std::string unzip_stderr(const std::string &capture, const std::vector<std::string> &args, int &rc)
{
    // The error text goes to a file beside the stdout capture, with ".err" appended to its name.
    const std::string err_file = capture + ".err";
    // This is the same swap as in unzip(), done on descriptor 2; the stdout swap happens inside
    // it, so one run has both streams captured.
    std::fflush(stderr);
    int saved = ::dup(2);
    int fd = ::open(err_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    // rc is passed back through the reference because the function's value is the error text.
    rc = unzip(capture, args).rc;
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return read_file(err_file);
}

TEST_F(UnzipStandin, HostileNamesNeverReachTheTerminalRaw)
{
    /* ESC, an 8-bit CSI, its UTF-8 form, a byte that is not UTF-8 and a
     * right-to-left override, each in a name that is refused (so that it
     * is reported on standard error) and listed. */
    struct Case {
        const char *what;
        std::string name;
        const char *shown;
    } cases[] = {
        {"escape", "../\x1b]0;owned\x07", "^[]0;owned^G"},
        {"8-bit CSI", "../\x9b" "2J", "\\x9b2J"},
        {"UTF-8 C1 control", "../\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"overlong encoding", "../\xc0\x9b", "\\xc0\\x9b"},
        {"right-to-left override", "../a\xe2\x80\xaetxt.exe", "a\\xe2\\x80\\xaetxt.exe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_zip(pkg, {{c.name, "x"}});
        int rc = 0;
        // The "../" prefix makes the engine refuse the member, so its name is reported on standard
        // error.
        const std::string err = unzip_stderr(capture, {"-o", "-q", pkg, "-d", dest}, rc);
        EXPECT_EQ(rc, 3);
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        // substr(3) drops the "../" prefix, leaving only the hostile bytes, which must not appear
        // anywhere in the error text.
        EXPECT_EQ(err.find(c.name.substr(3)), std::string::npos) << "raw name on standard error";
        // Listing the same archive is not refused, so the name must be escaped there too.
        const Call listed = unzip(capture, {"-l", pkg});
        EXPECT_EQ(listed.rc, 0);
        EXPECT_NE(listed.out.find(c.shown), std::string::npos) << listed.out;
        EXPECT_EQ(listed.out.find(c.name.substr(3)), std::string::npos) << "raw name in the listing";
    }
    /* Plain UTF-8 names stay readable. */
    make_zip(pkg, {{"payload/caf\xc3\xa9.bin", "x"}});
    // A valid multibyte UTF-8 name is printed unchanged, unlike the control or invalid sequences
    // above.
    EXPECT_NE(unzip(capture, {"-l", pkg}).out.find("payload/caf\xc3\xa9.bin"), std::string::npos);
}

TEST_F(UnzipStandin, TwoMembersForOneFileRefuseTheArchive)
{
    /* Two names libzip tells apart that unpack to one file; and the very
     * same name twice, which libzip will not write, made by renaming a
     * member in the archive's bytes. */
    const std::string same = root.path("/tmp/same.zip");
    // The two names have equal length, so renaming in place keeps every offset in the archive
    // valid.
    make_zip(same, {{"payload/a.bin", "first"}, {"payload/b.bin", "second"}});
    std::string bytes = read_file(same);
    // Each occurrence is replaced by a name of the same 13 bytes, in the local header as well as
    // the central directory; the search resumes at at, where the new name cannot match again.
    for (size_t at = bytes.find("payload/b.bin"); at != std::string::npos; at = bytes.find("payload/b.bin", at))
        bytes.replace(at, 13, "payload/a.bin");
    write_file(same, bytes);
    // Names that differ as strings but unpack to one path: a doubled slash, a leading "./", and a
    // file x next to a directory entry x/.
    const std::vector<std::pair<std::string, std::string>> variants[] = {
        {{"payload/a.bin", "first"}, {"payload//a.bin", "second"}},
        {{"payload/a.bin", "first"}, {"./payload/a.bin", "second"}},
        {{"payload/x", "file"}, {"payload/x/", ""}},
    };
    std::vector<std::string> archives = {same};
    for (size_t i = 0; i < sizeof variants / sizeof variants[0]; ++i) {
        archives.push_back(root.path("/tmp/dup" + std::to_string(i) + ".zip"));
        make_zip(archives.back(), variants[i]);
    }
    for (const std::string &archive : archives) {
        SCOPED_TRACE(archive);
        int rc = 0;
        // Even the listing, which writes nothing, must refuse with code 3 and report the duplicate
        // on standard error.
        const std::string err = unzip_stderr(capture, {"-l", archive}, rc);
        EXPECT_EQ(rc, 3) << "the listing refuses it";
        EXPECT_NE(err.find("more than one member named"), std::string::npos) << err;
        EXPECT_EQ(unzip(capture, {"-o", "-q", archive, "-d", dest}).rc, 3);
        // A pattern covering the duplicates still refuses the whole archive.
        EXPECT_EQ(unzip(capture, {"-o", "-q", archive, "-d", dest, "payload*"}).rc, 3);
        // dest is not created by the fixture, so an empty tree shows that none of the three runs
        // unpacked anything.
        EXPECT_TRUE(tree(dest).empty());
    }
}

TEST_F(UnzipStandin, ResultCodesForUnusableArchivesAndArguments)
{
    // The file starts with plain text, so it is not recognised as an archive.
    write_file(root.path("/tmp/text.zip"), "this is not a zip archive\n");
    std::string whole = read_file(pkg);
    // Keeping the first half drops the end of the archive, where the central directory the engine
    // reads lies.
    write_file(root.path("/tmp/cut.zip"), whole.substr(0, whole.size() / 2));
    /* An archive without members: only the end-of-central-directory record. */
    write_file(root.path("/tmp/empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // From the cases: 9 when no archive can be opened at that path, 1 as a warning for an empty
    // archive unpacked without patterns, 11 when any one pattern matches nothing even if others
    // match, and 10 for a bad command line.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {"missing archive, listing", {"-l", root.path("/tmp/none.zip")}, 9},
        {"missing archive, unpacking", {"-o", "-q", root.path("/tmp/none.zip"), "-d", dest}, 9},
        {"not a zip", {"-o", "-q", root.path("/tmp/text.zip"), "-d", dest}, 9},
        {"truncated", {"-l", root.path("/tmp/cut.zip")}, 9},
        {"a directory", {"-l", root.path("/tmp")}, 9},
        {"empty archive warns", {"-o", "-q", root.path("/tmp/empty.zip"), "-d", dest}, 1},
        {"listing, pattern matches nothing", {"-l", pkg, "package.xml", "nothing*"}, 11},
        {"unpacking, pattern matches nothing", {"-o", "-q", pkg, "-d", dest, "payload*", "nothing"}, 11},
        {"empty archive with a pattern", {"-o", "-q", root.path("/tmp/empty.zip"), "-d", dest, "x"}, 11},
        {"no archive named", {"-o", "-q"}, 10},
        {"unknown option", {"-Z", pkg}, 10},
        {"-d without a directory", {"-o", "-q", pkg, "-d"}, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unzip(capture, c.args).rc, c.rc);
        // dest is checked after every case, so any run that unpacked something would be caught.
        EXPECT_TRUE(tree(dest).empty()); /* nothing unpacked by a failed run */
    }
}

TEST_F(UnzipStandin, UnpacksSelectedMembersWithPaths)
{
    // Expected trees include parent directories made for selected members even when their
    // directory entries are not selected: "payload/sub/c.txt" alone yields payload and
    // payload/sub.
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> files;
    } cases[] = {
        {{}, {"notes.txt", "package.xml", "payload", "payload/a.bin", "payload/b.bin", "payload/sub",
              "payload/sub/c.txt"}},
        {{"package.xml", "payload*"},
         {"package.xml", "payload", "payload/a.bin", "payload/b.bin", "payload/sub", "payload/sub/c.txt"}},
        {{"payload/sub/c.txt"}, {"payload", "payload/sub", "payload/sub/c.txt"}},
        {{"*.txt"}, {"notes.txt", "payload", "payload/sub", "payload/sub/c.txt"}},
        {{"payload/[ab].bin", "pack?ge.xml"}, {"package.xml", "payload", "payload/a.bin", "payload/b.bin"}},
    };
    for (const Case &c : cases) {
        // Emptied before each case so the tree reflects this run only.
        zokfw::test::remove_tree(dest);
        std::vector<std::string> args = {"-o", "-q", pkg, "-d", dest};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        Call r = unzip(capture, args);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "") << "-q prints nothing";
        EXPECT_EQ(tree(dest), c.files);
        for (const std::string &f : c.files) {
            struct stat st;
            // stat on the source tree decides which entries are regular files; directories are
            // checked only by their presence in tree.
            ASSERT_EQ(::stat((src + "/" + f).c_str(), &st), 0);
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(read_file(dest + "/" + f), read_file(src + "/" + f)) << f;
            }
        }
    }
}

TEST_F(UnzipStandin, WildcardsFollowUnzipRules)
{
    // Some names contain wildcard characters themselves, so each pattern form can be told apart by
    // what it selects.
    make_zip(pkg, {{"a*b", "1"}, {"axb", "2"}, {"dir/x.bin", "3"}, {"[x]", "4"}, {"x", "5"}});
    // A backslash makes the next character literal, brackets form a class that ^ negates, and ? is
    // one character. So "?" selects only x, since every other name is longer, "[x]" selects the
    // one-letter x, and "\[x]" selects the three-character name.
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> files;
    } cases[] = {
        {{"a\\*b"}, {"a*b"}},            /* escaped star is literal */
        {{"a*b"}, {"a*b", "axb"}},       /* star matches any run */
        {{"*.bin"}, {"dir", "dir/x.bin"}}, /* and crosses '/' */
        {{"\\[x]"}, {"[x]"}},
        {{"[x]"}, {"x"}},
        {{"[^a-w]"}, {"x"}},
        {{"?"}, {"x"}},
    };
    for (const Case &c : cases) {
        zokfw::test::remove_tree(dest);
        std::vector<std::string> args = {"-o", "-q", pkg, "-d", dest};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        // Every case has exactly one pattern, so patterns[0] labels a failure.
        ASSERT_EQ(unzip(capture, args).rc, 0) << c.patterns[0];
        EXPECT_EQ(tree(dest), c.files) << c.patterns[0];
    }
}

TEST_F(UnzipStandin, WithoutQuietEachMemberIsReported)
{
    // Without -q, each extracted member's line goes to standard output with its full destination
    // path.
    Call r = unzip(capture, {"-o", pkg, "-d", dest, "payload/b.bin"});
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("inflating: " + dest + "/payload/b.bin"), std::string::npos) << r.out;
}

TEST_F(UnzipStandin, OverwritesWithoutFollowingLeftLinks)
{
    const std::string outside = root.path("/var/outside");
    write_file(outside + "/target", "precious");
    write_file(outside + "/hard", "precious too");
    write_file(dest + "/package.xml", "old manifest");
    write_file(dest + "/payload/stale.bin", "left by an earlier package");
    // b.bin in dest is a symbolic link to a file outside it; writing through the link would change
    // that file.
    ASSERT_EQ(::symlink((outside + "/target").c_str(), (dest + "/payload/b.bin").c_str()), 0);
    // a.bin shares its inode with outside/hard, so writing into the existing file in place would
    // change outside/hard too.
    ASSERT_EQ(::link((outside + "/hard").c_str(), (dest + "/payload/a.bin").c_str()), 0);

    ASSERT_EQ(unzip(capture, {"-o", "-q", pkg, "-d", dest, "package.xml", "payload*"}).rc, 0);
    EXPECT_EQ(read_file(dest + "/package.xml"), read_file(src + "/package.xml"));
    EXPECT_EQ(read_file(dest + "/payload/b.bin"), "bbb");
    EXPECT_EQ(read_file(dest + "/payload/a.bin"), big);
    struct stat st;
    // lstat does not follow links, so this shows that the link itself was replaced by a regular
    // file.
    ASSERT_EQ(::lstat((dest + "/payload/b.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(outside + "/target"), "precious");
    EXPECT_EQ(read_file(outside + "/hard"), "precious too");
    // Files that are not in the archive stay where they are.
    EXPECT_TRUE(exists(dest + "/payload/stale.bin")) << "the engine does not empty the destination";
}

TEST_F(UnzipStandin, LeftDirectoryLinkIsNotFollowed)
{
    const std::string outside = root.path("/var/outside");
    ::mkdir(outside.c_str(), 0755);
    ::mkdir(dest.c_str(), 0755);
    // payload inside dest is a link to a directory outside dest.
    ASSERT_EQ(::symlink(outside.c_str(), (dest + "/payload").c_str()), 0);
    // The run ends with code 50 instead of writing into the linked directory, and the last check
    // shows outside stays empty.
    EXPECT_EQ(unzip(capture, {"-o", "-q", pkg, "-d", dest, "payload*"}).rc, 50);
    EXPECT_TRUE(tree(outside).empty());
}

TEST_F(UnzipStandin, WithoutOverwriteExistingFilesAreKept)
{
    write_file(dest + "/payload/b.bin", "mine");
    // Without -o the existing file is kept and the run ends with the warning code 1.
    EXPECT_EQ(unzip(capture, {"-q", pkg, "-d", dest, "payload/b.bin"}).rc, 1);
    EXPECT_EQ(read_file(dest + "/payload/b.bin"), "mine");
}

TEST_F(UnzipStandin, UnsafeMembersRefuseTheWholeArchive)
{
    // outside starts empty, so the final tree check proves that no case wrote there.
    const std::string outside = root.path("/var/outside");
    ::mkdir(outside.c_str(), 0755);
    /* The destination is two levels below the root, so every escape below
     * lands in a place the test can look at. */
    struct Case {
        const char *what;
        std::string name;
        // Where the member would land if its name were followed; it is left empty when there is no
        // file path to check.
        std::string escaped_to;
    } cases[] = {
        {"parent component", "../../var/outside/evil", outside + "/evil"},
        {"parent component after a directory", "payload/../../../var/outside/evil2", outside + "/evil2"},
        {"parent component alone", "..", ""},
        {"absolute path", outside + "/evil3", outside + "/evil3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A harmless member comes first, which shows the refusal happens before anything at all is
        // written.
        make_zip(pkg, {{"payload/good.bin", "good"}, {c.name, "evil"}});
        // Unpacking everything selects the bad member, and the whole archive is refused with code
        // 3.
        Call r = unzip(capture, {"-o", "-q", pkg, "-d", dest});
        EXPECT_EQ(r.rc, 3);
        if (!c.escaped_to.empty()) {
            EXPECT_FALSE(exists(c.escaped_to));
        }
        EXPECT_TRUE(tree(dest).empty()) << "nothing written, not even the good member";
        /* Not selected, not refused: the other members still unpack. */
        EXPECT_EQ(unzip(capture, {"-o", "-q", pkg, "-d", dest, "payload/good.bin"}).rc, 0);
        EXPECT_EQ(read_file(dest + "/payload/good.bin"), "good");
        // Emptied so the next case starts without the good member.
        zokfw::test::remove_tree(dest);
    }
    EXPECT_TRUE(tree(outside).empty());
}

TEST_F(UnzipStandin, SymbolicLinkMembersAreRefused)
{
    const std::string outside = root.path("/var/outside");
    write_file(outside + "/secret", "secret");
    // Links in the source tree, one to a file and one to a directory, both pointing outside.
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (src + "/payload/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (src + "/payload/dirlink").c_str()), 0);
    for (const char *member : {"payload/link", "payload/dirlink"}) {
        SCOPED_TRACE(member);
        ::unlink(pkg.c_str());
        // Removing pkg first makes zip build an archive holding only these two members; -y stores
        // the link itself, not what it points to.
        ASSERT_EQ(run("cd '" + src + "' && zip -qy '" + pkg + "' payload/b.bin " + member), 0);
        EXPECT_EQ(unzip(capture, {"-o", "-q", pkg, "-d", dest}).rc, 3);
        EXPECT_TRUE(tree(dest).empty());
    }
    // The link target outside is unchanged.
    EXPECT_EQ(read_file(outside + "/secret"), "secret");
}

TEST_F(UnzipStandin, CorruptedMemberFailsTheRunAndIsRemoved)
{
    const std::string stored = root.path("/tmp/stored.zip");
    write_file(src + "/plain.txt", std::string(4000, 'Q'));
    // -0 stores members uncompressed, so the run of Q bytes appears as it is in the archive.
    ASSERT_EQ(run("cd '" + src + "' && zip -q0 '" + stored + "' payload/b.bin plain.txt"), 0);
    std::string bytes = read_file(stored);
    // The first 64 Q bytes mark where plain.txt's data starts; b.bin holds only "bbb" and cannot
    // match.
    size_t data = bytes.find(std::string(64, 'Q'));
    ASSERT_NE(data, std::string::npos);
    // Offset 2000 lies inside the 4000-byte member, so one bit of its data changes while its
    // headers stay intact.
    bytes[data + 2000] ^= 0x01;
    write_file(stored, bytes);

    // The damaged member ends the run with code 2, and the partly written file is not left behind.
    EXPECT_EQ(unzip(capture, {"-o", "-q", stored, "-d", dest}).rc, 2);
    EXPECT_FALSE(exists(dest + "/plain.txt"));
    /* The listing reads no member data, so it still works. */
    EXPECT_EQ(unzip(capture, {"-l", stored}).rc, 0);
}

TEST_F(UnzipStandin, LargeArchiveUnpacksOnSeveralThreadsWithTheResultOfOnePass)
{
    /* Enough data that the members are shared out between threads: stored
     * and deflated members, and a damaged one in the middle. */
    const std::string large = root.path("/tmp/large.zip");
    // Source tree for this archive, kept apart from the fixture's src.
    const std::string files = root.path("/tmp/large");
    std::vector<std::string> names, contents;
    for (int i = 0; i < 8; ++i) {
        names.push_back("payload/part" + std::to_string(i) + ".bin");
        // Each part is 1572864 + i bytes, and the seeds 7 to 14 give each part its own
        // generator-filled blocks.
        contents.push_back(sample_data(1536 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(i + 7)));
        write_file(files + "/" + names.back(), contents.back());
    }
    // Parts 0-3 are stored with -0, then the second zip adds parts 4-7, deflated, to the same
    // archive.
    ASSERT_EQ(run("cd '" + files + "' && zip -q0 '" + large + "' payload/part[0-3].bin && zip -q '" + large +
                  "' payload/part[4-7].bin"),
              0);
    Call r = unzip(capture, {"-o", "-q", large, "-d", dest});
    ASSERT_EQ(r.rc, 0);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_file(dest + "/" + names[i]), contents[i]) << names[i];
    zokfw::test::remove_tree(dest);

    std::string bytes = read_file(large);
    // The 64 bytes from offset 100 lie in the first, generator-filled block, which depends on this
    // part's seed; part 2 is stored, so they appear raw in the archive.
    const size_t at = bytes.find(contents[2].substr(100, 64)); /* bytes of this member only */
    ASSERT_NE(at, std::string::npos);
    // Flipping one bit here damages part 2's data only.
    bytes[at + 10] ^= 0x01;
    write_file(large, bytes);
    EXPECT_EQ(unzip(capture, {"-o", "-q", large, "-d", dest}).rc, 2);
    EXPECT_FALSE(exists(dest + "/" + names[2])) << "the damaged member is removed";
    for (size_t i = 0; i < names.size(); ++i) {
        // Which other parts were written before the run ended depends on the threads, so only
        // those that exist are compared.
        if (i != 2 && exists(dest + "/" + names[i])) {
            EXPECT_EQ(read_file(dest + "/" + names[i]), contents[i]) << names[i];
        }
    }
}

TEST_F(UnzipStandin, DestinationThatCannotBeMadeFails)
{
    // A regular file sits where a directory of the destination path would have to be, so the
    // destination cannot be created.
    write_file(root.path("/fwupd/file"), "a file, not a directory");
    EXPECT_EQ(unzip(capture, {"-o", "-q", pkg, "-d", root.path("/fwupd/file/dest")}).rc, 50);
}

TEST_F(UnzipStandin, OptionsAttachedOrCombined)
{
    // "-oq" combines two flags and "-d" carries its directory in the same argument.
    ASSERT_EQ(unzip(capture, {"-oq", "-d" + dest, pkg, "payload/b.bin"}).rc, 0);
    EXPECT_EQ(read_file(dest + "/payload/b.bin"), "bbb");
}

} // namespace
