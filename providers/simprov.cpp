/*
 * A simulated update provider. It serves the components listed in its
 * configuration file, which it finds by its own file name (<library>.conf),
 * so that several copies of it can live in one process with different
 * behaviour. It records every request in <library>.journal and keeps the
 * "firmware" it was given in <library>.images/ and the resulting versions in
 * <library>.state, so that a later inventory shows what an update changed.
 *
 * Configuration (key=value, '#' comments):
 *   init_result, inventory_result, prepare_fork_result, update_result
 *   inventory_count=N     count word of the answer (default: components)
 *   inventory_next=loop   the last component points back to the first
 *   fail_oid=0x10,0x11    oids whose updates fail with 1
 *                         (an update for an oid not listed fails with 2,
 *                         as a real provider refuses what it does not own)
 *   update_delay_ms=N     time each update takes
 *   status=N, status.<oid>=N   answer of the status operation
 *   component=oid|updateable|type|flags|pciid|fqdd|componentID|name|version
 */
#include "zokfw/provider.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Component {
    uint32_t oid = 0;
    uint8_t updateable = 1;
    uint8_t type = 0;
    uint32_t flags = 0;
    uint64_t pciid = 0;
    // present flag + text for fqdd, componentID, name, version
    std::string str[4];
    // A field left empty in the component line is absent, and inventory then leaves its offset at
    // zero instead of pointing at an empty string.
    bool has[4] = {false, false, false, false};
};

struct Config {
    std::map<std::string, std::string> values;
    std::vector<Component> components;
};

std::mutex g_lock; // the state file is read-modify-write

// dladdr on one of this library's own functions gives the path the library was loaded from, so
// each loaded copy finds its own .conf, .journal, .state and .images beside it; if that fails the
// names are relative to the working directory.
std::string self_path()
{
    Dl_info info;
    if (::dladdr(reinterpret_cast<void *>(&self_path), &info) == 0 || info.dli_fname == nullptr)
        return "simprov";
    return info.dli_fname;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

unsigned long long number(const std::string &s, unsigned long long def = 0)
{
    if (s.empty())
        return def;
    char *end = nullptr;
    // Base 0 accepts decimal, "0x" hex and leading-zero octal, so "0x10", "16" and "020" are the
    // same. Text that does not start with a number gives def; trailing characters are ignored.
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    return end == s.c_str() ? def : v;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream ss(s);
    while (std::getline(ss, cur, sep))
        out.push_back(cur);
    // getline drops a trailing empty field, so it is added back: "a|b|" gives three fields, not
    // two. An empty string gives none.
    if (!s.empty() && s.back() == sep)
        out.emplace_back();
    return out;
}

Config read_config()
{
    Config c;
    std::ifstream in(self_path() + ".conf");
    std::string line;
    while (std::getline(in, line)) {
        // A '#' anywhere starts a comment, so no value can contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key != "component") {
            // A repeated key keeps its last value, while every component line adds another
            // component.
            c.values[key] = value;
            continue;
        }
        std::vector<std::string> f = split(value, '|');
        // Missing trailing fields become empty, giving the defaults: oid 0, updateable 1 and no
        // strings.
        f.resize(9);
        Component comp;
        comp.oid = static_cast<uint32_t>(number(f[0]));
        comp.updateable = static_cast<uint8_t>(number(f[1], 1));
        comp.type = static_cast<uint8_t>(number(f[2]));
        comp.flags = static_cast<uint32_t>(number(f[3]));
        comp.pciid = number(f[4]);
        for (int i = 0; i < 4; ++i) {
            comp.has[i] = !f[5 + i].empty();
            comp.str[i] = f[5 + i];
        }
        c.components.push_back(comp);
    }
    return c;
}

long long value(const Config &c, const std::string &key, long long def = 0)
{
    auto it = c.values.find(key);
    // A key that is present but not numeric also yields def.
    return it == c.values.end() ? def : static_cast<long long>(number(it->second, def));
}

void journal(const std::string &line)
{
    std::string path = self_path() + ".journal";
    // The file is opened for each line with O_APPEND, and each line goes out in one write; a
    // journal that cannot be opened is ignored.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

std::string hex(unsigned long long v)
{
    char buf[32];
    // Lower-case with a "0x" prefix, e.g. 16 gives "0x10"; number reads this back, so state keys
    // round-trip.
    std::snprintf(buf, sizeof buf, "0x%llx", v);
    return buf;
}

/* Versions written by earlier updates: oid -> version. */
std::map<uint32_t, std::string> read_state()
{
    std::map<uint32_t, std::string> state;
    std::ifstream in(self_path() + ".state");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            state[static_cast<uint32_t>(number(line.substr(0, eq)))] = line.substr(eq + 1);
    }
    return state;
}

void write_state(const std::map<uint32_t, std::string> &state)
{
    std::string path = self_path() + ".state";
    // Written to a side file and renamed over the state file, so a concurrent reader sees the old
    // or the new state, never a half-written one.
    std::ofstream out(path + ".new", std::ios::trunc);
    for (const auto &kv : state)
        out << hex(kv.first) << "=" << kv.second << "\n";
    out.close();
    std::rename((path + ".new").c_str(), path.c_str());
}

bool oid_fails(const Config &c, uint32_t oid)
{
    // A nonzero update_result fails every update, whatever fail_oid says.
    if (value(c, "update_result") != 0)
        return true;
    auto it = c.values.find("fail_oid");
    if (it == c.values.end())
        return false;
    for (const std::string &f : split(it->second, ','))
        if (!trim(f).empty() && number(trim(f)) == oid)
            return true;
    return false;
}

void take_time(const Config &c)
{
    long long ms = value(c, "update_delay_ms");
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int inventory(const Config &c, ProviderAnswer **answer)
{
    if (answer == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    // Versions stored by earlier updates override the configured ones; a stored version makes the
    // version string present even if the component line had none.
    const auto state = read_state();
    // Lay the components out one after the other; strings follow their
    // component header, offsets counted from the component.
    std::vector<std::string> blobs;
    for (const Component &comp : c.components) {
        std::string version = comp.str[3];
        bool hasVersion = comp.has[3];
        auto it = state.find(comp.oid);
        if (it != state.end()) {
            version = it->second;
            hasVersion = true;
        }
        ProviderComponent pc;
        std::memset(&pc, 0, sizeof pc);
        pc.updateable = comp.updateable;
        pc.type = comp.type;
        pc.oid = comp.oid;
        pc.pciid = comp.pciid;
        pc.flags = comp.flags;
        std::string strings;
        // String offsets start right after the header and are relative to the component's own
        // start; for example a version "1.2" gets offset sizeof pc and takes four bytes with its
        // terminator.
        uint32_t pos = sizeof pc;
        auto place = [&](bool present, const std::string &text, uint32_t &field) {
            if (!present)
                return;
            field = pos;
            strings += text;
            strings.push_back('\0');
            pos += static_cast<uint32_t>(text.size() + 1);
        };
        place(hasVersion, version, pc.rev);
        place(comp.has[1], comp.str[1], pc.comp);
        place(comp.has[2], comp.str[2], pc.name);
        place(comp.has[0], comp.str[0], pc.fqdd);
        // Each component is padded so that the next one starts on an 8-byte boundary.
        while ((sizeof pc + strings.size()) % 8 != 0)
            strings.push_back('\0');
        std::string blob(reinterpret_cast<const char *>(&pc), sizeof pc);
        blobs.push_back(blob + strings);
    }
    // The answer begins with a 16-byte header that holds the count; the first component follows
    // it.
    size_t total = 16;
    for (const auto &b : blobs)
        total += b.size();
    auto *a = static_cast<ProviderAnswer *>(std::calloc(1, total + sizeof(ProviderComponent)));
    if (a == nullptr)
        return -1;
    // The count normally equals the number of components, but inventory_count can set any value,
    // including one that disagrees with the chain.
    a->count = static_cast<uint32_t>(value(c, "inventory_count", static_cast<long long>(blobs.size())));
    char *first = reinterpret_cast<char *>(a) + 16;
    size_t offset = 0;
    for (size_t i = 0; i < blobs.size(); ++i) {
        std::memcpy(first + offset, blobs[i].data(), blobs[i].size());
        uint32_t next = 0;
        // next is the offset of the following component counted from the first component, and 0
        // ends the chain.
        if (i + 1 < blobs.size())
            next = static_cast<uint32_t>(offset + blobs[i].size());
        auto *pc = reinterpret_cast<ProviderComponent *>(first + offset);
        pc->next = next;
        offset += blobs[i].size();
    }
    if (c.values.count("inventory_next") && c.values.at("inventory_next") == "loop" && blobs.size() > 1) {
        // The last component points back at the second: the chain never ends.
        size_t last = offset - blobs.back().size();
        reinterpret_cast<ProviderComponent *>(first + last)->next =
            static_cast<uint32_t>(blobs[0].size());
    }
    *answer = a;
    return 0;
}

std::string payload_version(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    char buf[4096];
    in.read(buf, sizeof buf);
    std::string head(buf, static_cast<size_t>(in.gcount()));
    size_t at = head.find("version=");
    // Only a "version=" at the start of a line counts, and only within the first 4096 bytes;
    // "name=x\nversion=2.1\n" gives "2.1", and a file without one gives an empty string.
    while (at != std::string::npos && at != 0 && head[at - 1] != '\n')
        at = head.find("version=", at + 1);
    if (at == std::string::npos)
        return "";
    size_t end = head.find_first_of("\r\n", at);
    return head.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

void store_image(uint32_t oid, const char *path)
{
    std::string dir = self_path() + ".images";
    ::mkdir(dir.c_str(), 0755);
    std::ifstream in(path, std::ios::binary);
    // Each oid keeps only its latest image, e.g. oid 16 is stored as 0x10.img and overwritten by
    // the next update.
    std::ofstream out(dir + "/" + hex(oid) + ".img", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

std::string field(const char *text, size_t width)
{
    // The request's fixed-size text fields need not end in NUL, so reading stops at width.
    return std::string(text, strnlen(text, width));
}

bool serves(const Config &c, uint32_t oid)
{
    for (const Component &comp : c.components)
        if (comp.oid == oid)
            return true;
    return false;
}

int update_file(const Config &c, ProviderRequest *req)
{
    // The path may use only the bytes the request says it carries past its 12-byte head; a size of
    // 12 or less gives an empty path.
    const size_t room = req->size > 12 ? req->size - 12 : 0;
    const std::string path = field(req->body.path, room);
    // Unknown oids are refused before the delay and the failure check, so a refusal is quick and
    // always gives 2.
    if (!serves(c, req->oid)) {
        journal("refused oid=" + hex(req->oid) + " path=" + path);
        return 2;
    }
    journal("update oid=" + hex(req->oid) + " path=" + path);
    // The delay comes before the failure check, so failing updates take as long as successful
    // ones.
    take_time(c);
    if (oid_fails(c, req->oid))
        return 1;
    // The lock covers the image copy and the state read-modify-write so that concurrent updates do
    // not lose each other's versions.
    std::lock_guard<std::mutex> guard(g_lock);
    store_image(req->oid, path.c_str());
    std::string version = payload_version(path.c_str());
    // A payload without a version line leaves the reported version unchanged.
    if (!version.empty()) {
        auto state = read_state();
        state[req->oid] = version;
        write_state(state);
    }
    return 0;
}

int update_blob(const Config &c, ProviderRequest *req)
{
    const BlobBody &b = req->body.blob;
    if (!serves(c, req->oid)) {
        journal("refused blob oid=" + hex(req->oid));
        return 2;
    }
    journal("blob oid=" + hex(req->oid) + " size=" + std::to_string(req->size) +
            " dir=" + field(b.dir, sizeof b.dir) + " version=" + field(b.version, sizeof b.version) +
            " count=" + std::to_string(b.count));
    // The number of entries that fit in the bytes after the blob header; a count larger than that
    // is cut to what the request holds.
    const size_t room = req->size >= PROVIDER_BLOB_HEADER_SIZE
                            ? (req->size - PROVIDER_BLOB_HEADER_SIZE) / PROVIDER_BLOB_ENTRY_SIZE
                            : 0;
    const size_t n = std::min<size_t>(b.count, room);
    for (size_t i = 0; i < n; ++i) {
        const BlobEntry &e = b.entries[i];
        journal("blob_entry name=" + field(e.name, sizeof e.name) + " file=" +
                field(e.file, sizeof e.file) + " id=" + hex(e.id) +
                " version=" + field(e.version, sizeof e.version) + " flags=" + hex(e.flags));
    }
    take_time(c);
    if (oid_fails(c, req->oid))
        return 1;
    std::lock_guard<std::mutex> guard(g_lock);
    auto state = read_state();
    for (size_t i = 0; i < n; ++i) {
        const BlobEntry &e = b.entries[i];
        for (const Component &comp : c.components)
            if (static_cast<uint32_t>(comp.pciid) == e.id)
                state[comp.oid] = field(e.version, sizeof e.version);
    }
    // The blob's own component takes the blob version even when that field is empty.
    state[req->oid] = field(b.version, sizeof b.version);
    write_state(state);
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int update(ProviderRequest *req,
                                                             ProviderAnswer **answer)
{
    if (req == nullptr)
        return -1;
    // The configuration is read again on every call, so editing the .conf file changes behaviour
    // without reloading the library.
    const Config c = read_config();
    switch (req->op) {
    case PROVIDER_OP_INIT:
        journal("init");
        return static_cast<int>(value(c, "init_result"));
    case PROVIDER_OP_INVENTORY: {
        journal("inventory");
        int rc = static_cast<int>(value(c, "inventory_result"));
        if (rc != 0)
            return rc;
        return inventory(c, answer);
    }
    case PROVIDER_OP_UPDATE_FILE:
        return update_file(c, req);
    case PROVIDER_OP_PREPARE_FORK:
        journal("prepare_fork");
        return static_cast<int>(value(c, "prepare_fork_result"));
    case PROVIDER_OP_UPDATE_BLOB:
        return update_blob(c, req);
    case PROVIDER_OP_GET_STATUS:
        journal("status oid=" + hex(req->oid));
        // A per-oid status.<oid> key, written in the same hex form, wins over the plain status
        // key, which itself defaults to 0.
        return static_cast<int>(value(c, "status." + hex(req->oid), value(c, "status")));
    default:
        journal("unknown op=" + std::to_string(req->op));
        return -1;
    }
}
