/* Cabinet reader: archives made by gcab and by a small writer below whose
 * output cabextract checks, plus damaged and hostile variants of both. */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/cab.h"
#include "support/fetch_servers.h"
#include "support/files.h"
#include "support/testenv.h"

using zokfw::test::exists;
using zokfw::test::random_bytes;
using zokfw::test::read_file;
using zokfw::test::run;
using zokfw::test::TempRoot;
using zokfw::test::write_file;

namespace {

/* Text from a small vocabulary: compresses well, and later blocks repeat
 * phrases of earlier ones. */
std::string text_bytes(size_t n, unsigned seed)
{
    // The generator is seeded, so a given seed always gives the same bytes; each of the 200 words
    // has seven letters from 'a' to 'p'.
    std::mt19937 gen(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 200; ++i) {
        std::string w;
        for (int k = 0; k < 7; ++k)
            w += static_cast<char>('a' + gen() % 16);
        words.push_back(w);
    }
    std::string s;
    // Words are joined by a space, or by a newline one time in nine, until n is reached; the last
    // word is then cut so the result is exactly n bytes.
    while (s.size() < n)
        s += words[gen() % words.size()] + (gen() % 9 == 0 ? "\n" : " ");
    s.resize(n);
    return s;
}

// Appends v little-endian, low byte first, so 0x1234 becomes 0x34 0x12. Every cabinet field uses
// this byte order.
void put16(std::string &s, uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put32(std::string &s, uint32_t v)
{
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}

// Overwrites two bytes in place to patch a field of an existing cabinet; at + 1 must lie inside s.
void set16(std::string &s, size_t at, uint16_t v)
{
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

void set32(std::string &s, size_t at, uint32_t v)
{
    set16(s, at, static_cast<uint16_t>(v & 0xFFFF));
    set16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

uint16_t get16(const std::string &s, size_t at)
{
    // Each byte goes through unsigned char, so a byte such as 0xFF is not sign-extended into the
    // high bits.
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 (static_cast<unsigned char>(s[at + 1]) << 8));
}

uint32_t get32(const std::string &s, size_t at)
{
    return get16(s, at) | (static_cast<uint32_t>(get16(s, at + 2)) << 16);
}

/* A cabinet writer for shapes gcab does not make: MSZIP blocks that use the
 * previous block as dictionary, reserves, damaged fields. */
struct CabLayout {
    std::vector<std::pair<std::string, std::string>> files; // name, data
    std::string nameBytes;          // when set: raw bytes of the only name (no NUL added)
    bool chain = true;              // deflate each block with the previous one as dictionary
    // Uncompressed bytes per data block. The joined file data is cut into pieces of this size, and
    // the last piece may be shorter.
    size_t blockSize = 32768;
    int headerReserve = -1;         // -1: no reserved area
    // Filler bytes after each folder entry and after each block header. The header's size fields
    // for them are written only when headerReserve is 0 or more.
    uint8_t folderReserve = 0;
    uint8_t blockReserve = 0;
    // Number of folder entries; each of them points at the same data blocks.
    uint16_t folders = 1;
    bool omitFiles = false;         // data blocks but no file entry
};

// Produces raw deflate (window bits -15, so no zlib header or checksum) at level 9, finished in
// one call. When a dictionary is given, back-references may reach into it, which is how an MSZIP
// block can refer to the previous block.
std::string deflate_block(const std::string &data, const std::string &dict)
{
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (!dict.empty())
        deflateSetDictionary(&s, reinterpret_cast<const Bytef *>(dict.data()),
                             static_cast<uInt>(dict.size()));
    // deflateBound plus some slack is enough room for Z_FINISH to complete in one call, so
    // total_out is the whole stream.
    std::string out(deflateBound(&s, data.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef *>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string build_cab(const CabLayout &layout)
{
    std::string stream;
    for (const auto &f : layout.files)
        stream += f.second;
    std::vector<std::string> blocks;
    std::string prev;
    // All files form one stream in a single folder, so a file can begin in one block and end in
    // the next.
    for (size_t at = 0; at < stream.size(); at += layout.blockSize) {
        std::string raw = stream.substr(at, layout.blockSize);
        std::string b = deflate_block(raw, layout.chain ? prev : std::string());
        std::string blk;
        put32(blk, 0); // no checksum
        // cbData counts the two "CK" bytes as well as the deflate data; cbUncomp is the raw size,
        // at most blockSize.
        put16(blk, static_cast<uint16_t>(b.size() + 2));
        put16(blk, static_cast<uint16_t>(raw.size()));
        blk += std::string(layout.blockReserve, '\0');
        blk += "CK" + b;
        blocks.push_back(blk);
        // The raw block, not the compressed one, becomes the next block's dictionary.
        prev = raw;
    }
    std::string entries;
    uint32_t off = 0;
    size_t nfiles = 0;
    if (!layout.omitFiles) {
        for (const auto &f : layout.files) {
            // Each entry holds the size, the offset in the folder's uncompressed stream, folder 0,
            // date, time and attributes, followed by the name. Offsets add up as they go: files of
            // 5, 0 and 4 bytes get offsets 0, 5 and 5.
            put32(entries, static_cast<uint32_t>(f.second.size()));
            put32(entries, off);
            put16(entries, 0);
            put16(entries, 0x5A21);
            put16(entries, 0x0000);
            put16(entries, 0x20);
            // nameBytes replaces the name of every entry and gets no NUL added.
            if (!layout.nameBytes.empty())
                entries += layout.nameBytes;
            else
                entries += f.first + std::string(1, '\0');
            off += static_cast<uint32_t>(f.second.size());
            ++nfiles;
        }
    }
    std::string reserve;
    // The reserve sizes come first: two bytes for the header reserve, then one byte each for the
    // per-folder and per-block reserve, then the header reserve bytes.
    if (layout.headerReserve >= 0) {
        put16(reserve, static_cast<uint16_t>(layout.headerReserve));
        reserve += static_cast<char>(layout.folderReserve);
        reserve += static_cast<char>(layout.blockReserve);
        reserve += std::string(static_cast<size_t>(layout.headerReserve), 'R');
    }
    // The layout is a 36-byte header, the reserve, 8-byte folder entries each with its reserve,
    // the file entries, then the data. With no reserve, one folder and one file named a.txt:
    // folders at 36, files at 44, an entry of 16 + 6 bytes, data at 66.
    const uint32_t folderAt = static_cast<uint32_t>(36 + reserve.size());
    const uint32_t filesAt = folderAt + 8 * layout.folders + layout.folderReserve * layout.folders;
    const uint32_t dataAt = filesAt + static_cast<uint32_t>(entries.size());
    std::string data;
    for (const auto &b : blocks)
        data += b;

    std::string cab = "MSCF";
    // The reserved fields are zero, cbCabinet is the full size and coffFiles is the offset of the
    // first file entry; the two version bytes that follow are minor 3 and major 1.
    put32(cab, 0);
    put32(cab, static_cast<uint32_t>(dataAt + data.size()));
    put32(cab, 0);
    put32(cab, filesAt);
    put32(cab, 0);
    cab += '\x03';
    cab += '\x01';
    put16(cab, layout.folders);
    put16(cab, static_cast<uint16_t>(nfiles));
    // Flag 0x0004 tells a reader that the four reserve-size bytes follow the 36-byte header.
    put16(cab, layout.headerReserve >= 0 ? 0x0004 : 0);
    put16(cab, 0x1234);
    put16(cab, 0);
    cab += reserve;
    for (uint16_t i = 0; i < layout.folders; ++i) {
        put32(cab, dataAt);
        put16(cab, static_cast<uint16_t>(blocks.size()));
        put16(cab, 1); // MSZIP
        cab += std::string(layout.folderReserve, 'F');
    }
    cab += entries + data;
    return cab;
}

/* Offset of the first data block of a gcab cabinet (single folder). */
size_t first_block(const std::string &cab)
{
    // Walks the entries from coffFiles (offset 16) for cFiles (offset 28) entries, each 16 fixed
    // bytes and a NUL-terminated name. With one entry at 44 named Catalog.xml, the NUL is at 71
    // and the first block starts at 72. This works only with no reserve, which gcab does not
    // write.
    size_t at = get32(cab, 16); // first file entry
    const uint16_t files = get16(cab, 28);
    for (uint16_t i = 0; i < files; ++i)
        at = cab.find('\0', at + 16) + 1;
    return at;
}

/* Adds a reserved area to a cabinet without one: the reserve sits between
 * the header and the folder entry, the per-folder reserve right after it;
 * every absolute offset behind them moves. */
std::string add_reserve(const std::string &cab, uint16_t headerBytes, uint8_t folderBytes)
{
    // The shift is the four reserve-size bytes plus both reserves, so 20 header bytes and none per
    // folder move coffFiles from 44 to 68.
    const uint32_t shift = 4u + headerBytes + folderBytes;
    std::string out = cab.substr(0, 36);
    set16(out, 30, static_cast<uint16_t>(get16(out, 30) | 0x0004));
    // cbCabinet (offset 8) and coffFiles (offset 16) grow by the shift, and so does the folder's
    // coffCabStart below. File offsets inside the folder stream are relative to it and stay
    // unchanged.
    set32(out, 8, get32(out, 8) + shift);
    set32(out, 16, get32(out, 16) + shift);
    put16(out, headerBytes);
    out += static_cast<char>(folderBytes);
    // The per-block reserve stays 0, so the data block headers keep their layout.
    out += '\0';
    out += std::string(headerBytes, '\xA5');
    // Only the folder entry at 36 is carried over, so the input must have exactly one folder.
    std::string folder = cab.substr(36, 8);
    set32(folder, 0, get32(folder, 0) + shift);
    out += folder + std::string(folderBytes, '\x5A') + cab.substr(44);
    return out;
}

class CabTest : public ::testing::Test {
protected:
    TempRoot root;
    std::string in = root.path("/tmp/in");
    std::string out = root.path("/tmp/out");

    void SetUp() override
    {
        // Both directories must be new, so every test starts with an empty out.
        ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    }

    /* Writes the files into the input directory and packs them with gcab. */
    std::string gcab(const std::vector<std::pair<std::string, std::string>> &files)
    {
        std::string names;
        for (const auto &f : files) {
            write_file(in + "/" + f.first, f.second);
            names += " '" + f.first + "'";
        }
        // gcab runs inside in, so the cabinet stores bare names. Every call writes the same
        // test.cab and replaces the previous one.
        const std::string cab = root.path("/tmp/test.cab");
        EXPECT_EQ(run("cd '" + in + "' && gcab -c -z '" + cab + "'" + names + " >/dev/null"), 0);
        return cab;
    }

    std::string write_cab(const std::string &bytes, const std::string &name = "crafted.cab")
    {
        const std::string path = root.path("/tmp/" + name);
        write_file(path, bytes);
        return path;
    }

    /* The independent reader's opinion of a cabinet. */
    bool cabextract_agrees(const std::string &cab,
                           const std::vector<std::pair<std::string, std::string>> &files)
    {
        const std::string dir = root.path("/tmp/cabextract");
        // The directory is cleared first, so files from an earlier call cannot make a failed
        // extraction look right.
        zokfw::test::remove_tree(dir);
        if (run("cabextract -q -d '" + dir + "' '" + cab + "' >/dev/null 2>&1") != 0)
            return false;
        for (const auto &f : files)
            if (read_file(dir + "/" + f.first) != f.second)
                return false;
        return true;
    }

    int extract_capturing(const std::string &cab, std::string &printed)
    {
        ::testing::internal::CaptureStdout();
        int r = cab_extract(cab.c_str(), out.c_str());
        // stdout is flushed before the capture ends, so text still buffered by printf is included.
        std::fflush(stdout);
        printed = ::testing::internal::GetCapturedStdout();
        return r;
    }

    size_t files_in_out() const
    {
        // Not a count: 0 when out has no entries (ls -A includes hidden ones), 1 otherwise.
        return static_cast<size_t>(run("test -z \"$(ls -A '" + out + "')\"") == 0 ? 0 : 1);
    }
};

struct GoodCase {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(CabTest, GcabCabinetsExtractByteForByte)
{
    // Cases cover one block, about ten blocks of text, incompressible random data, and four files
    // of 40000 + 70001 + 5 + 33000 bytes whose boundaries fall inside 32768-byte blocks.
    const GoodCase cases[] = {
        {"one block", {{"Catalog.xml", text_bytes(5000, 1)}}},
        {"many blocks", {{"Catalog.xml", text_bytes(300000, 2)}}},
        {"random data round trip", {{"blob.bin", random_bytes(200000, 3)}}},
        {"several files across block borders",
         {{"a.bin", random_bytes(40000, 4)},
          {"b.txt", text_bytes(70001, 5)},
          {"c.txt", "small"},
          {"d.bin", random_bytes(33000, 6)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty in and out, so old inputs never go into the cabinet and
        // old outputs never count.
        zokfw::test::remove_tree(in);
        zokfw::test::remove_tree(out);
        ::mkdir(in.c_str(), 0755);
        ::mkdir(out.c_str(), 0755);
        const std::string cab = gcab(c.files);
        ASSERT_EQ(cab_extract(cab.c_str(), out.c_str()), 0);
        for (const auto &f : c.files) {
            const std::string got = read_file(out + "/" + f.first);
            EXPECT_EQ(got.size(), f.second.size()) << f.first;
            EXPECT_TRUE(got == f.second) << f.first;
        }
    }
    EXPECT_NE(gZlib, nullptr);
}

TEST_F(CabTest, BlocksThatReferToThePreviousBlockExtract)
{
    CabLayout layout;
    const std::string phrase = random_bytes(20000, 7);
    // The second and third blocks repeat what the first one held: with the
    // previous block as dictionary they compress to back-references into it.
    layout.files = {{"Catalog.xml", random_bytes(12768, 8) + phrase + phrase + phrase + "end"}};
    // With 32768-byte blocks, the 72771 bytes split into 12768 random bytes plus the first phrase,
    // then one phrase plus the first 12768 bytes of the next, then the last 7232 bytes and "end".
    const std::string bytes = build_cab(layout);
    const std::string cab = write_cab(bytes);
    ASSERT_TRUE(cabextract_agrees(cab, layout.files));

    // The fixture really depends on the dictionary: block 2 alone does not
    // inflate to its content.
    const size_t b0 = first_block(bytes);
    // Block 1 starts after block 0's 8-byte header and its cbData bytes. Its deflate data begins
    // 10 bytes in, after the header and "CK", and is cbData - 2 bytes long.
    const size_t b1 = b0 + 8 + get16(bytes, b0 + 4);
    // 40000 bytes of room is more than one block, so running out of output space cannot be why
    // inflate stops short.
    std::string alone(40000, '\0');
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + b1 + 10));
    s.avail_in = get16(bytes, b1 + 4) - 2;
    s.next_out = reinterpret_cast<Bytef *>(&alone[0]);
    s.avail_out = static_cast<uInt>(alone.size());
    EXPECT_NE(inflate(&s, Z_FINISH), Z_STREAM_END);
    inflateEnd(&s);

    ASSERT_EQ(cab_extract(cab.c_str(), out.c_str()), 0);
    EXPECT_TRUE(read_file(out + "/Catalog.xml") == layout.files[0].second);
}

TEST_F(CabTest, HeaderReserveIsSkipped)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Catalog.xml", text_bytes(70000, 9)}};
    // 20 bytes of header reserve and none per folder; cabextract first confirms the patched
    // cabinet is still valid before cab_extract is judged.
    const std::string patched = add_reserve(read_file(gcab(files)), 20, 0);
    const std::string cab = write_cab(patched);
    ASSERT_TRUE(cabextract_agrees(cab, files));
    ASSERT_EQ(cab_extract(cab.c_str(), out.c_str()), 0);
    EXPECT_TRUE(read_file(out + "/Catalog.xml") == files[0].second);
}

TEST_F(CabTest, PerFolderReserveIsAParsingError)
{
    const std::vector<std::pair<std::string, std::string>> files = {{"Catalog.xml", "<x/>"}};
    const std::string patched = add_reserve(read_file(gcab(files)), 0, 4);
    const std::string cab = write_cab(patched);
    ASSERT_TRUE(cabextract_agrees(cab, files)); // a valid cabinet, just not one we read
    std::string printed;
    // A per-folder reserve gives -2 and "File parsing error!" on stdout, while the per-block
    // reserve below gives -4.
    EXPECT_EQ(extract_capturing(cab, printed), -2);
    EXPECT_EQ(printed, "File parsing error!\n");
    EXPECT_FALSE(exists(out + "/Catalog.xml"));
}

TEST_F(CabTest, PerBlockReserveIsRefused)
{
    CabLayout layout;
    layout.files = {{"Catalog.xml", text_bytes(1000, 10)}};
    // headerReserve 0 writes the reserve-size fields with an empty header reserve, so the 4-byte
    // per-block reserve is both declared and present.
    layout.headerReserve = 0;
    layout.blockReserve = 4;
    const std::string cab = write_cab(build_cab(layout));
    ASSERT_TRUE(cabextract_agrees(cab, layout.files));
    EXPECT_EQ(cab_extract(cab.c_str(), out.c_str()), -4);
    EXPECT_FALSE(exists(out + "/Catalog.xml"));
}

TEST_F(CabTest, DamagedCabinetsAreRefused)
{
    const std::string good =
        read_file(gcab({{"Catalog.xml", text_bytes(80000, 11)}, {"b.bin", random_bytes(5000, 12)}}));
    // 80000 + 5000 bytes make three blocks, and blk is where the first one begins.
    const size_t blk = first_block(good);
    struct Case {
        const char *what;
        std::string bytes;
        int result;
        const char *printed;
    };
    std::string noCK = good;
    // blk + 8 is the "C" of the first block's "CK", because gcab adds no block reserve.
    noCK[blk + 8] = 'X';
    std::string twoFolders = good;
    // cFolders is at offset 26.
    set16(twoFolders, 26, 2);
    std::string badSig = good;
    badSig[0] = 'F';
    std::string corrupt = good;
    corrupt[blk + 10] = '\xFF'; // first deflate header: reserved block type 3
    std::string wrongSize = good;
    // cbUncomp (blk + 6) is set one below what the block actually inflates to.
    set16(wrongSize, blk + 6, static_cast<uint16_t>(get16(good, blk + 6) - 1));
    std::string longFile = good;
    // The cbFile of the first entry, at coffFiles, is raised by 100000 so the file runs past the
    // folder's data.
    set32(longFile, get32(good, 16), get32(good, get32(good, 16)) + 100000);
    // The third block: Catalog.xml's first two blocks are written by then.
    size_t third = blk;
    for (int i = 0; i < 2; ++i)
        third += 8 + get16(good, third + 4);
    std::string lastNoCK = good;
    lastNoCK[third + 8] = 'X';
    // The expected printed text is searched for, and an empty one matches any output because find
    // of "" returns 0. The four cuts end inside the 36-byte header, inside the first entry's 16
    // fixed bytes, inside the 8-byte block header, and inside compressed data.
    const Case cases[] = {
        {"no CK signature", noCK, -4, ""},
        {"no CK in the last block", lastNoCK, -4, ""},
        {"folder count 2", twoFolders, -4, ""},
        {"not MSCF", badSig, -4, ""},
        {"corrupt deflate data", corrupt, Z_DATA_ERROR, "zlib_inflate returned -3"},
        {"block longer than declared", wrongSize, Z_DATA_ERROR, "zlib_inflate returned -3"},
        {"file past the folder's data", longFile, -2, ""},
        {"short header", good.substr(0, 20), -2, ""},
        {"cut in the file entries", good.substr(0, get32(good, 16) + 10), -2, ""},
        {"cut in a block header", good.substr(0, blk + 5), -2, ""},
        {"cut in block data", good.substr(0, blk + 100), -2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // out is recreated for each case, so a file left by one case cannot make the next one
        // fail.
        zokfw::test::remove_tree(out);
        ::mkdir(out.c_str(), 0755);
        std::string printed;
        EXPECT_EQ(extract_capturing(write_cab(c.bytes), printed), c.result);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        // Whatever was written before the damage showed is removed again.
        EXPECT_EQ(files_in_out(), 0u);
    }
}

TEST_F(CabTest, WrongChecksumIsNotVerified)
{
    const std::string text = text_bytes(50000, 13);
    std::string bytes = read_file(gcab({{"Catalog.xml", text}}));
    // Puts a non-zero value in the first block's checksum field; extraction still succeeds and the
    // content matches.
    set32(bytes, first_block(bytes), 0xDEADBEEF);
    ASSERT_EQ(cab_extract(write_cab(bytes).c_str(), out.c_str()), 0);
    EXPECT_TRUE(read_file(out + "/Catalog.xml") == text);
}

TEST_F(CabTest, FolderWithoutBlocksWritesNothing)
{
    const std::string cab = gcab({{"empty.txt", ""}});
    // Offset 40 is the folder's cCFData: 36 for the header plus 4 for coffCabStart. The test needs
    // gcab to write no blocks for an empty file.
    ASSERT_EQ(get16(read_file(cab), 36 + 4), 0) << "gcab made data blocks";
    EXPECT_EQ(cab_extract(cab.c_str(), out.c_str()), 0);
    // Unlike the case with data beside it, a folder with no blocks produces no file at all, not
    // even an empty one.
    EXPECT_EQ(files_in_out(), 0u);
}

TEST_F(CabTest, EmptyFileBesideDataIsCreated)
{
    CabLayout layout;
    // The stream is the 9 bytes "alphabeta" in one block, and "empty" has offset 5 and size 0,
    // between the other two.
    layout.files = {{"a.txt", "alpha"}, {"empty", ""}, {"b.txt", "beta"}};
    const std::string cab = write_cab(build_cab(layout));
    ASSERT_EQ(cab_extract(cab.c_str(), out.c_str()), 0);
    EXPECT_EQ(read_file(out + "/a.txt"), "alpha");
    EXPECT_EQ(read_file(out + "/b.txt"), "beta");
    EXPECT_TRUE(exists(out + "/empty"));
}

TEST_F(CabTest, UnsafeOrUnplaceableEntriesAreRefused)
{
    struct Case {
        const char *what;
        std::string nameBytes;
        bool omitFiles;
    };
    // Every case is the same 2000-byte file with only its name or entry changed. Each must give -4
    // and leave out empty, and since out is not reset, a file left by one case would fail all
    // later cases too.
    const Case cases[] = {
        {"parent component", std::string("../escape.txt") + '\0', false},
        {"dot dot", std::string("..") + '\0', false},
        {"dot", std::string(".") + '\0', false},
        {"absolute", root.path("/tmp/absolute.txt") + '\0', false},
        {"slash", std::string("sub/x.txt") + '\0', false},
        {"backslash", std::string("sub\\x.txt") + '\0', false},
        {"empty", std::string(1, '\0'), false},
        {"no NUL in 256 bytes", std::string(300, 'n'), false},
        {"data blocks, no file entry", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CabLayout layout;
        layout.files = {{"x", text_bytes(2000, 14)}};
        layout.nameBytes = c.nameBytes;
        layout.omitFiles = c.omitFiles;
        EXPECT_EQ(cab_extract(write_cab(build_cab(layout)).c_str(), out.c_str()), -4);
        EXPECT_EQ(files_in_out(), 0u);
    }
    // "../escape.txt" taken relative to out would land at root/tmp/escape.txt, so these checks
    // show that nothing was written outside out either.
    EXPECT_FALSE(exists(root.path("/tmp/escape.txt")));
    EXPECT_FALSE(exists(root.path("/tmp/absolute.txt")));
    EXPECT_FALSE(exists(root.path("/tmp/sub")));
}

/* The name is read up to and including its NUL, or 256 bytes without one,
 * and not one byte more: the next entry starts right behind it. */
TEST_F(CabTest, FileEntryReaderStopsAtTheEndOfTheName)
{
    struct Case {
        const char *what;
        std::string name; // raw bytes after the 16 fixed ones
        size_t consumed;  // name bytes the reader takes
        std::string held; // what szName holds
    } cases[] = {
        {"short", std::string("a.txt") + '\0', 6, "a.txt"},
        {"empty", std::string(1, '\0'), 1, ""},
        {"255 characters and NUL", std::string(255, 'n') + '\0', 256, std::string(255, 'n')},
        {"256 characters, no NUL", std::string(256, 'n'), 256, std::string(256, 'n')},
        {"longer than 256", std::string(300, 'n'), 256, std::string(256, 'n')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes;
        // A bare file entry, not a cabinet: cbFile 1234, offset 0, folder 0, date, time and
        // attributes 0x20. The name follows, then the marker "NEXT" where the next entry would
        // begin.
        put32(bytes, 1234);
        put32(bytes, 0);
        put16(bytes, 0);
        put16(bytes, 0);
        put16(bytes, 0);
        put16(bytes, 0x20);
        bytes += c.name + "NEXT";
        FILE *f = std::fopen(write_cab(bytes, "entry.bin").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        CabFileEntry *e = nullptr;
        ASSERT_EQ(read_cab_file(f, &e), 0);
        // A position of 16 + consumed means the reader stopped right at "NEXT"; for "a.txt" plus
        // its NUL that is 22.
        EXPECT_EQ(std::ftell(f), static_cast<long>(16 + c.consumed));
        EXPECT_EQ(e->cbFile, 1234u);
        // strnlen is bounded by the size of szName because the 256-character cases fill it with no
        // NUL.
        EXPECT_EQ(std::string(e->szName, strnlen(e->szName, sizeof e->szName)), c.held);
        std::free(e);
        std::fclose(f);
    }
}

/* The output directory is a small tmpfs in a private mount namespace. */
TEST_F(CabTest, NoSpaceStopsTheExtractionAndLeavesNothing)
{
    // 200000 random bytes hardly compress, and their declared size is far more than the 64k tmpfs.
    const std::string big = random_bytes(200000, 21);
    const std::string small = text_bytes(3000, 22);
    std::string why;
    const zokfw::test::NamespaceRun run = zokfw::test::run_in_mount_namespace(
        [&] {
            // The mount happens inside the private namespace, so it is not visible outside and
            // ends with it.
            if (::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k") != 0) {
                ADD_FAILURE() << "tmpfs mount failed: " << std::strerror(errno);
                return;
            }
            EXPECT_EQ(cab_extract(gcab({{"Catalog.xml", small}}).c_str(), out.c_str()), 0);
            EXPECT_TRUE(read_file(out + "/Catalog.xml") == small);
            ::unlink((out + "/Catalog.xml").c_str());

            // Declared larger than the free space: refused before writing.
            EXPECT_EQ(cab_extract(gcab({{"Catalog.xml", big}}).c_str(), out.c_str()), -6);
            EXPECT_EQ(files_in_out(), 0u);
            EXPECT_NE(root.log().find("cab_extract: no space in " + out), std::string::npos)
                << root.log();

        },
        &why);
    // Without a namespace the test is skipped, not failed; otherwise every check in the callback
    // must have passed.
    if (run == zokfw::test::NamespaceRun::Unavailable)
        GTEST_SKIP() << "no private mount namespace for a small file system: " << why;
    EXPECT_EQ(run, zokfw::test::NamespaceRun::Passed);
}

/* A write that fails part way (here the file size limit) stops the
 * extraction, and the files written so far are removed. */
TEST_F(CabTest, AWriteFailurePartWayLeavesNothing)
{
    const std::string cab =
        gcab({{"a.bin", random_bytes(20000, 25)}, {"b.bin", random_bytes(200000, 26)}});
    // Flushed before fork so that output buffered in the parent is not written a second time by
    // the child.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of killing
        // the child. At 100000 bytes, a.bin (20000) fits and b.bin (200000) fails part way.
        struct rlimit limit = {100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(cab_extract(cab.c_str(), out.c_str()) == -6 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child exits 0 only when cab_extract returned -6, so a crash or any other result shows up
    // here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused with -6";
    // a.bin was written in full before the failure and must be gone as well.
    EXPECT_EQ(files_in_out(), 0u);
}

TEST_F(CabTest, PlantedSymlinkIsNotFollowed)
{
    const std::string victim = root.path("/tmp/victim");
    write_file(victim, "keep");
    // The link sits at the name the cabinet will write; a result of -6 and an unchanged victim
    // show that nothing was written through it.
    ASSERT_EQ(::symlink(victim.c_str(), (out + "/Catalog.xml").c_str()), 0);
    const std::string cab = gcab({{"Catalog.xml", "overwrite"}});
    EXPECT_EQ(cab_extract(cab.c_str(), out.c_str()), -6);
    EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(CabTest, LongOutputPathIsCutWithinTheDirectory)
{
    // The bound is 255 characters below the root.
    const size_t limit = 255 + root.dir().size();
    std::string dir = root.path("/tmp/");
    // dir ends 10 characters short of the limit, so dir + "/" + name is cut after the "/" and nine
    // characters, "Catalog_w".
    dir += std::string(limit - dir.size() - 10, 'd');
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string name = "Catalog_with_a_long_name.xml";
    const std::string cab = gcab({{name, "data"}});
    ASSERT_EQ(cab_extract(cab.c_str(), dir.c_str()), 0);
    const std::string cut = (dir + "/" + name).substr(0, limit);
    EXPECT_EQ(read_file(cut), "data");

    // A directory that leaves no room for any of the name is refused rather
    // than writing to a cut path that names something else.
    std::string deep = root.path("/tmp/");
    // deep uses the whole limit and leaves no room even for the "/".
    deep += std::string(limit - deep.size(), 'e');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    EXPECT_EQ(cab_extract(cab.c_str(), deep.c_str()), -6);
}

TEST_F(CabTest, MissingCabinetAndNullArguments)
{
    EXPECT_EQ(cab_extract(root.path("/tmp/none.cab").c_str(), out.c_str()), -1);
    EXPECT_EQ(cab_extract(nullptr, out.c_str()), -1);
    EXPECT_EQ(cab_extract(root.path("/tmp/none.cab").c_str(), nullptr), -1);
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    z_stream *s = nullptr;
    // The lower-level readers also return -1 for a null source.
    EXPECT_EQ(uncompress_datablock(nullptr, &buf, &len, &s), -1);
    EXPECT_EQ(read_cab_header(nullptr, nullptr), -1);
}

TEST_F(CabTest, ReadersConvertLittleEndianFields)
{
    // 40000 text bytes make two of gcab's 32768-byte blocks: cCFData is 2 and the first block
    // holds 32768 bytes.
    const std::string bytes = read_file(gcab({{"Catalog.xml", text_bytes(40000, 15)}}));
    FILE *f = std::fopen(write_cab(bytes).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CabHeader h;
    // The readers are called in cabinet order, each going on from the file position the previous
    // one left. With no reserve, the header, folder, file entry and first block follow one another
    // directly.
    ASSERT_EQ(read_cab_header(f, &h), 0);
    EXPECT_EQ(std::memcmp(h.signature, "MSCF", 4), 0);
    EXPECT_EQ(h.cbCabinet, bytes.size());
    EXPECT_EQ(h.cFolders, 1);
    EXPECT_EQ(h.cFiles, 1);
    CabFolder folder;
    ASSERT_EQ(read_cab_folder(f, &folder), 0);
    EXPECT_EQ(folder.cCFData, 2);
    EXPECT_EQ(folder.typeCompress, 1);
    CabFileEntry *e = nullptr;
    ASSERT_EQ(read_cab_file(f, &e), 0);
    EXPECT_EQ(e->cbFile, 40000u);
    EXPECT_EQ(e->uoffFolderStart, 0u);
    EXPECT_STREQ(e->szName, "Catalog.xml");
    std::free(e);
    CabDataBlock *b = nullptr;
    ASSERT_EQ(read_cab_datablock(f, &b), 0);
    EXPECT_EQ(b->cbUncomp, 32768);
    EXPECT_EQ(b->cbData, get16(bytes, first_block(bytes) + 4));
    EXPECT_EQ(std::memcmp(b->ab, "CK", 2), 0);
    std::free(b);
    std::fclose(f);
}

} // namespace
