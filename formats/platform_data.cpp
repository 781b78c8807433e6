/*
 * Classifies catalog system IDs and maps KOLV adapter identities to componentIDs from the tables
 * in the header. Compile-time checks make the build fail when those tables lose the shape that the
 * lookups depend on.
 */
#include "formats/platform_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zokfw {
namespace platform {

namespace {

// binary_search in system_class needs the strictly ascending order checked here, so a duplicate or
// out-of-order ID fails the build.
constexpr bool sorted_within_bounds()
{
    for (size_t i = 0; i < std::size(kUnsupportedSystemIds); ++i) {
        if (kUnsupportedSystemIds[i] < 0x01B1 || kUnsupportedSystemIds[i] > 0x0531)
            return false;
        if (i > 0 && kUnsupportedSystemIds[i - 1] >= kUnsupportedSystemIds[i])
            return false;
    }
    return true;
}

// Counting up to the terminator, each ID must have 1 to 6 characters, which leaves room for its
// NUL in the 7-byte area.
constexpr bool kolv_ids_fit()
{
    for (const auto &row : kKolvComponents) {
        size_t n = 0;
        while (row.componentId[n] != '\0')
            ++n;
        if (n == 0 || n > 6)
            return false;
    }
    return true;
}

// Adding or removing an ID means updating these counts as well.
static_assert(std::size(kSupportedSystemIds) == 5, "0 and four supported models");
static_assert(std::size(kUnsupportedSystemIds) == 75, "75 known, unsupported models");
static_assert(sorted_within_bounds(), "unsupported IDs sorted, within 0x01B1..0x0531");
static_assert(std::size(kKolvComponents) == 3, "three KOLV adapters");
static_assert(kolv_ids_fit(), "KOLV componentIDs fit the 7-byte area");
static_assert(kExpanderComponentId <= 999999 && kEnclosureMgmtComponentId <= 999999,
              "enclosure componentIDs fit the 7-byte area");

} // namespace

int system_class(uint32_t systemId)
{
    for (uint32_t id : kSupportedSystemIds)
        if (id == systemId)
            return kSystemSupported;
    // For example, 0x0406 is found here and is unsupported, while 0x0700 is in neither table and
    // is unknown.
    if (std::binary_search(std::begin(kUnsupportedSystemIds), std::end(kUnsupportedSystemIds),
                           systemId))
        return kSystemUnsupported;
    return kSystemUnknown;
}

const char *kolv_component_id(uint16_t vendorId, uint16_t deviceId, uint16_t subVendorId,
                              uint16_t subDeviceId)
{
    // The vendor and subsystem vendor must both match before the table is searched, so 0x1000,
    // 0x002F, 0x1D7A, 0x1F4C gives "104618".
    if (vendorId != kKolvVendorId || subVendorId != kPlatformSubVendorId)
        return nullptr;
    for (const auto &row : kKolvComponents)
        if (row.deviceId == deviceId && row.subDeviceId == subDeviceId)
            return row.componentId;
    return nullptr;
}

} // namespace platform
} // namespace zokfw
