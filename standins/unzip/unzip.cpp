/*
 * The UnZip library's command-line entry point, built on libzip.
 *
 * The library drives it with two argument vectors only:
 *   unzip -l ARCHIVE [PATTERN...]             list to standard output
 *   unzip -o -q ARCHIVE -d DIR [PATTERN...]    unpack into DIR
 * Options may stand before or after the archive, as with the unzip command;
 * every argument after the archive that is not an option is a member
 * pattern with the unzip wildcards '*' (any run of characters, '/'
 * included), '?' (one character), "[...]" (a class; '!' or '^' negates,
 * ranges allowed) and '\' (next character literal).
 *
 * The listing keeps the unzip command's layout, and its last line is always
 * the total (uncompressed bytes of the selected members, then their count):
 * the package parser sizes its scratch space from that line. Diagnostics go
 * to standard error so that they never land in a captured listing.
 *
 * Unpacking never writes outside DIR. Every selected member is checked
 * before anything is written: an absolute name, a ".." component, a
 * symbolic link or other special file (Unix mode in the external
 * attributes), an encrypted member or an unknown compression method refuses
 * the whole archive. Directories below DIR are walked with O_NOFOLLOW, and
 * an existing file is unlinked and created anew rather than truncated, so
 * neither a symbolic link nor a hard link left in DIR by an earlier run can
 * redirect a write. Each member streams through fixed buffers and its CRC
 * is checked at the end of the data; a damaged member is removed again and
 * fails the run. Deflated and stored members are read raw in large blocks
 * and inflated here: libzip's own decompression feeds zlib 8 KiB at a time,
 * each with a seek and a read, which costs about an eighth more time than
 * bsdtar on a package of a few hundred megabytes. Other methods go through
 * libzip. The archive is opened once and read with positioned reads; an
 * archive of several megabytes is unpacked by a few threads (as many as
 * there are processors, at most four), each taking the next member.
 *
 * Results (the unzip command's codes where one fits):
 *    0  success
 *    1  warning: the archive has no members, or (without -o) an existing
 *       file was kept
 *    2  a member's data is damaged: CRC mismatch, bad compressed data, size
 *       other than recorded
 *    3  the archive's structure is damaged, two members name the same file,
 *       or a selected member was refused as unsafe; nothing is written
 *    4  out of memory
 *    9  the archive cannot be opened or is not a zip archive
 *   10  bad command line
 *   11  a member pattern matched no member; nothing is written
 *   50  a file or directory below DIR could not be created or written
 *       (disk full included)
 *   51  a member's data ends early (truncated archive)
 *   81  a selected member is encrypted or uses an unsupported compression
 *       method; nothing is written
 */
#include "platform/unzip.h"

#include <zip.h>
#include <zlib.h>
#ifdef ZOKFW_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

enum Result : int {
    kOk = 0,
    kWarning = 1,
    kBadData = 2,
    kBadArchive = 3,
    kNoMemory = 4,
    kNotFound = 9,
    kUsage = 10,
    kNoMatch = 11,
    kWriteFailed = 50,
    kEarlyEnd = 51,
    kUnsupported = 81,
};

/* Per buffer (one for raw data, one for inflated data). Larger is slower:
 * with 256 KiB a 1 GiB package took about a sixth more CPU time to unpack,
 * the kernel copying each write out of a buffer no longer in cache. */
constexpr size_t kBufferSize = 64 * 1024;

/* Unix file types as zip archives record them in the high half of the
 * external attributes; the traditional values, whatever the host uses. */
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixSymlink = 0120000;

/* The running CRC-32 of inflated data. libdeflate's uses the processor's
 * carry-less multiply where there is one, several times zlib's speed;
 * without libdeflate, zlib's. */
inline uLong member_crc(uLong crc, const void *data, size_t size)
{
#ifdef ZOKFW_HAVE_LIBDEFLATE
    return libdeflate_crc32(static_cast<uint32_t>(crc), data, size);
#else
    return crc32_z(crc, static_cast<const Bytef *>(data), size);
#endif
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset()
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }
    /* Closes and reports the close's own failure (delayed write errors). */
    int close()
    {
        int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_ = -1;
};

struct ZipCloser {
    void operator()(zip_t *za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t *zf) const { zip_fclose(zf); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct Options {
    bool list = false;
    bool overwrite = false;
    int quiet = 0;
    const char *archive = nullptr;
    const char *dest = nullptr;
    std::vector<const char *> patterns;
};

int parse_args(int argc, char **argv, Options &opt)
{
    if (argc < 1 || argv == nullptr)
        return kUsage;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a == nullptr)
            return kUsage;
        if (a[0] != '-' || a[1] == '\0') {
            if (opt.archive == nullptr)
                opt.archive = a;
            else
                opt.patterns.push_back(a);
            continue;
        }
        bool took_value = false;
        for (const char *p = a + 1; *p != '\0' && !took_value; ++p) {
            switch (*p) {
            case 'l':
                opt.list = true;
                break;
            case 'o':
                opt.overwrite = true;
                break;
            case 'q':
                ++opt.quiet;
                break;
            case 'd':
                /* "-dDIR" or "-d DIR": the directory ends the option. */
                if (p[1] != '\0') {
                    opt.dest = p + 1;
                } else if (i + 1 < argc && argv[i + 1] != nullptr) {
                    opt.dest = argv[++i];
                } else {
                    std::fprintf(stderr, "error:  must specify directory to which to extract with -d option\n");
                    return kUsage;
                }
                took_value = true;
                break;
            default:
                std::fprintf(stderr, "error:  unknown option -%c\n", *p);
                return kUsage;
            }
        }
    }
    if (opt.archive == nullptr) {
        std::fprintf(stderr, "error:  no archive named\n");
        return kUsage;
    }
    if (opt.dest != nullptr && opt.dest[0] == '\0') {
        std::fprintf(stderr, "error:  empty directory name after -d\n");
        return kUsage;
    }
    return kOk;
}

/* One token of a pattern: how many pattern bytes it spans and whether it
 * accepts the character c. */
size_t match_token(const char *p, unsigned char c, bool &accepts)
{
    if (p[0] == '?') {
        accepts = true;
        return 1;
    }
    if (p[0] == '\\' && p[1] != '\0') {
        accepts = static_cast<unsigned char>(p[1]) == c;
        return 2;
    }
    if (p[0] == '[') {
        size_t i = 1;
        bool negate = false;
        if (p[i] == '!' || p[i] == '^') {
            negate = true;
            ++i;
        }
        bool found = false;
        bool first = true;
        while (p[i] != '\0' && (p[i] != ']' || first)) {
            first = false;
            unsigned char lo = static_cast<unsigned char>(p[i]);
            if (p[i] == '\\' && p[i + 1] != '\0')
                lo = static_cast<unsigned char>(p[++i]);
            unsigned char hi = lo;
            if (p[i + 1] == '-' && p[i + 2] != '\0' && p[i + 2] != ']') {
                i += 2;
                if (p[i] == '\\' && p[i + 1] != '\0')
                    ++i;
                hi = static_cast<unsigned char>(p[i]);
            }
            if (lo <= c && c <= hi)
                found = true;
            ++i;
        }
        if (p[i] == ']') {
            accepts = found != negate;
            return i + 1;
        }
        /* No closing bracket: the '[' is an ordinary character. */
    }
    accepts = static_cast<unsigned char>(p[0]) == c;
    return 1;
}

/* Wildcard match over the whole name. Every token other than '*' takes
 * exactly one character, so remembering the last '*' is enough to
 * backtrack, and the match stays linear in practice. */
bool wildcard_match(const char *pattern, const char *name)
{
    const char *p = pattern;
    const char *s = name;
    const char *star_p = nullptr;
    const char *star_s = nullptr;
    while (*s != '\0') {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return true;
            star_p = p;
            star_s = s;
            continue;
        }
        if (*p != '\0') {
            bool accepts = false;
            size_t len = match_token(p, static_cast<unsigned char>(*s), accepts);
            if (accepts) {
                p += len;
                ++s;
                continue;
            }
        }
        if (star_p == nullptr)
            return false;
        p = star_p;
        s = ++star_s;
    }
    while (*p == '*')
        ++p;
    return *p == '\0';
}

/* Length of the UTF-8 sequence at p when it is well formed and names a
 * character that a terminal only shows (none of the C1 controls, the line
 * and paragraph separators or the bidirectional overrides), else 0. */
size_t shown_utf8(const unsigned char *p)
{
    unsigned int cp;
    size_t len;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        cp = p[0] & 0x1fu;
        len = 2;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        cp = p[0] & 0x0fu;
        len = 3;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        cp = p[0] & 0x07u;
        len = 4;
    } else {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3fu);
    }
    const unsigned int min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    if (cp < 0xa0 || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
        (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c)
        return 0;
    return len;
}

/* Names as they reach the listing and the terminal: C0 controls as ^X, so
 * that a hostile name cannot add lines of its own, and every other byte a
 * terminal could act on (C1 controls, bytes that are not UTF-8) as \xHH. */
std::string printable(const char *name)
{
    std::string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    while (*p != '\0') {
        if (*p < 0x20 || *p == 0x7f) {
            out += '^';
            out += static_cast<char>(*p ^ 0x40);
            ++p;
        } else if (*p < 0x80) {
            out += static_cast<char>(*p++);
        } else if (size_t len = shown_utf8(p)) {
            out.append(reinterpret_cast<const char *>(p), len);
            p += len;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", *p++);
            out += hex;
        }
    }
    return out;
}

/* The archive as libzip reads it: positioned reads on the one descriptor
 * opened for the run, so that every reader of the run (one per worker)
 * sees the same file, whatever happens to its name meanwhile, and reads
 * go straight to the kernel in the sizes libzip asks for. */
struct PreadSource {
    int fd;
    zip_uint64_t size;
    zip_uint64_t pos = 0;
    zip_error_t error;
};

zip_int64_t pread_source(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    PreadSource *s = static_cast<PreadSource *>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
        const size_t want = static_cast<size_t>(len < left ? len : left);
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(s->fd, static_cast<char *>(data) + got, want - got,
                                      static_cast<off_t>(s->pos + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                zip_error_set(&s->error, ZIP_ER_READ, errno);
                return -1;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        s->pos += got;
        return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (st == nullptr)
            return -1;
        zip_stat_init(st);
        st->size = s->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->error);
        if (at < 0)
            return -1;
        s->pos = static_cast<zip_uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

/* A reader of the archive open on `fd` (`size` bytes); null with *zep set. */
ZipPtr open_archive(int fd, zip_uint64_t size, int *zep)
{
    PreadSource *state = new (std::nothrow) PreadSource{fd, size, 0, zip_error_t{}};
    if (state == nullptr) {
        *zep = ZIP_ER_MEMORY;
        return nullptr;
    }
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = zip_source_function_create(pread_source, state, &error);
    if (src == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        *zep = zip_error_code_zip(&error);
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t *za = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (za == nullptr) {
        zip_source_free(src); /* frees the state */
        *zep = zip_error_code_zip(&error);
    }
    zip_error_fini(&error);
    return ZipPtr(za);
}

int open_error(const char *archive, int zep)
{
    switch (zep) {
    case ZIP_ER_NOENT:
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_NOZIP:
        std::fprintf(stderr, "unzip:  cannot find or open %s (not a zip archive, or unreadable)\n",
                     printable(archive).c_str());
        return kNotFound;
    case ZIP_ER_MEMORY:
        std::fprintf(stderr, "unzip:  out of memory opening %s\n", printable(archive).c_str());
        return kNoMemory;
    default: {
        zip_error_t err;
        zip_error_init_with_code(&err, zep);
        std::fprintf(stderr, "error:  %s: damaged zip archive (%s)\n", printable(archive).c_str(),
                     zip_error_strerror(&err));
        zip_error_fini(&err);
        return kBadArchive;
    }
    }
}

/* A libzip error met while reading member data, as a result code. */
int data_error(int zep)
{
    switch (zep) {
    case ZIP_ER_MEMORY:
        return kNoMemory;
    case ZIP_ER_EOF:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
        return kEarlyEnd;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return kUnsupported;
    case ZIP_ER_INCONS:
        return kBadArchive;
    default:
        return kBadData;
    }
}

/* The file a member name stands for: its components without empty and "."
 * ones, so that "a//b", "./a/b" and "a/b/" name the same thing as "a/b". */
std::string canonical_name(const char *name)
{
    std::string out;
    const char *p = name;
    while (*p != '\0') {
        const char *end = std::strchr(p, '/');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len != 0 && !(len == 1 && p[0] == '.')) {
            if (!out.empty())
                out += '/';
            out.append(p, len);
        }
        p += len;
        if (*p == '/')
            ++p;
    }
    return out;
}

/* The archive's members chosen by the patterns (all without patterns).
 * Reports patterns that chose nothing. */
int select_members(zip_t *za, const Options &opt, std::vector<zip_uint64_t> &chosen)
{
    zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0)
        return kBadArchive;
    std::vector<bool> pattern_used(opt.patterns.size(), false);
    std::unordered_set<std::string> seen;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
        const char *name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        if (name == nullptr) {
            std::fprintf(stderr, "error:  member %llu has no readable name\n",
                         static_cast<unsigned long long>(i));
            return kBadArchive;
        }
        /* Two members for one file: which one the listing counts and which
         * one ends up on disk would be anybody's guess. */
        if (!seen.insert(canonical_name(name)).second) {
            std::fprintf(stderr, "error:  %s: more than one member named %s\n", printable(opt.archive).c_str(),
                         printable(name).c_str());
            return kBadArchive;
        }
        bool take = opt.patterns.empty();
        for (size_t k = 0; k < opt.patterns.size(); ++k) {
            if (wildcard_match(opt.patterns[k], name)) {
                take = true;
                pattern_used[k] = true;
            }
        }
        if (take)
            chosen.push_back(i);
    }
    int rc = kOk;
    for (size_t k = 0; k < opt.patterns.size(); ++k) {
        if (!pattern_used[k]) {
            std::fprintf(stderr, "caution: filename not matched:  %s\n", printable(opt.patterns[k]).c_str());
            rc = kNoMatch;
        }
    }
    if (rc == kOk && n == 0) {
        std::fprintf(stderr, "warning [%s]:  zipfile is empty\n", printable(opt.archive).c_str());
        rc = kWarning;
    }
    return rc;
}

int list_members(zip_t *za, const Options &opt, const std::vector<zip_uint64_t> &chosen, int select_rc)
{
    unsigned long long total = 0;
    unsigned long long count = 0;
    std::printf("Archive:  %s\n", printable(opt.archive).c_str());
    std::printf("  Length      Date    Time    Name\n");
    std::printf("---------  ---------- -----   ----\n");
    for (zip_uint64_t i : chosen) {
        zip_stat_t st;
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "error:  cannot read member %llu\n", static_cast<unsigned long long>(i));
            return kBadArchive;
        }
        unsigned long long size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        struct tm tm;
        std::memset(&tm, 0, sizeof tm);
        time_t mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        localtime_r(&mtime, &tm);
        std::printf("%9llu  %04d-%02d-%02d %02d:%02d   %s\n", size, tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, printable(st.name).c_str());
        total += size;
        ++count;
    }
    std::printf("---------                     -------\n");
    std::printf("%9llu                     %llu file%s\n", total, count, count == 1 ? "" : "s");
    /* The caller may have pointed standard output at a capture file that it
     * reads as soon as we return. */
    if (std::fflush(stdout) != 0)
        return kWriteFailed;
    return select_rc;
}

struct Member {
    zip_uint64_t index;
    std::string name;
    std::vector<std::string> parts; /* path components below DIR */
    bool directory;
    zip_uint64_t size;
    bool size_known;
    time_t mtime;
    bool mtime_known;
    mode_t mode;
};

/* Checks one selected member and splits its name; refuses what could write
 * outside DIR or is not a plain file or directory. */
int check_member(zip_t *za, zip_uint64_t index, Member &m)
{
    const char *name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (name == nullptr)
        return kBadArchive;
    m.index = index;
    m.name = name;
    const std::string shown = printable(name);
    if (m.name.empty()) {
        std::fprintf(stderr, "error:  refusing member %llu with an empty name\n",
                     static_cast<unsigned long long>(index));
        return kBadArchive;
    }
    if (m.name[0] == '/') {
        std::fprintf(stderr, "error:  refusing %s: absolute path\n", shown.c_str());
        return kBadArchive;
    }
    m.directory = m.name.back() == '/';
    size_t start = 0;
    while (start <= m.name.size()) {
        size_t end = m.name.find('/', start);
        if (end == std::string::npos)
            end = m.name.size();
        std::string part = m.name.substr(start, end - start);
        if (part == "..") {
            std::fprintf(stderr, "error:  refusing %s: \"..\" component\n", shown.c_str());
            return kBadArchive;
        }
        if (!part.empty() && part != ".")
            m.parts.push_back(part);
        start = end + 1;
    }

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0)
        return kBadArchive;
    m.mode = 0644;
    if (opsys == ZIP_OPSYS_UNIX && (attr >> 16) != 0) {
        uint32_t unix_mode = attr >> 16;
        uint32_t type = unix_mode & kUnixTypeMask;
        if (type == kUnixSymlink) {
            std::fprintf(stderr, "error:  refusing %s: symbolic link\n", shown.c_str());
            return kBadArchive;
        }
        if (type != 0 && type != kUnixRegular && type != kUnixDirectory) {
            std::fprintf(stderr, "error:  refusing %s: special file\n", shown.c_str());
            return kBadArchive;
        }
        if (type == kUnixDirectory)
            m.directory = true;
        /* No set-id or sticky bits from an archive; the owner keeps read
         * and write so that the payload can be handed on and removed. */
        m.mode = static_cast<mode_t>((unix_mode & 0777) | 0600);
    }
    if (!m.directory && m.parts.empty()) {
        std::fprintf(stderr, "error:  refusing %s: no file name\n", shown.c_str());
        return kBadArchive;
    }

    zip_stat_t st;
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0)
        return kBadArchive;
    m.size_known = (st.valid & ZIP_STAT_SIZE) != 0;
    m.size = m.size_known ? st.size : 0;
    m.mtime_known = (st.valid & ZIP_STAT_MTIME) != 0;
    m.mtime = m.mtime_known ? st.mtime : 0;
    if (m.directory)
        return kOk;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        std::fprintf(stderr, "error:  %s is encrypted\n", shown.c_str());
        return kUnsupported;
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
        std::fprintf(stderr, "error:  %s: unsupported compression method %d\n", shown.c_str(),
                     static_cast<int>(st.comp_method));
        return kUnsupported;
    }
    return kOk;
}

/* Creates the destination and its missing parents; the caller names it, so
 * it may run through symbolic links (such as /tmp on some systems). */
int make_dest(const std::string &dest)
{
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dest.find('/', pos + 1);
        path = dest.substr(0, pos);
        if (path.empty())
            continue;
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "error:  cannot create %s: %s\n", printable(path.c_str()).c_str(), std::strerror(errno));
            return kWriteFailed;
        }
    }
    return kOk;
}

class Extractor {
public:
    Extractor(zip_t *za, const Options &opt, int root) : za_(za), opt_(opt), root_(root) {}

    bool init()
    {
        buffer_.reset(new (std::nothrow) char[kBufferSize]);
        input_.reset(new (std::nothrow) char[kBufferSize]);
        return buffer_ != nullptr && input_ != nullptr;
    }

    int extract(const Member &m)
    {
        const size_t dirs = m.directory ? m.parts.size() : m.parts.size() - 1;
        int dir_fd = -1;
        int rc = open_parent(m, dirs, dir_fd);
        if (rc != kOk)
            return rc;
        if (m.directory) {
            if (opt_.quiet == 0)
                std::printf("   creating: %s/%s\n", dest_name(), printable(m.name.c_str()).c_str());
            return kOk;
        }
        return extract_file(m, dir_fd);
    }

private:
    const char *dest_name() const { return opt_.dest != nullptr ? opt_.dest : "."; }

    /* Opens (creating as needed) the first `dirs` components of the
     * member's path below DIR, never following a symbolic link. The last
     * directory opened is kept for the next member, which usually lives in
     * the same place. */
    int open_parent(const Member &m, size_t dirs, int &out)
    {
        std::vector<std::string> want(m.parts.begin(), m.parts.begin() + dirs);
        if (cached_valid_ && want == cached_parts_) {
            out = cached_fd_.valid() ? cached_fd_.get() : root_;
            return kOk;
        }
        cached_valid_ = false;
        cached_fd_.reset();
        Fd current;
        for (const std::string &part : want) {
            int at = current.valid() ? current.get() : root_;
            int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
                    std::fprintf(stderr, "error:  cannot create directory for %s: %s\n",
                                 printable(m.name.c_str()).c_str(), std::strerror(errno));
                    return kWriteFailed;
                }
                fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                std::fprintf(stderr, "error:  cannot open directory for %s: %s\n",
                             printable(m.name.c_str()).c_str(), std::strerror(errno));
                return kWriteFailed;
            }
            current = Fd(fd);
        }
        cached_parts_ = std::move(want);
        cached_fd_ = std::move(current);
        cached_valid_ = true;
        out = cached_fd_.valid() ? cached_fd_.get() : root_;
        return kOk;
    }

    int extract_file(const Member &m, int dir_fd)
    {
        const std::string shown = printable(m.name.c_str());
        const char *leaf = m.parts.back().c_str();
        struct stat existing;
        if (::fstatat(dir_fd, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!opt_.overwrite) {
                std::fprintf(stderr, "warning:  %s exists, kept\n", shown.c_str());
                return kWarning;
            }
            /* Unlink instead of truncating: a link left here must not
             * carry the new data anywhere else. */
            if (S_ISDIR(existing.st_mode) || ::unlinkat(dir_fd, leaf, 0) != 0) {
                std::fprintf(stderr, "error:  cannot replace %s: %s\n", shown.c_str(),
                             S_ISDIR(existing.st_mode) ? "is a directory" : std::strerror(errno));
                return kWriteFailed;
            }
        }
        Fd out(::openat(dir_fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m.mode));
        if (!out.valid()) {
            std::fprintf(stderr, "error:  cannot create %s: %s\n", shown.c_str(), std::strerror(errno));
            return kWriteFailed;
        }
        int rc = copy_data(m, out.get());
        if (rc == kOk && m.mtime_known) {
            struct timespec times[2];
            times[0].tv_sec = m.mtime;
            times[0].tv_nsec = 0;
            times[1] = times[0];
            ::futimens(out.get(), times); /* a missing time stamp harms nothing */
        }
        if (out.close() != 0 && rc == kOk) {
            std::fprintf(stderr, "error:  cannot write %s: %s\n", shown.c_str(), std::strerror(errno));
            rc = kWriteFailed;
        }
        if (rc != kOk) {
            ::unlinkat(dir_fd, leaf, 0);
            return rc;
        }
        if (opt_.quiet == 0)
            std::printf("  inflating: %s/%s\n", dest_name(), shown.c_str());
        return kOk;
    }

    int write_all(const std::string &shown, int fd, const char *p, size_t left)
    {
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "error:  cannot write %s: %s\n", shown.c_str(), std::strerror(errno));
                return kWriteFailed;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        return kOk;
    }

    /* Counts, checks and writes one piece of a member's data; the CRC only
     * when `crc` is given. */
    int emit(const Member &m, const std::string &shown, int fd, const char *data, size_t size, uLong *crc,
             zip_uint64_t &total)
    {
        if (crc != nullptr)
            *crc = member_crc(*crc, data, size);
        total += size;
        if (total > m.size) {
            std::fprintf(stderr, "error:  %s: more data than recorded\n", shown.c_str());
            return kBadData;
        }
        return write_all(shown, fd, data, size);
    }

    /* A deflated or stored member: its raw data in large blocks, inflated
     * and checked here, with the results of the libzip path below. */
    int copy_raw(const Member &m, int fd, const zip_stat_t &st)
    {
        const std::string shown = printable(m.name.c_str());
        ZipFilePtr zf(zip_fopen_index(za_, m.index, ZIP_FL_COMPRESSED));
        if (!zf) {
            int rc = data_error(zip_error_code_zip(zip_get_error(za_)));
            std::fprintf(stderr, "error:  cannot read %s: %s\n", shown.c_str(), zip_strerror(za_));
            return rc;
        }
        const bool deflated = st.comp_method == ZIP_CM_DEFLATE;
        z_stream z;
        std::memset(&z, 0, sizeof z);
        if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            std::fprintf(stderr, "error:  %s: out of memory\n", shown.c_str());
            return kNoMemory;
        }
        std::unique_ptr<z_stream, int (*)(z_stream *)> inflater(deflated ? &z : nullptr, &inflateEnd);
        uLong crc = 0; /* the CRC-32 of nothing */
        zip_uint64_t total = 0;
        bool ended = !deflated;
        bool full = false; /* the last inflate filled the output: more may be pending */
        for (;;) {
            zip_int64_t got = zip_fread(zf.get(), input_.get(), kBufferSize);
            if (got < 0) {
                int zep = zip_error_code_zip(zip_file_get_error(zf.get()));
                std::fprintf(stderr, "error:  %s: %s\n", shown.c_str(), zip_file_strerror(zf.get()));
                return data_error(zep);
            }
            if (!deflated) {
                if (got == 0)
                    break;
                /* libzip checks the CRC of stored data itself, even read
                 * raw: a second sum would only cost time. */
                int rc = emit(m, shown, fd, input_.get(), static_cast<size_t>(got), nullptr, total);
                if (rc != kOk)
                    return rc;
                continue;
            }
            z.next_in = reinterpret_cast<Bytef *>(input_.get());
            z.avail_in = static_cast<uInt>(got);
            /* Whatever follows the end of the stream is not data, as with
             * libzip. */
            while (!ended && (z.avail_in > 0 || full)) {
                z.next_out = reinterpret_cast<Bytef *>(buffer_.get());
                z.avail_out = static_cast<uInt>(kBufferSize);
                int zr = inflate(&z, Z_NO_FLUSH);
                if (zr == Z_BUF_ERROR && z.avail_in == 0) {
                    full = false; /* nothing was pending after all */
                    continue;
                }
                if (zr != Z_OK && zr != Z_STREAM_END) {
                    std::fprintf(stderr, "error:  %s: compressed data invalid\n", shown.c_str());
                    return zr == Z_MEM_ERROR ? kNoMemory : kBadData;
                }
                ended = zr == Z_STREAM_END;
                full = z.avail_out == 0;
                int rc = emit(m, shown, fd, buffer_.get(), kBufferSize - z.avail_out, &crc, total);
                if (rc != kOk)
                    return rc;
            }
            if (got == 0)
                break;
        }
        if (total != m.size) {
            std::fprintf(stderr, "error:  %s: %llu bytes instead of %llu\n", shown.c_str(),
                         static_cast<unsigned long long>(total), static_cast<unsigned long long>(m.size));
            return kBadData;
        }
        if (!ended || (deflated && crc != st.crc)) {
            std::fprintf(stderr, "error:  %s: CRC error\n", shown.c_str());
            return kBadData;
        }
        return kOk;
    }

    int copy_data(const Member &m, int fd)
    {
        zip_stat_t st;
        if (m.size_known && zip_stat_index(za_, m.index, ZIP_FL_ENC_RAW, &st) == 0 &&
            (st.valid & ZIP_STAT_COMP_METHOD) && (st.valid & ZIP_STAT_CRC) &&
            (st.comp_method == ZIP_CM_DEFLATE || st.comp_method == ZIP_CM_STORE))
            return copy_raw(m, fd, st);
        const std::string shown = printable(m.name.c_str());
        ZipFilePtr zf(zip_fopen_index(za_, m.index, 0));
        if (!zf) {
            int rc = data_error(zip_error_code_zip(zip_get_error(za_)));
            std::fprintf(stderr, "error:  cannot read %s: %s\n", shown.c_str(), zip_strerror(za_));
            return rc;
        }
        zip_uint64_t total = 0;
        for (;;) {
            zip_int64_t got = zip_fread(zf.get(), buffer_.get(), kBufferSize);
            if (got < 0) {
                int zep = zip_error_code_zip(zip_file_get_error(zf.get()));
                std::fprintf(stderr, "error:  %s: %s\n", shown.c_str(), zip_file_strerror(zf.get()));
                return data_error(zep);
            }
            if (got == 0)
                break;
            total += static_cast<zip_uint64_t>(got);
            if (m.size_known && total > m.size) {
                std::fprintf(stderr, "error:  %s: more data than recorded\n", shown.c_str());
                return kBadData;
            }
            int rc = write_all(shown, fd, buffer_.get(), static_cast<size_t>(got));
            if (rc != kOk)
                return rc;
        }
        if (m.size_known && total != m.size) {
            std::fprintf(stderr, "error:  %s: %llu bytes instead of %llu\n", shown.c_str(),
                         static_cast<unsigned long long>(total), static_cast<unsigned long long>(m.size));
            return kBadData;
        }
        return kOk;
    }

    zip_t *za_;
    const Options &opt_;
    int root_;
    std::unique_ptr<char[]> buffer_;
    std::unique_ptr<char[]> input_;
    bool cached_valid_ = false;
    std::vector<std::string> cached_parts_;
    Fd cached_fd_;
};

/* Inflating is most of the work of a large archive; members are
 * independent, so a few threads each take the next member until none is
 * left. Not worth a thread below this many bytes of output. */
constexpr zip_uint64_t kParallelMinimum = 8u << 20;
constexpr unsigned kMaxWorkers = 4;

unsigned worker_count(const std::vector<Member> &members)
{
    zip_uint64_t total = 0;
    size_t files = 0;
    for (const Member &m : members) {
        if (!m.directory) {
            total += m.size;
            ++files;
        }
    }
    if (total < kParallelMinimum || files < 2)
        return 1;
    cpu_set_t cpus;
    unsigned n = 1;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        n = static_cast<unsigned>(CPU_COUNT(&cpus));
    n = std::min<unsigned>(std::min<unsigned>(n, kMaxWorkers), static_cast<unsigned>(files));
    return n == 0 ? 1 : n;
}

int extract_members(zip_t *za, int archive_fd, zip_uint64_t archive_size, const Options &opt,
                    const std::vector<zip_uint64_t> &chosen, int select_rc)
{
    if (select_rc != kOk && select_rc != kWarning)
        return select_rc;
    std::vector<Member> members;
    members.reserve(chosen.size());
    for (zip_uint64_t i : chosen) {
        Member m{};
        int rc = check_member(za, i, m);
        if (rc != kOk)
            return rc;
        members.push_back(std::move(m));
    }

    const std::string dest = opt.dest != nullptr ? opt.dest : ".";
    int rc = make_dest(dest);
    if (rc != kOk)
        return rc;
    Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        std::fprintf(stderr, "error:  cannot open %s: %s\n", printable(dest.c_str()).c_str(), std::strerror(errno));
        return kWriteFailed;
    }

    /* Each worker reads through a libzip handle of its own over the same
     * descriptor; the first runs in this thread. After a failure the
     * workers finish the member in hand and take no other; the result is
     * that of the first failed member in archive order, as in one pass. */
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    size_t failed_at = members.size();
    int failure = kOk;
    std::atomic<bool> warned{false};
    auto work = [&](zip_t *reader) {
        Extractor ex(reader, opt, root.get());
        if (!ex.init()) {
            std::lock_guard<std::mutex> lock(failure_lock);
            if (failure == kOk) {
                failure = kNoMemory;
                failed_at = 0;
            }
            stop = true;
            return;
        }
        for (size_t i = next++; i < members.size() && !stop; i = next++) {
            const int r = ex.extract(members[i]);
            if (r == kWarning) {
                warned = true;
            } else if (r != kOk) {
                std::lock_guard<std::mutex> lock(failure_lock);
                if (i < failed_at) {
                    failed_at = i;
                    failure = r;
                }
                stop = true;
            }
        }
    };

    std::vector<ZipPtr> readers;
    std::vector<std::thread> threads;
    const unsigned workers = worker_count(members);
    for (unsigned w = 1; w < workers; ++w) {
        int zep = 0;
        ZipPtr reader = open_archive(archive_fd, archive_size, &zep);
        if (!reader)
            break; /* fewer workers do the same job */
        try {
            threads.emplace_back(work, reader.get());
        } catch (const std::system_error &) {
            break;
        }
        readers.push_back(std::move(reader));
    }
    work(za);
    for (std::thread &t : threads)
        t.join();
    std::fflush(stdout);
    if (failure != kOk)
        return failure;
    return warned ? kWarning : select_rc;
}

int run(int argc, char **argv)
{
    Options opt;
    int rc = parse_args(argc, argv, opt);
    if (rc != kOk)
        return rc;

    /* Opened once: everything below reads this very file. A directory or
     * a device is as good as missing for the caller; O_NONBLOCK keeps a
     * FIFO from hanging the open. */
    Fd archive(::open(opt.archive, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!archive.valid() || ::fstat(archive.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return open_error(opt.archive, ZIP_ER_NOENT);
    int zep = 0;
    ZipPtr za = open_archive(archive.get(), static_cast<zip_uint64_t>(st.st_size), &zep);
    if (!za)
        return open_error(opt.archive, zep);

    std::vector<zip_uint64_t> chosen;
    int select_rc = select_members(za.get(), opt, chosen);
    if (select_rc != kOk && select_rc != kWarning && select_rc != kNoMatch)
        return select_rc;
    if (opt.list)
        return list_members(za.get(), opt, chosen, select_rc);
    if (!opt.quiet)
        std::printf("Archive:  %s\n", printable(opt.archive).c_str());
    const int result =
        extract_members(za.get(), archive.get(), static_cast<zip_uint64_t>(st.st_size), opt, chosen, select_rc);
    return result;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int UzpMain(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "error:  out of memory\n");
        return kNoMemory;
    } catch (...) {
        std::fprintf(stderr, "error:  internal failure\n");
        return kBadArchive;
    }
}
