#include "formats/cab.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/unique.h"
#include "zokfw/records.h"

extern "C" {
void *gZlib = nullptr;
}

namespace {

using zokfw::UniqueFile;
template <typename T> using HeapPtr = zokfw::UniqueMalloc<T>;

/* Ends and releases the inflate stream on every exit of cab_extract. A stream
 * whose initialisation never ran is all zero, which inflateEnd refuses
 * harmlessly. */
struct StreamDeleter {
    void operator()(z_stream *s) const
    {
        if (s != nullptr) {
            inflateEnd(s);
            std::free(s);
        }
    }
};
using StreamPtr = std::unique_ptr<z_stream, StreamDeleter>;

using InflateFn = int (*)(z_streamp, int);

/* Little-endian fields of the cabinet's on-disk structures. */
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool read_exact(FILE *stream, void *buf, size_t n)
{
    return std::fread(buf, 1, n, stream) == n;
}

int zlib_failure(int code)
{
    return code | CAB_ZLIB_ERROR_BIT;
}

const char *zmsg(const z_stream *s)
{
    return s->msg != nullptr ? s->msg : "";
}

/* Loads inflate on first use. The runtime package carries only the versioned
 * name, the development package adds the bare one. */
InflateFn load_inflate()
{
    if (gZlib == nullptr) {
        void *h = ::dlopen("libz.so", RTLD_LAZY);
        if (h == nullptr)
            h = ::dlopen("libz.so.1", RTLD_LAZY);
        if (h == nullptr)
            return nullptr;
        gZlib = h;
    }
    return reinterpret_cast<InflateFn>(::dlsym(gZlib, "inflate"));
}

/*
 * Names are joined to the output directory: anything that could leave it
 * (absolute names, separators of either convention, "." and "..") or that
 * is not a terminated name at all is refused rather than rewritten, so that a
 * file never lands somewhere its name does not say.
 */
bool safe_name(const CabFileEntry &e)
{
    const void *nul = std::memchr(e.szName, '\0', sizeof e.szName);
    if (nul == nullptr)
        return false;
    const char *name = e.szName;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

/* One output file of the folder: its place in the uncompressed data and how
 * much of it has been written. */
struct OutFile {
    const CabFileEntry *entry;
    uint64_t start;
    uint64_t end;
    uint64_t written;
    UniqueFile out;
    bool created;
    std::string path;
};

/* An output file that cannot be written: -6, and a line in the log when the
 * file system is full, the one cause an operator can mend. */
int write_failed(const OutFile &f)
{
    if (errno == ENOSPC || errno == EDQUOT)
        zokfw_log("%s: no space to write %s\n", "cab_extract", f.path.c_str());
    return -6;
}

/* Whether the file system of `outDir` holds what the file entries declare,
 * each file rounded up to whole blocks. */
bool room_for(const char *outDir, const std::vector<OutFile> &files)
{
    struct statvfs fs;
    if (::statvfs(outDir, &fs) != 0)
        return true; // nothing to measure; a failed write still stops the unpacking
    const uint64_t block = fs.f_frsize > 0 ? fs.f_frsize : 1;
    uint64_t needed = 0;
    for (const OutFile &f : files)
        needed += (f.end - f.start + block - 1) / block * block;
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * block;
    const bool inodes_short = fs.f_files != 0 && static_cast<uint64_t>(fs.f_favail) < files.size();
    if (needed <= free_bytes && !inodes_short)
        return true;
    zokfw_log("%s: no space in %s: the cabinet needs %llu bytes in %llu files, %llu bytes free\n",
              "cab_extract", outDir, static_cast<unsigned long long>(needed),
              static_cast<unsigned long long>(files.size()),
              static_cast<unsigned long long>(free_bytes));
    return false;
}

/* Opens an entry's output file. The joined path keeps the controller's
 * 255-character bound (grown by the root in isolated runs); a cut that
 * leaves nothing of the name would name the directory or a place outside
 * it, so that is refused. A symlink planted under the entry's name is not
 * followed. */
int open_output(const char *outDir, OutFile &f)
{
    const size_t limit = 255 + zokfw::paths::root().size();
    std::string path = std::string(outDir) + "/" + f.entry->szName;
    if (path.size() > limit) {
        path.resize(limit);
        if (path.size() <= std::strlen(outDir) + 1)
            return -6;
    }
    zokfw::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return -6;
    f.path = path;
    f.created = true;
    f.out.reset(::fdopen(fd.get(), "w"));
    if (!f.out)
        return -6;
    fd.release();
    return 0;
}

int close_output(OutFile &f)
{
    FILE *fp = f.out.release();
    if (fp != nullptr && std::fclose(fp) != 0)
        return write_failed(f);
    return 0;
}

/* Hands the bytes [pos, pos + len) of the folder's data to the files that
 * cover them. `first` is the first file (in offset order) that may still
 * want bytes. */
int dispatch(const char *outDir, std::vector<OutFile> &files, size_t &first, uint64_t pos,
             const uint8_t *data, uint32_t len)
{
    const uint64_t blockEnd = pos + len;
    for (size_t k = first; k < files.size() && files[k].start < blockEnd; ++k) {
        OutFile &f = files[k];
        const uint64_t lo = std::max(f.start, pos);
        const uint64_t hi = std::min(f.end, blockEnd);
        if (lo >= hi)
            continue;
        if (!f.created) {
            int r = open_output(outDir, f);
            if (r != 0)
                return r;
        }
        const size_t n = static_cast<size_t>(hi - lo);
        if (std::fwrite(data + (lo - pos), 1, n, f.out.get()) != n)
            return write_failed(f);
        f.written += n;
        if (f.written == f.end - f.start) {
            int r = close_output(f);
            if (r != 0)
                return r;
        }
    }
    while (first < files.size() && files[first].end <= blockEnd)
        ++first;
    return 0;
}

int extract(const char *cabPath, const char *outDir, std::vector<OutFile> &files)
{
    UniqueFile cab(std::fopen(cabPath, "rb"));
    if (!cab)
        return -1;
    // Names are read byte by byte: keep that on the stream's buffer.
    std::setvbuf(cab.get(), nullptr, _IOFBF, 1 << 16);

    CabHeader hdr;
    int r = read_cab_header(cab.get(), &hdr);
    if (r != 0)
        return r;
    if (std::memcmp(hdr.signature, "MSCF", 4) != 0 || hdr.cFolders != 1)
        return -4;

    uint8_t blockReserve = 0;
    if (hdr.flags & CAB_FLAG_RESERVE_PRESENT) {
        CabReservedHdr *raw = nullptr;
        r = read_cab_reserved_hdr(cab.get(), &raw);
        HeapPtr<CabReservedHdr> reserved(raw);
        if (r != 0)
            return r;
        blockReserve = reserved->cbCFData;
    }

    CabFolder folder;
    r = read_cab_folder(cab.get(), &folder);
    if (r != 0)
        return r;

    long here = std::ftell(cab.get());
    if (here < 0 || static_cast<uint64_t>(here) != hdr.coffFiles) {
        std::printf("File parsing error!\n");
        return -2;
    }
    // Per-block reserve bytes would sit between each block header and its
    // data and be taken for compressed data.
    if (blockReserve != 0)
        return -4;

    std::vector<HeapPtr<CabFileEntry>> entries;
    entries.reserve(hdr.cFiles);
    for (uint16_t i = 0; i < hdr.cFiles; ++i) {
        CabFileEntry *e = nullptr;
        r = read_cab_file(cab.get(), &e);
        if (r != 0)
            return r;
        entries.emplace_back(e);
    }
    if (folder.cCFData == 0)
        return 0;
    // Data that belongs to no file cannot be placed anywhere.
    if (entries.empty())
        return -4;

    files.reserve(entries.size());
    for (const auto &e : entries) {
        if (!safe_name(*e))
            return -4;
        files.push_back(OutFile{e.get(), e->uoffFolderStart,
                                static_cast<uint64_t>(e->uoffFolderStart) + e->cbFile, 0, nullptr,
                                false, std::string()});
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const OutFile &a, const OutFile &b) { return a.start < b.start; });
    if (!room_for(outDir, files))
        return -6;

    z_stream *rawStream = nullptr;
    StreamPtr stream;
    size_t first = 0;
    uint64_t pos = 0;
    for (uint32_t b = 0; b < folder.cCFData; ++b) {
        CabDataBlock *rawBlock = nullptr;
        r = read_cab_datablock(cab.get(), &rawBlock);
        if (r != 0)
            return r;
        HeapPtr<CabDataBlock> block(rawBlock);

        uint8_t *rawOut = nullptr;
        uint32_t outLen = 0;
        r = uncompress_datablock(block.get(), &rawOut, &outLen, &rawStream);
        HeapPtr<uint8_t> out(rawOut);
        if (rawStream != nullptr && !stream)
            stream.reset(rawStream);
        block.reset();
        if (r != 0)
            return r;

        if (b + 1 == folder.cCFData) {
            int e = inflateEnd(stream.get());
            if (e != Z_OK) {
                std::printf("inflateEnd returned %d\n", e);
                return zlib_failure(e);
            }
            std::free(stream.release());
            rawStream = nullptr;
        }

        r = dispatch(outDir, files, first, pos, out.get(), outLen);
        if (r != 0)
            return r;
        pos += outLen;
    }

    for (OutFile &f : files) {
        if (f.written != f.end - f.start)
            return -2; // the folder's data ends inside this file
        if (!f.created) {
            r = open_output(outDir, f); // an empty file
            if (r != 0)
                return r;
        }
        r = close_output(f);
        if (r != 0)
            return r;
    }
    return 0;
}

} // namespace

extern "C" {

int read_cab_header(FILE *stream, CabHeader *header)
{
    if (stream == nullptr || header == nullptr)
        return -1;
    uint8_t b[CAB_HEADER_SIZE];
    if (!read_exact(stream, b, sizeof b))
        return -2;
    std::memcpy(header->signature, b, 4);
    header->reserved1 = le32(b + 4);
    header->cbCabinet = le32(b + 8);
    header->reserved2 = le32(b + 12);
    header->coffFiles = le32(b + 16);
    header->reserved3 = le32(b + 20);
    header->versionMinor = b[24];
    header->versionMajor = b[25];
    header->cFolders = le16(b + 26);
    header->cFiles = le16(b + 28);
    header->flags = le16(b + 30);
    header->setID = le16(b + 32);
    header->iCabinet = le16(b + 34);
    return 0;
}

int read_cab_reserved_hdr(FILE *stream, CabReservedHdr **reserved)
{
    if (stream == nullptr || reserved == nullptr)
        return -1;
    uint8_t b[2];
    if (!read_exact(stream, b, sizeof b))
        return -2;
    const uint16_t n = le16(b);
    auto *block = static_cast<CabReservedHdr *>(std::calloc(1, static_cast<size_t>(n) + 6));
    if (block == nullptr)
        return -3;
    block->cbCFHeader = n;
    *reserved = block;
    if (!read_exact(stream, reinterpret_cast<uint8_t *>(block) + 2, static_cast<size_t>(n) + 2))
        return -2;
    return 0;
}

int read_cab_folder(FILE *stream, CabFolder *folder)
{
    if (stream == nullptr || folder == nullptr)
        return -1;
    uint8_t b[CAB_FOLDER_SIZE];
    if (!read_exact(stream, b, sizeof b))
        return -2;
    folder->coffCabStart = le32(b);
    folder->cCFData = le16(b + 4);
    folder->typeCompress = le16(b + 6);
    return 0;
}

int read_cab_file(FILE *stream, CabFileEntry **entry)
{
    if (stream == nullptr || entry == nullptr)
        return -1;
    HeapPtr<CabFileEntry> e(static_cast<CabFileEntry *>(std::calloc(1, sizeof(CabFileEntry))));
    if (!e)
        return -3;
    uint8_t b[CAB_FILE_FIXED_SIZE + 1];
    if (!read_exact(stream, b, sizeof b))
        return -2;
    e->cbFile = le32(b);
    e->uoffFolderStart = le32(b + 4);
    e->iFolder = le16(b + 8);
    e->date = le16(b + 10);
    e->time = le16(b + 12);
    e->attribs = le16(b + 14);
    e->szName[0] = static_cast<char>(b[16]);
    size_t held = 1;
    while (e->szName[held - 1] != '\0' && held < CAB_FILE_NAME_MAX) {
        int c = std::fgetc(stream);
        if (c == EOF)
            return -2;
        e->szName[held++] = static_cast<char>(c);
    }
    *entry = e.release();
    return 0;
}

int read_cab_datablock(FILE *stream, CabDataBlock **block)
{
    if (stream == nullptr || block == nullptr)
        return -1;
    uint8_t b[4];
    if (!read_exact(stream, b, 4))
        return -2;
    const uint32_t csum = le32(b);
    if (!read_exact(stream, b, 2))
        return -2;
    const uint16_t cbData = le16(b);
    HeapPtr<CabDataBlock> blk(
        static_cast<CabDataBlock *>(std::malloc(static_cast<size_t>(cbData) + CAB_DATA_HEADER_SIZE)));
    if (!blk)
        return -3;
    blk->csum = csum;
    blk->cbData = cbData;
    // The uncompressed size and the data follow in one read.
    uint8_t *tail = reinterpret_cast<uint8_t *>(blk.get()) + 6;
    if (!read_exact(stream, tail, static_cast<size_t>(cbData) + 2))
        return -2;
    blk->cbUncomp = le16(tail);
    *block = blk.release();
    return 0;
}

int uncompress_datablock(const CabDataBlock *block, uint8_t **out, uint32_t *outLen,
                         z_stream **stream)
{
    if (block == nullptr || out == nullptr || outLen == nullptr || stream == nullptr)
        return -1;
    if (block->cbData < 2 || block->ab[0] != 'C' || block->ab[1] != 'K')
        return -4;

    bool firstBlock = false;
    if (*stream == nullptr) {
        *stream = static_cast<z_stream *>(std::calloc(1, sizeof(z_stream)));
        if (*stream == nullptr)
            return -3;
        firstBlock = true;
    }
    z_stream *s = *stream;

    const uint32_t capacity = static_cast<uint32_t>(block->cbUncomp) + 12;
    *out = static_cast<uint8_t *>(std::calloc(1, capacity));
    if (*out == nullptr)
        return -3;

    InflateFn inflateFn = load_inflate();
    if (inflateFn == nullptr)
        return -5;

    *outLen = capacity;
    const uint32_t inLen = static_cast<uint32_t>(block->cbData) - 2;

    if (firstBlock) {
        int e = inflateInit2(s, -MAX_WBITS);
        if (e != Z_OK) {
            std::printf("inflateInit2 returned %d\n", e);
            return zlib_failure(e);
        }
    }
    s->next_in = const_cast<Bytef *>(block->ab + 2);
    s->avail_in = inLen;
    s->next_out = *out;
    s->avail_out = capacity;

    while (s->total_out < capacity && s->total_in < inLen) {
        int e = inflateFn(s, Z_NO_FLUSH);
        if (e == Z_STREAM_END)
            break;
        if (e != Z_OK) {
            std::printf("zlib_inflate returned %d %s\n", e, zmsg(s));
            return zlib_failure(e);
        }
    }
    *outLen = static_cast<uint32_t>(s->total_out);

    // The block header says how much this block holds; anything else is a
    // damaged block, and its output would also be a wrong dictionary for the
    // next one.
    if (*outLen != block->cbUncomp) {
        std::printf("zlib_inflate returned %d %s\n", Z_DATA_ERROR, "block size mismatch");
        return zlib_failure(Z_DATA_ERROR);
    }

    int e = inflateReset(s);
    if (e != Z_OK) {
        std::printf("inflateReset returned %d (%s)\n", e, zmsg(s));
        return zlib_failure(e);
    }
    e = inflateSetDictionary(s, *out, *outLen);
    if (e != Z_OK) {
        std::printf("inflateSetDictionary returned %d (%s)\n", e, zmsg(s));
        return zlib_failure(e);
    }
    return 0;
}

int cab_extract(const char *cabPath, const char *outDir)
{
    if (cabPath == nullptr || outDir == nullptr)
        return -1;
    std::vector<OutFile> files;
    int r;
    try {
        r = extract(cabPath, outDir, files);
    } catch (const std::bad_alloc &) {
        r = -3;
    }
    /* A cabinet that fails part way leaves none of its files behind: a cut
     * catalog must never be read as a whole one, nor keep the space. */
    if (r != 0) {
        for (OutFile &f : files) {
            f.out.reset();
            if (f.created)
                ::unlink(f.path.c_str());
        }
    }
    return r;
}

} // extern "C"
