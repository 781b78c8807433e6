#include "formats/kolv_rom.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/record.h"
#include "formats/null.h"
#include "formats/platform_data.h"
#include "formats/rom_io.h"

namespace {

constexpr size_t kSectionHeaderSize = 48;
constexpr size_t kEnvironmentSize = 1024;
constexpr int kMaxEntries = 32;
constexpr size_t kComponentIdArea = 7;
constexpr const char kName[] = "KOLV FW";

using zokfw::rom::be32;
using zokfw::rom::le32;

/* "8022" in either byte order. */
bool check_word_ok(const unsigned char *hdr)
{
    return std::memcmp(hdr, "8022", 4) == 0 || std::memcmp(hdr, "2208", 4) == 0;
}

void log_check_word(const unsigned char *hdr)
{
    zokfw_log("Not a KOLV 8. Checkword is %x\n", be32(hdr));
}

/* One four-digit hexadecimal field of a "Flashable=" entry. A field that
 * starts at or beyond the entry's end is 0: the entry's NUL must not let the
 * read run on into the next entry. */
uint16_t flash_field(const char *entry, size_t len, size_t at)
{
    if (at >= len)
        return 0;
    char digits[5] = {0};
    std::memcpy(digits, entry + at, len - at < 4 ? len - at : 4);
    return static_cast<uint16_t>(std::strtoul(digits, nullptr, 16) & 0xFFFFu);
}

struct Identity {
    uint16_t vendor = 0, device = 0, subVendor = 0, subDevice = 0;
    bool present = false;
    uint64_t pciid() const
    {
        if (!present)
            return 0;
        return (static_cast<uint64_t>(vendor) << 48) | (static_cast<uint64_t>(device) << 32) |
               (static_cast<uint64_t>(subVendor) << 16) | subDevice;
    }
};

} // namespace

extern "C" {

int kolv_rom_is_valid(const char *path)
{
    zokfw::UniqueFile f = zokfw::rom::open_image(path);
    if (!f)
        return 0;
    unsigned char hdr[kSectionHeaderSize];
    // A file too short for one header is claimed: only a header that is
    // there and wrong disqualifies it.
    if (zokfw::rom::read_exact(f.get(), hdr, sizeof hdr) && !check_word_ok(hdr)) {
        log_check_word(hdr);
        return 0;
    }
    return 1;
}

void *kolv_rom_parse(const char *path)
{
    return null_parse(path);
}

int kolv_rom_get_payload_dir(void *handle, uint32_t *count, char ***paths)
{
    return null_get_payload_dir(handle, count, paths);
}

int kolv_rom_get_package_data(void *handle, char **version, uint32_t *count,
                              PackageComponent ***comps)
{
    if (handle == nullptr || count == nullptr || comps == nullptr)
        return -1;
    *count = 0;
    *comps = nullptr;

    zokfw::UniqueFile f = zokfw::rom::open_image(handle);
    if (!f)
        return 0;
    struct stat st;
    if (::fstat(::fileno(f.get()), &st) != 0)
        return -1;
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    // Walk the sections up to the application section. Every length and
    // offset is checked against the file's size before it is followed.
    unsigned char hdr[kSectionHeaderSize];
    uint64_t pos = 0;
    bool app = false;
    while (zokfw::rom::read_exact(f.get(), hdr, sizeof hdr)) {
        pos += sizeof hdr;
        if (!check_word_ok(hdr)) {
            log_check_word(hdr);
            return -1;
        }
        if (std::memcmp(hdr + 16, "APP", 3) == 0) {
            app = true;
            break;
        }
        const uint64_t next = pos + le32(hdr + 24);
        if (next > size) {
            zokfw_log("Section at %llu runs past the end of the image\n",
                      static_cast<unsigned long long>(pos - sizeof hdr));
            return -1;
        }
        if (::fseeko(f.get(), static_cast<off_t>(next), SEEK_SET) != 0)
            return -1;
        pos = next;
    }
    if (!app)
        return -1;

    zokfw::UniqueMalloc<PackageComponent *> array(
        static_cast<PackageComponent **>(std::calloc(1, sizeof(PackageComponent *))));
    if (!array) {
        zokfw_log("Unable to allocate *comp array\n");
        return -1;
    }

    const uint64_t env = pos + le32(hdr + 40) + 4;
    if (env > size || ::fseeko(f.get(), static_cast<off_t>(env), SEEK_SET) != 0) {
        zokfw_log("Unable to seek to environment data\n");
        return -1;
    }
    char block[kEnvironmentSize + 1];
    if (std::fread(block, 1, kEnvironmentSize, f.get()) != kEnvironmentSize) {
        zokfw_log("Unable to read environment data\n");
        return -1;
    }
    block[kEnvironmentSize] = '\0';

    Identity id;
    const char *ver = nullptr;
    size_t at = 0;
    for (int i = 0; i < kMaxEntries && at < kEnvironmentSize; ++i) {
        const char *entry = block + at;
        const size_t len = std::strlen(entry);
        if (len == 0)
            break;
        if (std::strncmp(entry, "Flashable=", 10) == 0) {
            id.vendor = flash_field(entry, len, 10);
            id.device = flash_field(entry, len, 15);
            id.subVendor = flash_field(entry, len, 20);
            id.subDevice = flash_field(entry, len, 25);
            id.present = true;
        } else if (std::strncmp(entry, "PACKAGE=", 8) == 0) {
            ver = entry + 8;
        }
        at += len + 1;
    }

    // The caller's version pointer is only replaced once the whole
    // description stands, so a failure leaves it as the caller set it.
    char *verCopy = nullptr;
    if (ver != nullptr && version != nullptr) {
        verCopy = ::strdup(ver);
        if (verCopy == nullptr) {
            zokfw_log("Unable to allocate version pointer\n");
            return -1;
        }
    }

    const uint64_t pciid = id.pciid();
    // The componentID area is there whenever an identity is, empty when no
    // row of the platform's table names the adapter.
    const char *cid = nullptr;
    if (pciid != 0) {
        cid = zokfw::platform::kolv_component_id(id.vendor, id.device, id.subVendor, id.subDevice);
        if (cid == nullptr)
            cid = "";
    }
    zokfw::RecordStrings s;
    s.rev = ver;
    s.comp = cid;
    s.compArea = kComponentIdArea;
    s.name = kName;
    ZokFWUpComponent header{};
    header.index = 0;
    header.type = COMP_TYPE_KOLV_ROM;
    header.pciid = pciid;
    header.flags = COMP_NEEDS_BLADES_OFF | COMP_NEEDS_CHASSIS_ON;
    PackageComponent *rec = zokfw::new_record(header, s);
    if (rec == nullptr) {
        std::free(verCopy);
        zokfw_log("Unable to allocate comp entry\n");
        return -1;
    }

    array.get()[0] = rec;
    *comps = array.release();
    *count = 1;
    if (verCopy != nullptr)
        *version = verCopy;
    return 0;
}

int kolv_rom_cleanup(void *handle)
{
    return null_cleanup(handle);
}

} // extern "C"
