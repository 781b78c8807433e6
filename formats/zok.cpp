/*
 * ZOK packages: signed zip archives carrying package.xml and a payload
 * directory. The handle is the full path of the scratch directory that the
 * package was unpacked into.
 */
#include "formats/zok.h"
#include "formats/chassis.h"

#include "core/paths.h"
#include "core/record.h"
#include "core/unique.h"
#include "platform/signature.h"
#include "platform/unzip.h"
#include "zokfw/inventory.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
ZOKFW_EXPORT int (*gZokStatfs)(const char *path, struct statfs *buf) = ::statfs;
}

namespace {

struct XmlDocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct XmlXPathContextFree {
    void operator()(xmlXPathContext *c) const { xmlXPathFreeContext(c); }
};
struct XmlXPathObjectFree {
    void operator()(xmlXPathObject *o) const { xmlXPathFreeObject(o); }
};
struct XmlFree {
    void operator()(xmlChar *p) const { xmlFree(p); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;
using XmlContext = std::unique_ptr<xmlXPathContext, XmlXPathContextFree>;
using XmlObject = std::unique_ptr<xmlXPathObject, XmlXPathObjectFree>;
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

const char *text(const xmlChar *s)
{
    return reinterpret_cast<const char *>(s);
}

const xmlChar *xml(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

/* Low 16 bits of a hexadecimal attribute; 0 when it is absent. */
uint64_t hex16(xmlNode *node, const char *attr)
{
    XmlText value(xmlGetProp(node, xml(attr)));
    if (!value)
        return 0;
    return std::strtoull(text(value.get()), nullptr, 16) & 0xffffu;
}

/* Runs the engine with the process's standard output sent to `fd`. */
int run_with_stdout(int fd, int argc, char **argv)
{
    std::fflush(stdout);
    zokfw::UniqueFd saved(::dup(STDOUT_FILENO));
    if (!saved && errno != EBADF)
        return -1;
    if (::dup2(fd, STDOUT_FILENO) < 0)
        return -1;
    int r = UzpMain(argc, argv);
    std::fflush(stdout);
    if (saved)
        ::dup2(saved.get(), STDOUT_FILENO);
    else
        ::close(STDOUT_FILENO);
    return r;
}

/* The unpacked package sits in the first scratch directory with room. */
struct Destination {
    const char *fixed;
    const char *fallback_message;
};

} // namespace

extern "C" {

int zok_is_valid(const char *path)
{
    if (path == nullptr)
        return 0;
    return VerifySignature(path) == 0 ? 1 : 0;
}

int fsHasEnoughFreeSpace(const char *fs_path, const char *zipfile)
{
    if (fs_path == nullptr || zipfile == nullptr)
        return -1;
    const std::string capture = zokfw::paths::resolve(zokfw::paths::kCaptureFile);
    /* A link planted at the fixed name must not redirect the listing onto
     * another file, and only a plain file can be read back. */
    zokfw::UniqueFd fd(
        ::open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;

    char *argv[] = {const_cast<char *>("unzip"), const_cast<char *>("-l"),
                    const_cast<char *>(zipfile), const_cast<char *>("package.xml"),
                    const_cast<char *>("payload*"), nullptr};
    const int listed = run_with_stdout(fd.get(), 5, argv);

    std::string last;
    if (listed == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0) {
        zokfw::UniqueFile f(::fdopen(fd.get(), "r"));
        if (f) {
            fd.release();
            char *line = nullptr;
            size_t cap = 0;
            while (::getline(&line, &cap, f.get()) != -1)
                last = line;
            std::free(line);
        }
    }
    fd.reset();
    ::unlink(capture.c_str());
    if (listed != 0)
        return -1;

    struct statfs fs;
    if (gZokStatfs(fs_path, &fs) != 0) {
        zokfw_log("%s: Unable to stat fs %s\n", "fsHasEnoughFreeSpace", fs_path);
        return -1;
    }
    const unsigned long long needed = std::strtoull(last.c_str(), nullptr, 10);
    const unsigned long long free_bytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
    return free_bytes > needed ? 1 : 0;
}

int extractZOK(const char *zipfile, const char *destination)
{
    if (zipfile == nullptr || destination == nullptr)
        return -1;
    /* The file system examined is the one holding the destination's first
     * component, as named below the root. */
    const std::string root = zokfw::paths::root();
    std::string named = destination;
    std::string prefix;
    if (!root.empty() && named.compare(0, root.size() + 1, root + "/") == 0) {
        prefix = root;
        named.erase(0, root.size());
    }
    named = named.substr(0, 50);
    const size_t first = named.find('/');
    if (first != std::string::npos) {
        const size_t second = named.find('/', first + 1);
        if (second == std::string::npos)
            return -1;
        const std::string fs = prefix + named.substr(0, second);
        const int room = fsHasEnoughFreeSpace(fs.c_str(), zipfile);
        if (room == 0)
            return 1;
        if (room < 0)
            return -1;
    }

    char *argv[] = {const_cast<char *>("unzip"),      const_cast<char *>("-o"),
                    const_cast<char *>("-q"),         const_cast<char *>(zipfile),
                    const_cast<char *>("-d"),         const_cast<char *>(destination),
                    const_cast<char *>("package.xml"), const_cast<char *>("payload*"),
                    nullptr};
    const int r = UzpMain(8, argv);
    if (r == 9 || r == 11)
        return -1;
    return r;
}

int my_mkdir(const char *path)
{
    if (path != nullptr && (::mkdir(path, 0777) == 0 || errno == EEXIST))
        return 0;
    zokfw_log("%s: Unable to create %s\n", "my_mkdir", path ? path : "");
    return -1;
}

int mkdirAndExtract(const char *zipfile, const char *destination)
{
    if (destination == nullptr)
        return -1;
    /* Files of an earlier package must never be listed, and handed to a
     * provider, as payloads of this one. */
    if (zokfw::formats::empty_scratch_dir(destination) != 0 || my_mkdir(destination) != 0) {
        zokfw_log("%s: Unable to create %s\n", "mkdirAndExtract", destination);
        return -1;
    }
    const int r = extractZOK(zipfile, destination);
    if (r != 0)
        rmdir_r(destination);
    return r;
}

void *zok_parse(const char *path)
{
    if (path == nullptr)
        return nullptr;
    static const Destination kDestinations[] = {
        {zokfw::paths::kZokDestTmp, "%s: /tmp is too full! Falling back to /fwupd\n"},
        {zokfw::paths::kZokDestFwupd,
         "%s: /fwupd is also too full! Falling back to /var/nand_share\n"},
        {zokfw::paths::kZokDestNand, nullptr},
    };
    for (const Destination &d : kDestinations) {
        const char *dir = zokfw::formats::intern_path(zokfw::paths::resolve(d.fixed));
        const int r = mkdirAndExtract(path, dir);
        if (r == 0)
            return const_cast<char *>(dir);
        if (r != 1 || d.fallback_message == nullptr)
            return nullptr;
        zokfw_log(d.fallback_message, "zok_parse");
    }
    return nullptr;
}

int zok_get_payload_dir(void *handle, uint32_t *count, char ***paths)
{
    if (handle == nullptr || count == nullptr || paths == nullptr)
        return -1;
    const std::string dir_path = std::string(static_cast<const char *>(handle)) + "/payload";
    zokfw::UniqueDir dir(::opendir(dir_path.c_str()));
    if (!dir)
        return -2;
    *count = 0;
    *paths = nullptr;
    while (struct dirent *e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        auto *grown = static_cast<char **>(
            std::realloc(*paths, (static_cast<size_t>(*count) + 1) * sizeof(char *)));
        if (grown == nullptr)
            return -2;
        *paths = grown;
        char *entry = nullptr;
        if (::asprintf(&entry, "%s/%s", dir_path.c_str(), e->d_name) < 0)
            return -2;
        grown[(*count)++] = entry;
    }
    return 0;
}

int zok_get_package_data(void *handle, char **version, uint32_t *count, PackageComponent ***comps)
{
    if (handle == nullptr)
        return -1;
    const std::string path = std::string(static_cast<const char *>(handle)) + "/package.xml";
    zokfw_log("%s: package_path = %s\n", "zok_get_package_data", path.c_str());
    return parsePackageXML(path.c_str(), version, count, comps);
}

int zok_cleanup(void *handle)
{
    if (handle == nullptr)
        return -1;
    rmdir_r(static_cast<const char *>(handle));
    return 0;
}

int parsePackageXML(const char *path, char **version, uint32_t *count, PackageComponent ***comps)
{
    if (path == nullptr)
        return -1;
    /* No network access while reading a manifest that came from outside. */
    XmlDoc doc(xmlReadFile(path, nullptr, XML_PARSE_NONET));
    if (!doc)
        return -1;
    XmlContext ctx(xmlXPathNewContext(doc.get()));
    if (!ctx)
        return -1;
    XmlObject vv(xmlXPathEvalExpression(xml("/SoftwareComponent/@vendorVersion"), ctx.get()));
    if (!vv || vv->nodesetval == nullptr || vv->nodesetval->nodeNr == 0)
        return -1;
    XmlText vv_text(xmlNodeGetContent(vv->nodesetval->nodeTab[0]));
    zokfw::UniqueMalloc<char> copy(::strdup(vv_text ? text(vv_text.get()) : ""));
    if (!copy) {
        vv.reset();
        ctx.reset();
        doc.reset();
        xmlCleanupParser();
        return -1;
    }

    if (count != nullptr && comps != nullptr) {
        XmlObject devices(
            xmlXPathEvalExpression(xml("/SoftwareComponent/SupportedDevices/Device"), ctx.get()));
        const int n = devices && devices->nodesetval ? devices->nodesetval->nodeNr : 0;
        auto *array = static_cast<PackageComponent **>(
            std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(PackageComponent *)));
        *count = static_cast<uint32_t>(n);
        *comps = array;
        if (array == nullptr) {
            devices.reset();
            vv.reset();
            ctx.reset();
            doc.reset();
            xmlCleanupParser();
            if (version != nullptr)
                *version = nullptr;
            return -1;
        }
        for (int i = 0; i < n; ++i)
            array[i] = componentFromDeviceNode(devices->nodesetval->nodeTab[i],
                                               static_cast<uint32_t>(i), copy.get());
    }
    if (version != nullptr)
        *version = copy.release();

    vv.reset();
    ctx.reset();
    doc.reset();
    xmlCleanupParser();
    return 0;
}

PackageComponent *componentFromDeviceNode(xmlNode *node, uint32_t index, const char *version)
{
    if (node == nullptr || version == nullptr)
        return nullptr;
    XmlText component_id(xmlGetProp(node, xml("componentID")));
    if (!component_id)
        return nullptr;

    uint64_t pciid = 0;
    const char *name = nullptr;
    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrcmp(child->name, xml("PCIInfo")) == 0) {
            pciid = hex16(child, "vendorID") << 48 | hex16(child, "deviceID") << 32 |
                    hex16(child, "subVendorID") << 16 | hex16(child, "subDeviceID");
        } else if (xmlStrcmp(child->name, xml("Display")) == 0) {
            name = child->children == nullptr ? "Unknown" : text(child->children->content);
        } else {
            zokfw_log("node type: Element, name: %s\n", text(child->name));
        }
    }
    if (name == nullptr)
        return nullptr;

    zokfw::RecordStrings s;
    s.rev = version;
    s.comp = text(component_id.get());
    s.name = name;
    PackageComponent *rec = zokfw::new_record(s);
    if (rec == nullptr)
        return nullptr;
    rec->index = index;
    rec->pciid = pciid;

    if (std::strstr(name, "KOLV") != nullptr) {
        rec->flags |= COMP_NEEDS_CHASSIS_ON;
        uint32_t n = 0;
        ZokFWUpComponent **installed = nullptr;
        const int r = getZokFWUpComponentByComponentID(s.comp, &n, &installed);
        bool blades_off = r != 0 || installed == nullptr || n == 0;
        if (installed != nullptr) {
            for (uint32_t i = 0; i < n; ++i)
                if (installed[i] != nullptr && (installed[i]->flags & COMP_NEEDS_BLADES_OFF))
                    blades_off = true;
            zokfw::free_records(installed, n);
        }
        if (blades_off)
            rec->flags |= COMP_NEEDS_BLADES_OFF;
    }
    return rec;
}

} // extern "C"
