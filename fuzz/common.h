/*
 * Shared pieces of the fuzz targets: a private root for the library's fixed
 * paths, the input written to a file, a fake provider with a fixed inventory
 * for the parsers that match packages against it, and the check that an
 * unpacking wrote nothing outside its directory.
 *
 * Every check that fails calls abort(), which libFuzzer reports as a finding
 * together with the input.
 */
#ifndef ZOKFW_FUZZ_COMMON_H
#define ZOKFW_FUZZ_COMMON_H

#include "core/record.h"
#include "zokfw/provider.h"
#include "zokfw/records.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace zokfw {
namespace fuzz {

inline void mkdirs(const std::string &path)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

/* The process's root: made once, ZOKFW_ROOT points at it. */
inline const std::string &root()
{
    static const std::string dir = [] {
        // fuzz/run.sh gives each target a scratch directory it removes
        // afterwards; run by hand, the root goes below /tmp.
        const char *parent = std::getenv("ZOKFW_FUZZ_SCRATCH");
        std::string tmpl = std::string(parent ? parent : "/tmp") + "/zokfw-fuzz-XXXXXX";
        mkdirs(tmpl.substr(0, tmpl.rfind('/')));
        if (::mkdtemp(&tmpl[0]) == nullptr)
            std::abort();
        std::string d = tmpl;
        for (const char *sub : {"/tmp", "/fwupd", "/etc/zokfw/keys", "/var/log/zokfw",
                                "/var/nand_share", "/providers", "/work"})
            mkdirs(d + sub);
        ::setenv("ZOKFW_ROOT", d.c_str(), 1);
        return d;
    }();
    return dir;
}

inline std::string path(const char *fixed)
{
    return root() + fixed;
}

inline void write_file(const std::string &file, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

inline void write_text(const std::string &file, const char *text)
{
    write_file(file, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

inline int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return ::remove(p);
}

/* Removes a tree without following symbolic links. */
inline void remove_tree(const std::string &dir)
{
    ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* Reads every string of the records a parser handed out (so a record that
 * points outside itself is found by the sanitizer) and releases them. */
inline void consume_records(uint32_t count, PackageComponent **comps)
{
    for (uint32_t i = 0; comps != nullptr && i < count; ++i) {
        if (comps[i] != nullptr)
            for (const char *s : {ZOKFW_REC_STR(comps[i], rev), ZOKFW_REC_STR(comps[i], comp),
                                  ZOKFW_REC_STR(comps[i], name), ZOKFW_REC_STR(comps[i], fqdd)})
                if (s != nullptr)
                    (void)std::strlen(s);
    }
    zokfw::free_records(comps, count);
}

/* The cabinet and catalog code print diagnostics on standard output; keep
 * the fuzzer's own output readable unless ZOKFW_FUZZ_VERBOSE is set. */
inline void silence_stdout()
{
    static bool done = [] {
        if (!std::getenv("ZOKFW_FUZZ_VERBOSE"))
            std::freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)done;
}

/* The names in a directory, without "." and "..". */
inline std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

/*
 * A sandbox for unpacking: <root>/work/up/<dir>. After the unpacking,
 * contained() tells whether anything appeared beside the directory or above
 * it, i.e. whether a member escaped.
 */
class Sandbox {
public:
    Sandbox() : top_(path("/work/up")), dir_(top_ + "/dir")
    {
        remove_tree(top_);
        mkdirs(dir_);
        before_root_ = entries(root());
        before_work_ = entries(root() + "/work");
    }
    ~Sandbox() { remove_tree(top_); }

    const std::string &dir() const { return dir_; }

    void check_contained() const
    {
        if (entries(top_) != std::set<std::string>{"dir"} || entries(root()) != before_root_ ||
            entries(root() + "/work") != before_work_) {
            std::fprintf(stderr, "fuzz: an unpacked member escaped %s\n", dir_.c_str());
            std::abort();
        }
    }

private:
    std::string top_;
    std::string dir_;
    std::set<std::string> before_root_;
    std::set<std::string> before_work_;
};

/*
 * A provider that answers the inventory with a fixed set of components, so
 * that the package parsers have something to match against. Installed
 * straight into `libs`; init is marked done so that nothing is loaded.
 */
struct FakeComponent {
    uint8_t updateable;
    uint8_t type;
    uint32_t oid;
    uint64_t pciid;
    uint32_t flags;
    const char *rev;
    const char *comp;
    const char *name;
    const char *fqdd;
};

inline const FakeComponent kInventory[] = {
    {1, 0, 0x10, 0x1000005B1D7A1F38ull, 0, "1.0.0", "41752", "Storage Controller", "RAID.Slot.1"},
    {1, 7, 0x11, 0, 0, "2.00", "100711", "Enclosure Management", "Enclosure.Internal.0"},
    {1, 9, 0x12, 1, 0, "1.10", "MGR", "Chassis Controller", "MGR.Integrated.1"},
    {1, 9, 0x13, 2, 0, "1.00", "IOM", "I/O Module", "IOM.Slot.A1"},
};

inline int fake_inventory_update(ProviderRequest *req, ProviderAnswer **answer)
{
    if (req->op != PROVIDER_OP_INVENTORY)
        return 0;
    const size_t n = sizeof kInventory / sizeof kInventory[0];
    size_t size = 16;
    for (const FakeComponent &c : kInventory) {
        size += 48;
        for (const char *s : {c.rev, c.comp, c.name, c.fqdd})
            size += s ? std::strlen(s) + 1 : 0;
        size += 8; // each component starts 8-aligned
    }
    auto *block = static_cast<unsigned char *>(std::calloc(1, size));
    if (block == nullptr)
        return 1;
    uint32_t count = static_cast<uint32_t>(n);
    std::memcpy(block + 8, &count, 4);
    size_t at = 16;
    for (size_t i = 0; i < n; ++i) {
        const FakeComponent &c = kInventory[i];
        ProviderComponent pc;
        std::memset(&pc, 0, sizeof pc);
        pc.updateable = c.updateable;
        pc.type = c.type;
        pc.oid = c.oid;
        pc.pciid = c.pciid;
        pc.flags = c.flags;
        uint32_t pos = 48;
        uint32_t *fields[] = {&pc.rev, &pc.comp, &pc.name, &pc.fqdd};
        const char *texts[] = {c.rev, c.comp, c.name, c.fqdd};
        for (int f = 0; f < 4; ++f) {
            if (texts[f] == nullptr)
                continue;
            *fields[f] = pos;
            std::memcpy(block + at + pos, texts[f], std::strlen(texts[f]) + 1);
            pos += static_cast<uint32_t>(std::strlen(texts[f]) + 1);
        }
        pos = (pos + 7) & ~7u;
        pc.next = i + 1 < n ? static_cast<uint32_t>(at + pos - 16) : 0;
        std::memcpy(block + at, &pc, sizeof pc);
        at += pos;
    }
    *answer = reinterpret_cast<ProviderAnswer *>(block);
    return 0;
}

inline void install_fake_inventory()
{
    static UpdateProvider node = {nullptr, fake_inventory_update, nullptr};
    libs = &node;
    gIsInited = 1;
}

} // namespace fuzz
} // namespace zokfw

#endif
