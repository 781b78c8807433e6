#include "formats/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "core/paths.h"
#include "core/record.h"
#include "core/unique.h"
#include "formats/cab.h"
#include "formats/platform_data.h"

namespace {

constexpr int kStartElement = XML_READER_TYPE_ELEMENT;      // 1
constexpr int kCdata = XML_READER_TYPE_CDATA;               // 4
constexpr int kEndElement = XML_READER_TYPE_END_ELEMENT;    // 15

struct ReaderDeleter {
    void operator()(xmlTextReader *r) const { xmlFreeTextReader(r); }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderDeleter>;

// Compact text nodes, as xmllint's streaming mode reads them: a short text
// is kept inside its node instead of in a block of its own, which the walk
// never notices and which spares an allocation per short text (about 8 % of
// the walk's instructions on a 40 MB catalog).
constexpr int kReaderOptions = XML_PARSE_COMPACT;

/* The walk of parseCatalogXML over an opened reader (null: the catalog could
 * not be opened, which is logged with `catalogPath`). */
int walk_catalog(ReaderPtr reader, const char *catalogPath, uint32_t *count,
                 PackageComponent ***comps);


bool named(xmlTextReaderPtr reader, const char *name)
{
    return xmlStrEqual(xmlTextReaderConstName(reader), BAD_CAST name) != 0;
}

bool is_start(xmlTextReaderPtr reader, int type, const char *name)
{
    return type == kStartElement && named(reader, name);
}

/*
 * Reads the content of the element the reader is on, handing every node to
 * `visit` with its type, and stops on its own end element. (The type is
 * asked once per node: the reader works it out afresh at every call, scanning
 * text nodes for blanks.) The end is recognised by depth
 * as well as name, so that an element of the same name nested inside does
 * not end it early; a self-closing element has no content and no end node,
 * so nothing is read for it. Returns 1 at the end element, otherwise the
 * reader's status (0 end of document, -1 error).
 */
template <typename Visit> int read_element(xmlTextReaderPtr reader, Visit visit)
{
    xmlTextReaderMoveToElement(reader);
    if (xmlTextReaderIsEmptyElement(reader) == 1)
        return 1;
    const int depth = xmlTextReaderDepth(reader);
    for (;;) {
        int r = xmlTextReaderRead(reader);
        if (r != 1)
            return r;
        const int type = xmlTextReaderNodeType(reader);
        if (type == kEndElement && xmlTextReaderDepth(reader) == depth)
            return 1;
        visit(type);
    }
}

/* Calls `visit(name, value)` for each attribute of the current element until
 * it returns false. */
template <typename Visit> void scan_attributes(xmlTextReaderPtr reader, Visit visit)
{
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        const char *name = reinterpret_cast<const char *>(xmlTextReaderConstName(reader));
        const char *value = reinterpret_cast<const char *>(xmlTextReaderConstValue(reader));
        if (name == nullptr || value == nullptr)
            continue;
        if (!visit(name, value))
            break;
    }
    xmlTextReaderMoveToElement(reader);
}

void replace(char *&field, const char *value)
{
    std::free(field);
    field = ::strdup(value);
}

uint16_t hex16(const char *text)
{
    return static_cast<uint16_t>(std::strtoul(text, nullptr, 16) & 0xFFFFu);
}

void clear_context(CatalogContext *ctx)
{
    std::free(ctx->version);
    std::free(ctx->path);
    std::free(ctx->name);
    for (CatalogDevice *d = ctx->devices; d != nullptr;) {
        CatalogDevice *next = d->next;
        std::free(d->componentID);
        std::free(d);
        d = next;
    }
    ctx->version = ctx->path = ctx->name = nullptr;
    ctx->devices = ctx->lastDevice = nullptr;
}

/* The strings of a device's record: the component's version, name and path
 * and the device's componentID. */
zokfw::RecordStrings device_strings(const CatalogContext *ctx, const CatalogDevice *dev)
{
    zokfw::RecordStrings s;
    s.rev = ctx->version;
    s.comp = dev->componentID;
    s.name = ctx->name;
    s.fqdd = ctx->path;
    return s;
}

/* Writes one record at `at` and returns its size. */
size_t write_record(unsigned char *at, const CatalogContext *ctx, const CatalogDevice *dev)
{
    ZokFWUpComponent h{};
    h.pciid = (static_cast<uint64_t>(dev->vendorID) << 48) |
              (static_cast<uint64_t>(dev->deviceID) << 32) |
              (static_cast<uint64_t>(dev->subVendorID) << 16) | dev->subDeviceID;
    return zokfw::place_record(at, h, device_strings(ctx, dev));
}

std::string join_cut(const char *dir, const char *name)
{
    std::string path = std::string(dir) + "/" + name;
    const size_t limit = 255 + zokfw::paths::root().size();
    if (path.size() > limit)
        path.resize(limit);
    return path;
}

/* The catalog directory's path as the handle. On the controller it is the
 * constant itself; below a test root each distinct root gets one interned
 * copy, so every handle stays valid for the life of the process. */
const char *catalog_dir()
{
    const std::string root = zokfw::paths::root();
    if (root.empty())
        return zokfw::paths::kCatalogDir;
    static std::mutex lock;
    static std::set<std::string> *interned = new std::set<std::string>();
    std::lock_guard<std::mutex> guard(lock);
    return interned->insert(root + zokfw::paths::kCatalogDir).first->c_str();
}

} // namespace

extern "C" {

int systemIsSupported(uint32_t systemId)
{
    const int cls = zokfw::platform::system_class(systemId);
    if (cls == zokfw::platform::kSystemUnknown)
        std::fprintf(stderr, "System ID Unknown!\n case 0x%04X: ", systemId);
    return cls;
}

void processSupportedDevice(xmlTextReaderPtr reader, CatalogContext *ctx)
{
    if (reader == nullptr || ctx == nullptr)
        return;
    auto *dev = static_cast<CatalogDevice *>(std::calloc(1, sizeof(CatalogDevice)));
    if (dev == nullptr)
        return;
    scan_attributes(reader, [&](const char *name, const char *value) {
        if (std::strcmp(name, "componentID") == 0)
            replace(dev->componentID, value);
        return true;
    });
    read_element(reader, [&](int type) {
        if (!is_start(reader, type, "PCIInfo"))
            return;
        scan_attributes(reader, [&](const char *name, const char *value) {
            if (std::strcmp(name, "deviceID") == 0)
                dev->deviceID = hex16(value);
            else if (std::strcmp(name, "vendorID") == 0)
                dev->vendorID = hex16(value);
            else if (std::strcmp(name, "subDeviceID") == 0)
                dev->subDeviceID = hex16(value);
            else if (std::strcmp(name, "subVendorID") == 0)
                dev->subVendorID = hex16(value);
            return true;
        });
    });
    if (ctx->lastDevice != nullptr)
        ctx->lastDevice->next = dev;
    else
        ctx->devices = dev;
    ctx->lastDevice = dev;
}

void processSWComponent(xmlTextReaderPtr reader, CatalogContext *ctx)
{
    if (reader == nullptr || ctx == nullptr)
        return;
    scan_attributes(reader, [&](const char *name, const char *value) {
        if (std::strcmp(name, "vendorVersion") == 0)
            replace(ctx->version, value);
        else if (std::strcmp(name, "path") == 0)
            replace(ctx->path, value);
        else if (std::strcmp(name, "packageType") == 0 && std::strcmp(value, "LLXP") == 0)
            ctx->flags |= CATALOG_EXCLUDED;
        return (ctx->flags & CATALOG_EXCLUDED) == 0;
    });
    if (ctx->flags & CATALOG_EXCLUDED)
        return;

    // The component's children are read one by one so that an exclusion can
    // end the reading early; the top-level walk passes over the rest.
    if (xmlTextReaderIsEmptyElement(reader) == 1)
        return;
    const int depth = xmlTextReaderDepth(reader);
    for (;;) {
        int r = xmlTextReaderRead(reader);
        if (r != 1) {
            ctx->flags |= CATALOG_INCOMPLETE;
            return;
        }
        const int type = xmlTextReaderNodeType(reader);
        if (type == kEndElement && xmlTextReaderDepth(reader) == depth)
            return;
        if (type != kStartElement)
            continue;

        if (named(reader, "ComponentType")) {
            scan_attributes(reader, [&](const char *name, const char *value) {
                if (std::strcmp(name, "value") == 0 && std::strcmp(value, "DRVR") == 0)
                    ctx->flags |= CATALOG_EXCLUDED;
                return (ctx->flags & CATALOG_EXCLUDED) == 0;
            });
        } else if (named(reader, "SupportedSystems")) {
            // An unrecognised system is reported with the model text that
            // follows it, so that the table can be completed from the log.
            bool unknown = false;
            r = read_element(reader, [&](int t) {
                if (t == kCdata && unknown) {
                    const xmlChar *text = xmlTextReaderConstValue(reader);
                    std::fprintf(stderr, "/*%s*/\n",
                                 text != nullptr ? reinterpret_cast<const char *>(text) : "");
                } else if (t == kStartElement && named(reader, "Model")) {
                    scan_attributes(reader, [&](const char *name, const char *value) {
                        if (std::strcmp(name, "systemID") != 0)
                            return true;
                        const auto id = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
                        const int cls = systemIsSupported(id);
                        unknown = cls == zokfw::platform::kSystemUnknown;
                        if (cls == zokfw::platform::kSystemUnsupported)
                            ctx->flags |= CATALOG_EXCLUDED;
                        return (ctx->flags & CATALOG_EXCLUDED) == 0;
                    });
                }
            });
        } else if (named(reader, "Name")) {
            r = read_element(reader, [&](int t) {
                if (t != kCdata)
                    return;
                const xmlChar *text = xmlTextReaderConstValue(reader);
                if (text != nullptr)
                    replace(ctx->name, reinterpret_cast<const char *>(text));
            });
        } else if (named(reader, "SupportedDevices")) {
            r = read_element(reader, [&](int t) {
                if (is_start(reader, t, "Device"))
                    processSupportedDevice(reader, ctx);
            });
        }
        if (r != 1) {
            ctx->flags |= CATALOG_INCOMPLETE;
            return;
        }
        if (ctx->flags & CATALOG_EXCLUDED)
            return;
    }
}

PackageComponent *processNode(xmlTextReaderPtr reader, CatalogContext *ctx, uint32_t *count)
{
    if (reader == nullptr || ctx == nullptr || count == nullptr)
        return nullptr;
    *count = 0;
    if (xmlTextReaderNodeType(reader) != kStartElement)
        return nullptr;

    if (named(reader, "SoftwareBundle")) {
        read_element(reader, [](int) {});
        return nullptr;
    }
    if (!named(reader, "SoftwareComponent"))
        return nullptr;

    processSWComponent(reader, ctx);
    unsigned char *block = nullptr;
    if ((ctx->flags & (CATALOG_EXCLUDED | CATALOG_INCOMPLETE)) == 0) {
        size_t total = 0;
        uint32_t n = 0;
        for (const CatalogDevice *d = ctx->devices; d != nullptr; d = d->next) {
            total += zokfw::record_size(device_strings(ctx, d));
            ++n;
        }
        block = static_cast<unsigned char *>(std::calloc(1, total > 0 ? total : 1));
        if (block != nullptr) {
            size_t at = 0;
            for (const CatalogDevice *d = ctx->devices; d != nullptr; d = d->next)
                at += write_record(block + at, ctx, d);
            *count = n;
        }
    }
    ctx->flags &= ~(CATALOG_EXCLUDED | CATALOG_INCOMPLETE);
    clear_context(ctx);
    return reinterpret_cast<PackageComponent *>(block);
}

int parseCatalogXML(const char *catalogPath, uint32_t *count, PackageComponent ***comps)
{
    if (catalogPath == nullptr || count == nullptr || comps == nullptr)
        return -1;
    ReaderPtr reader(xmlReaderForFile(catalogPath, nullptr, kReaderOptions));
    return walk_catalog(std::move(reader), catalogPath, count, comps);
}

} // extern "C"

namespace {

int walk_catalog(ReaderPtr reader, const char *catalogPath, uint32_t *count,
                 PackageComponent ***comps)
{
    if (!reader) {
        zokfw_log("%s: Unable to open %s\n", "parseCatalogXML", catalogPath);
        return -1;
    }
    *count = 0;
    *comps = nullptr;
    CatalogContext ctx;
    std::memset(&ctx, 0, sizeof ctx);

    zokfw::RecordArray found;
    auto fail = [&](uint32_t wanted) {
        zokfw_log("%s: Unable to allocate memory for %d components\n", "parseCatalogXML",
                  static_cast<int>(wanted));
        clear_context(&ctx);
        return -1;
    };

    int r = xmlTextReaderRead(reader.get());
    while (r == 1) {
        uint32_t n = 0;
        PackageComponent *records = processNode(reader.get(), &ctx, &n);
        const uint32_t wanted = found.size() + n;
        if (records != nullptr && n == 1) {
            if (!found.push_back(records)) {
                std::free(records);
                return fail(wanted);
            }
        } else if (records != nullptr && n > 1) {
            // One block per record, as every caller releases them.
            const unsigned char *at = reinterpret_cast<const unsigned char *>(records);
            for (uint32_t i = 0; i < n; ++i) {
                const size_t size = zokfw::stored_record_size(at);
                void *own = std::malloc(size);
                if (own == nullptr || !found.push_back(static_cast<PackageComponent *>(own))) {
                    std::free(own);
                    std::free(records);
                    return fail(wanted);
                }
                std::memcpy(own, at, size);
                at += size;
            }
            std::free(records);
        } else {
            std::free(records);
        }
        r = xmlTextReaderRead(reader.get());
    }
    clear_context(&ctx);
    *comps = found.release(count);
    if (r != 0)
        std::printf("%s : failed to parse\n", catalogPath);
    return 0;
}

} // namespace

extern "C" {

int cab_is_valid(const char *path)
{
    if (path == nullptr)
        return 0;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return 0;
    unsigned char magic[4];
    const size_t got = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    if (got != sizeof magic)
        return 0;
    return std::memcmp(magic, "MSCF", 4) == 0 || std::memcmp(magic, "FCSM", 4) == 0 ? 1 : 0;
}

void *cab_parse(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *dir;
    try {
        dir = catalog_dir();
    } catch (const std::exception &) {
        return nullptr;
    }
    /* The catalog directory is reused from one parse to the next; whatever
     * stands at its name must be that directory itself, never a link that
     * would send the cabinet's files elsewhere. */
    struct stat st;
    if ((::mkdir(dir, 0777) != 0 && errno != EEXIST) || ::lstat(dir, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        zokfw_log("%s: Unable to create /var/nand_share/catalog\n", "cab_parse");
        return nullptr;
    }
    if (cab_extract(path, dir) != 0)
        return nullptr;
    return const_cast<char *>(dir);
}

int cab_get_payload_dir(void *handle, uint32_t *count, char ***paths)
{
    if (handle == nullptr || count == nullptr || paths == nullptr)
        return -1;
    std::string dir;
    try {
        dir = join_cut(static_cast<const char *>(handle), "payload");
    } catch (const std::bad_alloc &) {
        return -2;
    }
    zokfw::UniqueDir d(::opendir(dir.c_str()));
    if (!d)
        return -2;
    *count = 0;
    *paths = nullptr;
    uint32_t capacity = 0;
    auto fail = [&] {
        for (uint32_t i = 0; i < *count; ++i)
            std::free((*paths)[i]);
        std::free(*paths);
        *count = 0;
        *paths = nullptr;
        return -2;
    };
    while (struct dirent *e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (*count == capacity) {
            const uint32_t grown = capacity < 16 ? 16 : capacity * 2;
            void *p = std::realloc(*paths, grown * sizeof(char *));
            if (p == nullptr)
                return fail();
            *paths = static_cast<char **>(p);
            capacity = grown;
        }
        const size_t len = dir.size() + 1 + std::strlen(e->d_name) + 1;
        char *full = static_cast<char *>(std::malloc(len));
        if (full == nullptr)
            return fail();
        std::snprintf(full, len, "%s/%s", dir.c_str(), e->d_name);
        (*paths)[(*count)++] = full;
    }
    return 0;
}

int cab_get_package_data(void *handle, char **version, uint32_t *count, PackageComponent ***comps)
{
    if (handle == nullptr)
        return -1;
    if (version != nullptr)
        *version = nullptr;
    std::string path;
    try {
        path = join_cut(static_cast<const char *>(handle), "Catalog.xml");
    } catch (const std::bad_alloc &) {
        return -1;
    }
    zokfw_log("%s: package_path = %s\n", "cab_get_package_data", path.c_str());
    if (count == nullptr || comps == nullptr)
        return -1;
    /* The catalog is read where the cabinet put it: a link planted at its
     * name, or at the directory's, is not followed to another file. The
     * reader reads from the descriptor while it walks, so it goes first. */
    zokfw::UniqueFd fd;
    ReaderPtr reader;
    struct stat st;
    if (::lstat(static_cast<const char *>(handle), &st) == 0 && S_ISDIR(st.st_mode)) {
        fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            reader.reset(xmlReaderForFd(fd.get(), path.c_str(), nullptr, kReaderOptions));
    }
    return walk_catalog(std::move(reader), path.c_str(), count, comps);
}

int cab_cleanup(void *handle)
{
    // The catalog stays for the next parse; the handle is a constant.
    return handle == nullptr ? -1 : 0;
}

} // extern "C"
