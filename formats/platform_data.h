/*
 * Platform data: the identifiers of particular server models and adapters
 * that the format parsers classify packages by. Everything the parsers know
 * about concrete products lives here and nowhere else, so that a new model or
 * adapter is one edit in this file.
 *
 * The tables are in the header so that tests build their fixtures from the
 * same values the parsers use.
 */
#ifndef ZOKFW_FORMATS_PLATFORM_DATA_H
#define ZOKFW_FORMATS_PLATFORM_DATA_H

#include <cstddef>
#include <cstdint>

namespace zokfw {
namespace platform {

/* Catalog system IDs (Model systemID) of the server models this chassis
 * supports. The value 0 stands for "any system" and is supported too. */
inline constexpr uint32_t kSupportedSystemIds[] = {0x0000, 0x0612, 0x0613, 0x0639, 0x063A};

/* Catalog system IDs of server models that are known but do not fit this
 * chassis: their components are left out of a catalog. Sorted; all between
 * 0x01B1 and 0x0531. */
inline constexpr uint32_t kUnsupportedSystemIds[] = {
    0x01B1, 0x01B2, 0x01B3, 0x01BB, 0x01E6, 0x01E7, 0x01E8, 0x01EA, 0x01F0, 0x01FF,
    0x020B, 0x020C, 0x020F, 0x0210, 0x0214, 0x0215, 0x0217, 0x0218, 0x0235, 0x0236,
    0x0237, 0x023C, 0x025A, 0x025B, 0x025C, 0x028B, 0x028C, 0x028D, 0x029B, 0x029C,
    0x02A3, 0x02A4, 0x02A5, 0x02D3, 0x02D4, 0x02D5, 0x02F1, 0x02FE, 0x0349, 0x034A,
    0x034B, 0x036F, 0x037F, 0x0384, 0x0385, 0x0386, 0x0388, 0x0389, 0x03A9, 0x03DA,
    0x03DB, 0x03DC, 0x0406, 0x041C, 0x0425, 0x0426, 0x0427, 0x0439, 0x046C, 0x046D,
    0x046E, 0x047D, 0x048C, 0x048D, 0x0490, 0x04BB, 0x04BC, 0x04BD, 0x04D5, 0x04E5,
    0x04F7, 0x0501, 0x0504, 0x052C, 0x0531,
};

/* Classes of systemIsSupported. */
constexpr int kSystemUnsupported = 0;
constexpr int kSystemSupported = 1;
constexpr int kSystemUnknown = 2;

/* The platform's own PCI subsystem vendor ID: KOLV adapters built for this
 * platform carry it. */
constexpr uint16_t kPlatformSubVendorId = 0x1D7A;

/* KOLV adapters of this platform (vendor 0x1000, subsystem vendor
 * kPlatformSubVendorId), keyed by device and subsystem device ID. */
struct KolvComponentRow {
    uint16_t deviceId;
    uint16_t subDeviceId;
    const char *componentId; /* at most six decimal digits */
};
inline constexpr KolvComponentRow kKolvComponents[] = {
    {0x005B, 0x1F38, "41752"},
    {0x002F, 0x1F4B, "104617"},
    {0x002F, 0x1F4C, "104618"},
};
constexpr uint16_t kKolvVendorId = 0x1000;

/* ComponentIDs of the two enclosure devices (decimal, at most six digits). */
constexpr uint32_t kExpanderComponentId = 100712;
constexpr uint32_t kEnclosureMgmtComponentId = 100711;

/* Class of a catalog system ID: kSystemSupported, kSystemUnsupported or
 * kSystemUnknown. */
int system_class(uint32_t systemId);

/* The componentID of a KOLV adapter, or nullptr when the identity is not one
 * of this platform's adapters. */
const char *kolv_component_id(uint16_t vendorId, uint16_t deviceId, uint16_t subVendorId,
                              uint16_t subDeviceId);

} // namespace platform
} // namespace zokfw

#endif
