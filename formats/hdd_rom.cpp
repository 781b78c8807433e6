/*
 * Describes HDD firmware images. Byte 63 of a 64-byte header counts the 48-byte drive descriptors
 * that follow it, and bytes 9 to 12 hold a 4-character version. Each descriptor is an 8-byte ID
 * followed by a 40-byte name, both padded with blanks. get_package_data reads the descriptors that
 * lie wholly in the file and turns each into one record that shares the header's version. Parse,
 * payload listing and cleanup come from the null format.
 */
#include "formats/hdd_rom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/record.h"
#include "formats/null.h"
#include "formats/rom_io.h"

namespace {

// kIdWidth plus kNameWidth equals kDescriptorSize, so the two fields fill a descriptor exactly.
constexpr size_t kHeaderSize = 64;
constexpr size_t kDescriptorSize = 48;
constexpr size_t kIdWidth = 8;
constexpr size_t kNameWidth = 40;

using CharPtr = zokfw::UniqueMalloc<char>;

} // namespace

extern "C" {

// The scan stops at the first character that is not a space, which may be the terminator, so an
// all-space string gives its own length.
int get_padded_string_start(const char *text)
{
    int i = 0;
    if (text == nullptr)
        return 0;
    while (text[i] == ' ')
        ++i;
    return i;
}

char *padded_string_normal(const char *field, size_t width)
{
    if (field == nullptr)
        return nullptr;
    // The extra zeroed byte terminates the copy even when the field holds no NUL.
    char *whole = static_cast<char *>(std::calloc(1, width + 1));
    if (whole == nullptr)
        return nullptr;
    std::memcpy(whole, field, width);
    whole[width] = '\0';
    if (whole[0] != ' ')
        return whole;
    // For the 8-byte field "  AB    ", lead is 2, so 7 bytes are allocated and copied with the
    // terminator, giving "AB    ".
    const size_t lead = static_cast<size_t>(get_padded_string_start(whole));
    char *trimmed = static_cast<char *>(std::calloc(1, width + 1 - lead));
    if (trimmed != nullptr)
        std::memcpy(trimmed, whole + lead, width + 1 - lead);
    // The untrimmed buffer is freed in either case; NULL comes back when the second allocation
    // fails.
    std::free(whole);
    return trimmed;
}

int hdd_rom_is_valid(const char *path)
{
    zokfw::UniqueFile f = zokfw::rom::open_image(path);
    if (!f)
        return 0;
    unsigned char hdr[kHeaderSize];
    if (!zokfw::rom::read_exact(f.get(), hdr, sizeof hdr))
        return 0;
    // A file is claimed only when bytes 18 and 63 are both non-zero.
    return hdr[18] != 0 && hdr[63] != 0 ? 1 : 0;
}

void *hdd_rom_parse(const char *path)
{
    return null_parse(path);
}

int hdd_rom_get_payload_dir(void *handle, uint32_t *count, char ***paths)
{
    return null_get_payload_dir(handle, count, paths);
}

int hdd_rom_get_package_data(void *handle, char **version, uint32_t *count,
                             PackageComponent ***comps)
{
    if (handle == nullptr || count == nullptr || comps == nullptr)
        return -1;
    *count = 0;
    *comps = nullptr;

    zokfw::UniqueFile f = zokfw::rom::open_image(handle);
    if (!f)
        return 0;
    unsigned char hdr[kHeaderSize];
    if (!zokfw::rom::read_exact(f.get(), hdr, sizeof hdr)) {
        zokfw_log("Unable to read file.\n");
        return -1;
    }
    // Only a header with both bytes zero is rejected here, and byte 63 alone sets the descriptor
    // count.
    if (hdr[18] == 0 && hdr[63] == 0) {
        zokfw_log("Not a Varo HDD Firmware.\n");
        return -1;
    }

    // n fits in one byte, so the table is at most 255 descriptors of 48 bytes each.
    const unsigned n = hdr[63];
    // One descriptor at least, so that an empty table is not taken for a
    // failed allocation.
    zokfw::UniqueMalloc<unsigned char> desc(
        static_cast<unsigned char *>(std::calloc(n > 0 ? n : 1, kDescriptorSize)));
    if (!desc) {
        zokfw_log("Couldn't allocate memory for %x HDD descriptors!\n", n);
        return -1;
    }
    CharPtr ver(static_cast<char *>(std::calloc(1, 5)));
    if (!ver) {
        zokfw_log("Couldn't allocate memory for version!\n");
        return -1;
    }
    std::memcpy(ver.get(), hdr + 9, 4);

    // Only descriptors that are wholly in the file are read.
    const size_t got = n > 0 ? std::fread(desc.get(), kDescriptorSize, n, f.get()) : 0;
    // No descriptors still succeeds, handing out the version alone.
    if (got == 0) {
        if (version != nullptr)
            *version = ver.release();
        return 0;
    }

    auto **array = static_cast<PackageComponent **>(std::calloc(got, sizeof(PackageComponent *)));
    if (array == nullptr) {
        zokfw_log("Couldn't allocate memory for %x Components!\n", static_cast<unsigned>(got));
        return -1;
    }
    for (size_t i = 0; i < got; ++i) {
        const char *d = reinterpret_cast<const char *>(desc.get() + i * kDescriptorSize);
        CharPtr id(padded_string_normal(d, kIdWidth));
        CharPtr name(padded_string_normal(d + kIdWidth, kNameWidth));
        // A descriptor whose strings cannot be allocated gets no record, and its slot stays null
        // from calloc.
        if (!id || !name)
            continue;
        zokfw::RecordStrings s;
        s.rev = ver.get();
        s.comp = id.get();
        s.name = name.get();
        ZokFWUpComponent header{};
        // The index is the descriptor's position, so descriptors that were skipped leave gaps.
        header.index = static_cast<uint32_t>(i);
        header.type = COMP_TYPE_HDD_ROM;
        header.flags = COMP_NEEDS_CHASSIS_ON;
        PackageComponent *rec = zokfw::new_record(header, s);
        if (rec == nullptr) {
            zokfw::free_records(array, static_cast<uint32_t>(got));
            zokfw_log("Unable to allocate comp entry\n");
            return -1;
        }
        array[i] = rec;
    }
    *count = static_cast<uint32_t>(got);
    *comps = array;
    if (version != nullptr)
        *version = ver.release();
    return 0;
}

int hdd_rom_cleanup(void *handle)
{
    return null_cleanup(handle);
}

} // extern "C"
