/*
 * ZOK packages: signed zip archives carrying package.xml and a payload
 * directory. The handle is the full path of the scratch directory that the
 * package was unpacked into.
 */
#include "formats/zok.h"
#include "formats/chassis.h"
#include "formats/scratch.h"

#include "core/failure.h"
#include "core/paths.h"
#include "core/record.h"
#include "core/unique.h"
#include "platform/signature.h"
#include "platform/unzip.h"
#include "zokfw/inventory.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

/* Standard output is the process's own: one listing at a time redirects it. */
std::mutex g_stdout_mutex;

/* Runs the engine with the process's standard output sent to `fd`. */
int run_with_stdout(int fd, int argc, char **argv)
{
    std::lock_guard<std::mutex> lock(g_stdout_mutex);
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

/* An anonymous file for the listing: nothing at a fixed name that another
 * user could plant a link or a directory at. */
int capture_file()
{
    int fd = ::memfd_create("zok_fw_pipe", MFD_CLOEXEC);
    if (fd < 0) {
        const std::string tmp = zokfw::paths::resolve(zokfw::paths::kTmpDir);
        fd = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        zokfw_log("%s: Unable to create the listing capture: %s\n", "fsHasEnoughFreeSpace",
                  std::strerror(errno));
    return fd;
}

/* The unpacked size the archive declares for the members that are
 * unpacked: the total line of the engine's listing. False when the
 * listing failed. */
bool declared_size(const char *zipfile, unsigned long long &needed)
{
    zokfw::UniqueFd fd(capture_file());
    if (!fd)
        return false;
    char *argv[] = {const_cast<char *>("unzip"), const_cast<char *>("-l"),
                    const_cast<char *>(zipfile), const_cast<char *>("package.xml"),
                    const_cast<char *>("payload*"), nullptr};
    if (run_with_stdout(fd.get(), 5, argv) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
        return false;
    zokfw::UniqueFile f(::fdopen(fd.get(), "r"));
    if (!f)
        return false;
    fd.release();
    std::string last;
    char *line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, f.get()) != -1)
        last = line;
    std::free(line);
    needed = std::strtoull(last.c_str(), nullptr, 10);
    return true;
}

/* Bytes available to us on the file system of `path`; false (logged) when
 * the query failed. */
bool available_bytes(const char *path, unsigned long long &free_bytes)
{
    struct statfs fs;
    if (gZokStatfs(path, &fs) != 0) {
        zokfw_log("%s: Unable to stat fs %s\n", "fsHasEnoughFreeSpace", path);
        return false;
    }
    free_bytes = static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
    return true;
}

/* libxml2 reports manifest errors with pieces of the manifest in them:
 * into the log, with every byte that a terminal could act on escaped. */
void manifest_error(void *, xmlError *error)
{
    if (error == nullptr || error->message == nullptr)
        return;
    std::string shown;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(error->message); *p != '\0'; ++p) {
        if (*p == '\n' && p[1] == '\0')
            break;
        if (*p >= 0x20 && *p < 0x7f) {
            shown += static_cast<char>(*p);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", *p);
            shown += hex;
        }
    }
    zokfw_log("%s: manifest error at line %d: %s\n", "parsePackageXML", error->line, shown.c_str());
}

/* Routes libxml2's errors of this thread to manifest_error while it lives. */
class ManifestErrors {
public:
    ManifestErrors() : saved_(xmlStructuredError), saved_ctx_(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(nullptr, manifest_error);
    }
    ~ManifestErrors() { xmlSetStructuredErrorFunc(saved_ctx_, saved_); }
    ManifestErrors(const ManifestErrors &) = delete;
    ManifestErrors &operator=(const ManifestErrors &) = delete;

private:
    xmlStructuredErrorFunc saved_;
    void *saved_ctx_;
};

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
    const int rc = VerifySignature(path);
    /* A revoked key is refused like any other bad signature, but the log
     * says which refusal it was: someone holds a key we stopped trusting. */
    if (rc == ZOKFW_SIG_REVOKED)
        zokfw_log("%s: %s is signed with a revoked key\n", "zok_is_valid", path);
    return rc == 0 ? 1 : 0;
}

int fsHasEnoughFreeSpace(const char *fs_path, const char *zipfile)
{
    if (fs_path == nullptr || zipfile == nullptr)
        return -1;
    unsigned long long needed = 0;
    unsigned long long free_bytes = 0;
    if (!declared_size(zipfile, needed) || !available_bytes(fs_path, free_bytes))
        return -1;
    return free_bytes > needed ? 1 : 0;
}

int extractZOK(const char *zipfile, const char *destination)
{
    if (zipfile == nullptr || destination == nullptr)
        return -1;
    /* The room that counts is that of the directory written to, measured
     * against the unpacked size the archive declares. */
    unsigned long long needed = 0;
    unsigned long long free_bytes = 0;
    if (!declared_size(zipfile, needed) || !available_bytes(destination, free_bytes))
        return -1;
    if (free_bytes <= needed)
        return 1;

    char *argv[] = {const_cast<char *>("unzip"),      const_cast<char *>("-o"),
                    const_cast<char *>("-q"),         const_cast<char *>(zipfile),
                    const_cast<char *>("-d"),         const_cast<char *>(destination),
                    const_cast<char *>("package.xml"), const_cast<char *>("payload*"),
                    nullptr};
    const int r = UzpMain(8, argv);
    /* The engine stops at a failed write (50); when the file system filled
     * up beside us the caller removes what was written. */
    if (r == 50)
        zokfw::note_write_failure(destination);
    if (r == 3)
        zokfw::note_failure(ZOKFW_FAILURE_REFUSED_MEMBERS);
    if (r == 50 && available_bytes(destination, free_bytes) && free_bytes <= needed)
        zokfw_log("%s: no space left in %s while unpacking\n", "extractZOK", destination);
    if (r == 9 || r == 11)
        return -1;
    return r;
}

int my_mkdir(const char *path)
{
    if (path != nullptr && (::mkdir(path, 0777) == 0 || errno == EEXIST))
        return 0;
    zokfw::note_errno(errno);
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
    /* A query unpacks into its private directory only: there is no other
     * place of its own to fall back to. */
    const bool private_dir = zokfw::formats::scratch_is_private();
    for (const Destination &d : kDestinations) {
        const char *dir = zokfw::formats::scratch_dir(d.fixed);
        const int r = mkdirAndExtract(path, dir);
        if (r == 0)
            return const_cast<char *>(dir);
        if (r == 1 && (private_dir || d.fallback_message == nullptr)) {
            zokfw::note_failure(ZOKFW_FAILURE_NO_SPACE);
            zokfw_log("%s: no space to unpack the package\n", "zok_parse");
        }
        if (r != 1 || private_dir || d.fallback_message == nullptr)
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
    ManifestErrors errors;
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
        zokfw::RecordArray installed;
        const int r =
            getZokFWUpComponentByComponentID(s.comp, installed.out_count(), installed.out_items());
        bool blades_off = r != 0 || installed.data() == nullptr || installed.empty();
        for (const ZokFWUpComponent *c : installed)
            if (c != nullptr && (c->flags & COMP_NEEDS_BLADES_OFF))
                blades_off = true;
        if (blades_off)
            rec->flags |= COMP_NEEDS_BLADES_OFF;
    }
    return rec;
}

} // extern "C"
