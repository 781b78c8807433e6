/*
 * Chassis packages: a zip archive with metadata.txt and the firmware of the
 * chassis infrastructure. Unpacked below the fixed directory /fwupd/chassis,
 * whose full path is the parse handle.
 */
#include "formats/chassis.h"
#include "formats/scratch.h"

#include "core/failure.h"
#include "core/paths.h"
#include "core/record.h"
#include "core/unique.h"
#include "platform/fru.h"
#include "platform/unzip.h"
#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include <zip.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFlagsChassis = COMP_NEEDS_BLADES_OFF | COMP_NEEDS_CHASSIS_ON;
constexpr uint32_t kFlagsBlob = kFlagsChassis | COMP_BLOB_MARK;
constexpr uint32_t kFlagsForceOnly = kFlagsChassis | COMP_FORCE_ONLY;

int remove_dir_at(int parent, const char *name, const std::string &shown)
{
    /* O_NOFOLLOW: a scratch directory replaced by a link must not make us
     * empty whatever the link points at. */
    zokfw::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return -1;
    zokfw::UniqueDir dir(::fdopendir(fd.get()));
    if (!dir)
        return -1;
    fd.release();
    const int dfd = ::dirfd(dir.get());
    while (struct dirent *e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string entry = shown + "/" + e->d_name;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            int r = remove_dir_at(dfd, e->d_name, entry);
            if (r != 0)
                return r;
        } else if (::unlinkat(dfd, e->d_name, 0) != 0) {
            zokfw_log("%s: unable to unlink %s\n", "rmdir_r", entry.c_str());
        }
    }
    dir.reset();
    int r = ::unlinkat(parent, name, AT_REMOVEDIR);
    if (r != 0)
        zokfw_log("%s: failed to remove dir %s\n", "rmdir_r", shown.c_str());
    return r;
}

/* The platform name from the main-board FRU: 29 bytes at offset 19, cut at
 * the first double blank. Empty when the library cannot be used; the caller
 * has logged why. */
std::string platform_name(HBXReadMBFRU_rpc_fn read_fru)
{
    unsigned char buffer[FRU_BUFFER_SIZE] = {};
    read_fru(0, FRU_BUFFER_SIZE, buffer);
    char name[FRU_PLATFORM_NAME_LENGTH + 1] = {};
    std::memcpy(name, buffer + FRU_PLATFORM_NAME_OFFSET, FRU_PLATFORM_NAME_LENGTH);
    if (char *blanks = std::strstr(name, "  "))
        *blanks = '\0';
    return name;
}

/* Comma-separated fields without line ends; empty fields are not counted. */
std::vector<char *> split_fields(char *line)
{
    std::vector<char *> fields;
    char *save = nullptr;
    for (char *f = ::strtok_r(line, ",", &save); f != nullptr; f = ::strtok_r(nullptr, ",", &save)) {
        removeNewLine(f);
        if (*f != '\0')
            fields.push_back(f);
    }
    return fields;
}

/* Drops the line end (LF, CRLF or a lone CR) of a line read whole. */
void chomp(char *line)
{
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r')
        line[--n] = '\0';
}

using Inventory = zokfw::RecordArray;

/* Flags of one component line: 9, 11 when marked for the blob update, 13
 * when its policy forbids the update against what is installed. */
uint32_t component_flags(const std::vector<char *> &f, const Inventory &installed)
{
    if (f.size() < 6 || std::strncmp(f[5], "YES", 3) != 0)
        return kFlagsChassis;
    uint32_t flags = kFlagsBlob;
    const char *policy = f[4];
    const bool ne = std::strcmp(policy, "NE") == 0;
    const bool gt = std::strcmp(policy, "GT") == 0;
    if (!ne && !gt)
        return flags;
    const char *pkg_version = f[3];
    for (const ZokFWUpComponent *c : installed) {
        if (c == nullptr || c->type != COMP_TYPE_CHASSIS)
            continue;
        const char *name = ZOKFW_REC_STR(c, name);
        if (name == nullptr || std::strcmp(name, f[0]) != 0)
            continue;
        const char *current = ZOKFW_REC_STR(c, rev);
        if (current == nullptr)
            current = "";
        /* Versions order as versions: 10.0 is newer than 9.0. */
        const int vercmp = gt ? ::strverscmp(pkg_version, current) : std::strcmp(pkg_version, current);
        zokfw_log("%s: Package Version = %s, Current Version = %s, vercmp = %d, updatepol = %s\n",
                  "parseMetadataTXT", pkg_version, current, vercmp, policy);
        const bool allowed = ne ? vercmp != 0 : vercmp > 0;
        if (!allowed)
            flags = kFlagsForceOnly;
    }
    return flags;
}

/* metadata.txt is read a line at a time into memory: a line may hold this
 * many bytes before its line feed. Real lines are a few dozen bytes; the
 * bound keeps a hostile file from taking the controller's memory. */
constexpr size_t kMaxMetadataLine = 4096;

enum class LineRead { Line, End, TooLong };

/* The next line, its line feed included; TooLong as soon as the line runs
 * past kMaxMetadataLine, so no more than that is ever held. */
LineRead read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (c == '\n') {
            line.push_back('\n');
            return LineRead::Line;
        }
        if (line.size() == kMaxMetadataLine)
            return LineRead::TooLong;
        line.push_back(static_cast<char>(c));
    }
    return line.empty() ? LineRead::End : LineRead::Line;
}

/* Text from a package made safe for the log: bytes outside printable ASCII
 * are written as \xHH. */
std::string shown(const char *text)
{
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p >= 0x20 && *p < 0x7f && *p != '\\') {
            out.push_back(static_cast<char>(*p));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        }
    }
    return out;
}

/*
 * Why a component's file name cannot be handed to the provider, or null when
 * it can. The provider opens the name below the package's directory, so it
 * must be one plain name (a path would reach any file of the controller), of
 * a regular file that the archive unpacked there (a name the archive lacks
 * would be "updated" with nothing), and short enough to reach the provider
 * whole in the request's file field.
 */
const char *unfit_file_name(int dirfd, const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return "is empty";
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return "is not a file name";
    if (std::strchr(name, '/') != nullptr)
        return "is a path";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return "holds a control character";
    if (std::strlen(name) >= sizeof(BlobEntry{}.file))
        return "is too long";
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return "is not a file of the package";
    return nullptr;
}

/* Bytes the archive says its members take once unpacked, each rounded up to
 * whole blocks of `block` bytes, and the number of members; false when the
 * archive cannot be read (the unpacking then reports it). */
struct ZipDiscarder {
    void operator()(zip_t *za) const { ::zip_discard(za); }
};

bool declared_unpacked_size(const char *zipfile, uint64_t block, uint64_t &bytes, uint64_t &members)
{
    int err = 0;
    std::unique_ptr<zip_t, ZipDiscarder> za(::zip_open(zipfile, ZIP_RDONLY, &err));
    if (!za)
        return false;
    bytes = 0;
    members = 0;
    const zip_int64_t n = ::zip_get_num_entries(za.get(), 0);
    bool ok = n >= 0;
    for (zip_int64_t i = 0; ok && i < n; ++i) {
        zip_stat_t st;
        if (::zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
            (st.valid & ZIP_STAT_SIZE) == 0) {
            ok = false;
            break;
        }
        const uint64_t rounded = block > 0 ? (st.size + block - 1) / block * block : st.size;
        if (rounded < st.size || bytes + rounded < bytes) {
            bytes = UINT64_MAX;
        } else {
            bytes += rounded;
        }
        ++members;
    }
    return ok;
}

/* Whether the file system of `dir` has room for what the package declares.
 * Logs and answers false when it has not. */
bool room_for(const char *zipfile, const char *dir)
{
    struct statvfs fs;
    if (::statvfs(dir, &fs) != 0)
        return true; // nothing to measure; a failed write still stops the unpacking
    uint64_t needed = 0;
    uint64_t members = 0;
    if (!declared_unpacked_size(zipfile, fs.f_frsize, needed, members))
        return true;
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const bool inodes_short = fs.f_files != 0 && static_cast<uint64_t>(fs.f_favail) < members;
    if (needed <= free_bytes && !inodes_short)
        return true;
    zokfw::note_failure(ZOKFW_FAILURE_NO_SPACE);
    zokfw_log("%s: no space in %s: the package needs %llu bytes in %llu files, %llu bytes free\n",
              "chassis_parse", dir, static_cast<unsigned long long>(needed),
              static_cast<unsigned long long>(members),
              static_cast<unsigned long long>(free_bytes));
    return false;
}

std::mutex g_intern_mutex;

} // namespace

namespace zokfw {
namespace formats {

const char *intern_path(const std::string &path)
{
    /* Handles are constant strings the caller never frees; one per distinct
     * root, so their number stays tiny. */
    static std::set<std::string> *interned = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(g_intern_mutex);
    return interned->insert(path).first->c_str();
}

int empty_scratch_dir(const char *path)
{
    struct stat st;
    if (::lstat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    if (S_ISDIR(st.st_mode))
        return rmdir_r(path) == 0 ? 0 : -1;
    return ::unlink(path) == 0 ? 0 : -1;
}

} // namespace formats
} // namespace zokfw

extern "C" {

int rmdir_r(const char *path)
{
    if (path == nullptr)
        return -1;
    return remove_dir_at(AT_FDCWD, path, path);
}

void removeNewLine(char *text)
{
    if (text == nullptr)
        return;
    if (char *lf = std::strchr(text, '\n'))
        *lf = '\0';
    if (char *cr = std::strchr(text, '\r'))
        *cr = '\0';
}

int chassis_is_valid(const char *path)
{
    if (path == nullptr)
        return 0;
    zokfw::UniqueFile f(std::fopen(path, "rbe"));
    if (!f)
        return 0;
    unsigned char magic[4];
    if (std::fread(magic, 1, sizeof magic, f.get()) != sizeof magic) {
        zokfw_log("%s: File is not large enough to be chassis file\n", "chassis_is_valid");
        return 0;
    }
    if (magic[0] == 'P' && magic[1] == 'K' &&
        ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6) ||
         (magic[2] == 7 && magic[3] == 8)))
        return 1;
    const uint32_t le = static_cast<uint32_t>(magic[0]) | static_cast<uint32_t>(magic[1]) << 8 |
                        static_cast<uint32_t>(magic[2]) << 16 | static_cast<uint32_t>(magic[3]) << 24;
    zokfw_log("%s: unknown magic = %x\n", "chassis_is_valid", le);
    return 0;
}

int extractChassis(const char *zipfile, const char *destination)
{
    if (zipfile == nullptr || destination == nullptr)
        return -1;
    char *argv[] = {const_cast<char *>("unzip"), const_cast<char *>("-o"),
                    const_cast<char *>("-q"),    const_cast<char *>(zipfile),
                    const_cast<char *>("-d"),    const_cast<char *>(destination),
                    nullptr};
    int r = UzpMain(6, argv);
    if (r == 9 || r == 11)
        return -1;
    return r;
}

void *chassis_parse(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *dir = zokfw::formats::scratch_dir(zokfw::paths::kChassisDir);
    /* Files of an earlier package must never be listed, and handed to a
     * provider, as payloads of this one. */
    if (zokfw::formats::empty_scratch_dir(dir) != 0 ||
        (::mkdir(dir, 0777) != 0 && errno != EEXIST)) {
        zokfw::note_errno(errno);
        zokfw_log("%s: Unable to create /fwupd/chassis\n", "chassis_parse");
        return nullptr;
    }
    /* A failed unpacking leaves nothing behind: a part of a package is
     * never offered as a package, and never keeps the scratch space full. */
    if (!room_for(path, dir)) {
        zokfw::formats::empty_scratch_dir(dir);
        return nullptr;
    }
    const int r = extractChassis(path, dir);
    if (r != 0) {
        if (r == 3)
            zokfw::note_failure(ZOKFW_FAILURE_REFUSED_MEMBERS);
        if (r == 50) {
            zokfw::note_write_failure(dir);
            zokfw_log("%s: unable to write below %s (no space, or not writable)\n", "chassis_parse",
                      dir);
        }
        zokfw::formats::empty_scratch_dir(dir);
        return nullptr;
    }
    return const_cast<char *>(dir);
}

int chassis_get_payload_dir(void *handle, uint32_t *count, char ***paths)
{
    if (handle == nullptr || count == nullptr || paths == nullptr)
        return -1;
    const char *dir_path = static_cast<const char *>(handle);
    zokfw::UniqueDir dir(::opendir(dir_path));
    if (!dir)
        return -ENOENT;
    *count = 0;
    *paths = nullptr;
    while (struct dirent *e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            std::strcmp(e->d_name, "manifest.txt") == 0)
            continue;
        auto *grown = static_cast<char **>(
            std::realloc(*paths, (static_cast<size_t>(*count) + 1) * sizeof(char *)));
        if (grown == nullptr)
            return -ENOENT;
        *paths = grown;
        char *entry = nullptr;
        if (::asprintf(&entry, "%s/%s", dir_path, e->d_name) < 0)
            return -ENOENT;
        grown[(*count)++] = entry;
    }
    return 0;
}

int chassis_get_package_data(void *handle, char **vendor_version, uint32_t *count,
                             PackageComponent ***comps)
{
    static const char *const fn = "chassis_get_package_data";
    if (handle == nullptr)
        return -1;
    const char *dir = static_cast<const char *>(handle);
    const std::string path = std::string(dir) + "/metadata.txt";
    zokfw_log("%s: package_path = %s\n", fn, path.c_str());
    char *version = nullptr;
    zokfw::RecordArray records;
    int r = parseMetadataTXT(path.c_str(), vendor_version ? &version : nullptr, records.out_count(),
                             records.out_items());
    zokfw::UniqueMalloc<char> version_owner(version);
    if (r != 0) {
        if (count != nullptr && comps != nullptr) {
            *count = 0;
            *comps = nullptr;
        }
        return r;
    }

    zokfw::UniqueFd dirfd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirfd) {
        zokfw_log("%s: Unable to open %s\n", fn, dir);
        return -1;
    }
    /* Record 0 describes the package; every later one names a file that
     * goes to the provider. */
    for (uint32_t i = 1; i < records.size(); ++i) {
        const PackageComponent *rec = records[i];
        const char *file = ZOKFW_REC_STR(rec, fqdd);
        if (const char *why = unfit_file_name(dirfd.get(), file)) {
            zokfw_log("%s: Refusing package: the file \"%s\" of line %u %s\n", fn,
                      file ? shown(file).c_str() : "", static_cast<unsigned>(rec->index), why);
            return -1;
        }
    }

    if (count != nullptr && comps != nullptr)
        *comps = records.release(count);
    if (vendor_version != nullptr)
        *vendor_version = version_owner.release();
    return 0;
}

int chassis_cleanup(void *handle)
{
    if (handle == nullptr)
        return -1;
    rmdir_r(static_cast<const char *>(handle));
    return 0;
}

int parseMetadataTXT(const char *path, char **vendor_version, uint32_t *count,
                     PackageComponent ***comps)
{
    static const char *const fn = "parseMetadataTXT";
    if (path == nullptr)
        return -1;
    zokfw::UniqueFile f(std::fopen(path, "re"));
    if (!f)
        return -1;
    const bool want_list = count != nullptr && comps != nullptr;
    Inventory installed;
    if (want_list) {
        *count = 0;
        *comps = nullptr;
        if (getAllZokFWUpComponents(installed.out_count(), installed.out_items()) != 0)
            installed.reset();
    }
    /* Built here and handed over whole on success; a failure hands out
     * nothing. */
    zokfw::RecordArray built;
    zokfw::UniqueMalloc<char> version_copy;
    auto keep = [&](PackageComponent *rec) {
        if (!want_list) {
            std::free(rec);
            return true;
        }
        if (built.push_back(rec))
            return true;
        zokfw_log("%s: Unable to allocate memory for components\n", fn);
        std::free(rec);
        return false;
    };

    std::string text;
    uint32_t lineno = 0;
    for (;; ++lineno) {
        const LineRead got = read_line(f.get(), text);
        if (got == LineRead::End)
            break;
        if (got == LineRead::TooLong) {
            zokfw_log("%s: Line %d is longer than %d bytes\n", fn, static_cast<int>(lineno),
                      static_cast<int>(kMaxMetadataLine));
            return -1;
        }
        char *line = &text[0];
        /* A CRLF file reads like its clean form: no field, the header's
         * included, keeps a line end. */
        chomp(line);

        if (lineno == 0) {
            char *comma = std::strchr(line, ',');
            if (comma == nullptr) {
                zokfw_log("%s: Unable to parse manifest.txt (Line %d: %s)\n", fn, 0, line);
                return -1;
            }
            char *version = comma + 1;
            if (char *second = std::strchr(version, ',')) {
                *second = '\0';
                char *package_platform = second + 1;
                removeNewLine(package_platform);
                zokfw::UniqueLib lib(::dlopen(FRU_RPC_LIBRARY, RTLD_NOW | RTLD_GLOBAL));
                if (!lib) {
                    zokfw_log("%s: Unable to open required library libhbxrpc_c.so.9 (%s)\n", fn,
                              ::dlerror());
                    return -1;
                }
                auto read_fru = reinterpret_cast<HBXReadMBFRU_rpc_fn>(::dlsym(lib.get(), FRU_RPC_ENTRY));
                if (read_fru == nullptr) {
                    zokfw_log("%s: Unable to find required entry point HBXReadMBFRU_rpc (%s)\n", fn,
                              ::dlerror());
                    return -1;
                }
                const std::string platform = platform_name(read_fru);
                zokfw_log("%s: Platform name is \"%s\"\n", fn, platform.c_str());
                if (platform.compare(0, 9, "Harvelink") == 0 && platform != package_platform) {
                    zokfw_log("%s: Package is for \"%s\"!\n", fn, package_platform);
                    return -ENOENT;
                }
            }
            removeNewLine(version);
            if (vendor_version != nullptr) {
                version_copy.reset(::strdup(version));
                if (!version_copy) {
                    zokfw_log("%s: Unable to allocate memory for vendor_version\n", fn);
                    return -1;
                }
            }
            zokfw::RecordStrings s;
            s.rev = version;
            s.name = "Chassis Infrastructure";
            s.fqdd = path;
            ZokFWUpComponent header{};
            header.index = 0;
            header.type = COMP_TYPE_CHASSIS;
            PackageComponent *rec = zokfw::new_record(header, s);
            if (rec == nullptr) {
                zokfw_log("%s: Unable to allocate memory for component\n", fn);
                return -1;
            }
            if (!keep(rec))
                return -1;
            continue;
        }

        std::vector<char *> fields = split_fields(line);
        for (size_t i = 6; i < fields.size(); ++i)
            zokfw_log("%s: Unable to parse manifest.txt (Line %d: Field %d: %s)\n", fn,
                      static_cast<int>(lineno), static_cast<int>(i), fields[i]);
        fields.resize(std::min<size_t>(fields.size(), 6));
        auto field = [&](size_t i) -> char * { return i < fields.size() ? fields[i] : nullptr; };

        ZokFWUpComponent header{};
        header.index = lineno;
        header.type = COMP_TYPE_CHASSIS;
        header.flags = component_flags(fields, installed);
        if (const char *id = field(2))
            header.pciid = std::strtoull(id, nullptr, 0) & 0xffffffffull;
        zokfw::RecordStrings s;
        s.rev = field(3);
        s.name = field(0);
        s.fqdd = field(1);
        PackageComponent *rec = zokfw::new_record(header, s);
        if (rec == nullptr) {
            zokfw_log("%s: Unable to allocate memory for component\n", fn);
            return -1;
        }
        if (!keep(rec))
            return -1;
    }
    if (want_list)
        *comps = built.release(count);
    if (vendor_version != nullptr)
        *vendor_version = version_copy.release();
    return 0;
}

} // extern "C"
