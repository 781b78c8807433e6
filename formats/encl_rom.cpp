/*
 * Recognises enclosure ROM images by the first word of a 20-byte header, read big-endian, and
 * describes each image as one component. Parse, payload listing and cleanup are the null format's,
 * so the handle is a heap copy of the image's path. get_package_data reopens that path and reads
 * the header again. It maps the word to a device name and componentID and builds a single record
 * whose version is the 4 bytes at header offset 16. The file also supplies a raw CRC-32
 * continuation on top of zlib.
 */
#include "formats/encl_rom.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/record.h"
#include "formats/null.h"
#include "formats/platform_data.h"
#include "formats/rom_io.h"

namespace {

// Only the first word and bytes 16 to 19 of these 20 bytes are used.
constexpr size_t kHeaderSize = 20;
/* Fixed areas: the version at 48 (5 bytes), the componentID at 53 (7
 * bytes), the name at 60 with one spare zero byte behind it. */
constexpr uint32_t kRevArea = 5;
// A componentID of at most 999999, which platform_data.cpp asserts, is six digits and leaves one
// byte of this area for the terminator.
constexpr uint32_t kCompArea = 7;

// Both instances are function statics in identify, so the pointers it returns stay valid after it
// returns.
struct Device {
    const char *name;
    uint32_t componentId;
};

using zokfw::rom::be32;

/* The device an identification word names; images come in both byte orders. */
const Device *identify(uint32_t word)
{
    static const Device expander = {"VUVIZ Expander", zokfw::platform::kExpanderComponentId};
    static const Device emm = {"TQ55XX EMM", zokfw::platform::kEnclosureMgmtComponentId};
    switch (word) {
    case 0x280000EAu:
    case 0xEA000028u:
        return &expander;
    case 0x250000EAu:
    case 0xEA000025u:
        return &emm;
    default:
        return nullptr;
    }
}

/* Reads the 20-byte header; false when the file is shorter. */
bool read_header(FILE *f, unsigned char *hdr)
{
    return zokfw::rom::read_exact(f, hdr, kHeaderSize);
}

} // namespace

extern "C" {

int encl_rom_is_valid(const char *path)
{
    zokfw::UniqueFile f = zokfw::rom::open_image(path);
    if (!f)
        return 0;
    unsigned char hdr[kHeaderSize];
    if (!read_header(f.get(), hdr))
        return 0;
    // An unopenable file, a header shorter than 20 bytes, or a word that names no device all give
    // 0.
    return identify(be32(hdr)) != nullptr ? 1 : 0;
}

void *encl_rom_parse(const char *path)
{
    return null_parse(path);
}

int encl_rom_get_payload_dir(void *handle, uint32_t *count, char ***paths)
{
    return null_get_payload_dir(handle, count, paths);
}

// The version output is unnamed and never written, so the caller's value is left as it was.
int encl_rom_get_package_data(void *handle, char **, uint32_t *count, PackageComponent ***comps)
{
    if (handle == nullptr)
        return -1;
    // The outputs are cleared first so that every later return leaves them empty unless a record
    // is made, but only when both pointers are given.
    if (count != nullptr && comps != nullptr) {
        *count = 0;
        *comps = nullptr;
    }
    unsigned char hdr[kHeaderSize];
    {
        zokfw::UniqueFile f = zokfw::rom::open_image(handle);
        if (!f)
            return 0;
        if (!read_header(f.get(), hdr))
            return -1;
    }
    const uint32_t word = be32(hdr);
    const Device *dev = identify(word);
    if (dev == nullptr) {
        zokfw_log("Unable to parse rom with idword %x\n", word);
        return -1;
    }
    // The count is set even when comps is null, so a caller can ask for the count alone.
    if (count != nullptr)
        *count = 1;
    if (comps == nullptr)
        return 0;

    *comps = static_cast<PackageComponent **>(std::calloc(1, sizeof(PackageComponent *)));
    if (*comps == nullptr) {
        if (count != nullptr)
            *count = 0;
        zokfw_log("Unable to allocate *comp array\n");
        return -1;
    }
    // The fifth zero byte terminates a 4-byte field that has no NUL of its own; an earlier NUL in
    // the field gives a shorter version.
    char rev[5] = {};
    std::memcpy(rev, hdr + 16, 4); // at most 4 characters
    // For the expander this gives "100712", six characters inside the 7-byte area.
    const std::string comp = std::to_string(dev->componentId);
    zokfw::RecordStrings s;
    s.rev = rev;
    s.revArea = kRevArea;
    s.comp = comp.c_str();
    s.compArea = kCompArea;
    s.name = dev->name;
    // "TQ55XX EMM" has 10 characters, so its area is 12 bytes: the name, its terminator and the
    // one spare zero byte.
    s.nameArea = static_cast<uint32_t>(std::strlen(dev->name) + 2);
    ZokFWUpComponent header{};
    header.index = 0;
    header.type = COMP_TYPE_ENCL_ROM;
    header.flags = COMP_NEEDS_CHASSIS_ON;
    PackageComponent *rec = zokfw::new_record(header, s);
    // On failure the array is freed and both outputs are reset, so the caller is handed nothing.
    if (rec == nullptr) {
        std::free(*comps);
        *comps = nullptr;
        if (count != nullptr)
            *count = 0;
        zokfw_log("Unable to allocate comp entry\n");
        return -1;
    }
    (*comps)[0] = rec;
    return 0;
}

int encl_rom_cleanup(void *handle)
{
    return null_cleanup(handle);
}

uint32_t internal_crc32_up(uint32_t crc, const void *data, size_t length)
{
    // Empty or null input returns the running value unchanged and never reaches zlib.
    if (length == 0 || data == nullptr)
        return crc;
    // zlib's crc32 is the same table-driven reflected CRC with the value
    // inverted on the way in and out; undo both to continue a raw one.
    return ~static_cast<uint32_t>(
        crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef *>(data), length));
}

// Starting from 0, with no inversion at either end, gives values that differ from those of the
// common CRC-32.
uint32_t internal_crc32(const void *data, size_t length)
{
    return internal_crc32_up(0, data, length);
}

} // extern "C"
