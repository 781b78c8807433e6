// Power preconditions of an update: blades off, chassis on.
#include "update/update_ops.h"

#include "platform/chassis_services.h"

#include <cstring>

namespace {

uint32_t blade_slot_count()
{
    const auto *info = static_cast<const unsigned char *>(_gPlatInfo());
    uint32_t n = 0;
    if (info != nullptr)
        std::memcpy(&n, info + PLATINFO_BLADE_SLOTS_OFFSET, sizeof n);
    return n;
}

// Sentinel of blade_power: the platform says the slot lies beyond the
// chassis, so the walk ends there.
constexpr int kBeyondChassis = -1;

// The power of the blade in one slot, by the rule of the update's power
// check: ZOKFW_BLADE_* or kBeyondChassis (logged).
int blade_power(uint32_t slot)
{
    unsigned char request[4] = {static_cast<unsigned char>(slot), 0, 0, 0};
    unsigned char health[20];
    std::memset(health, 0, sizeof health);
    int rc = bm_get_blade_info_clt(request, BM_INFO_HEALTH, health, sizeof health);
    if (rc == BM_ERR_SLOT_BEYOND_CHASSIS) {
        zokfw_log("Blade number %d is invalid. Chassis must only have %d slots\n", int(slot),
                  int(slot) - 1);
        return kBeyondChassis;
    }
    if (rc == BM_ERR_NO_INFO)
        return ZOKFW_BLADE_EMPTY;
    if (rc != 0) {
        zokfw_log("Failed to get blade health info for slot %d (rc = %d)\n", int(slot), rc);
        return ZOKFW_BLADE_UNKNOWN;
    }
    unsigned char power[8];
    std::memset(power, 0, sizeof power);
    rc = bm_get_blade_info_clt(request, BM_INFO_POWER, power, sizeof power);
    if (rc != 0) {
        zokfw_log("Failed to get blade power info for slot %d (rc = %d)\n", int(slot), rc);
        return ZOKFW_BLADE_UNKNOWN;
    }
    uint16_t healthWord;
    uint32_t powerValue;
    std::memcpy(&healthWord, health + 4, sizeof healthWord);
    std::memcpy(&powerValue, power + 4, sizeof powerValue);
    if ((healthWord & 0x0001u) != 0 || powerValue == 1 || (healthWord & 0x0200u) != 0)
        return ZOKFW_BLADE_ON;
    return ZOKFW_BLADE_OFF;
}

} // namespace

extern "C" {

int areAnyBladesOn(void)
{
    // The count is read again for every slot: the platform may change it
    // while we walk.
    for (uint32_t slot = 1; slot < blade_slot_count() + 1u; ++slot) {
        const int state = blade_power(slot);
        if (state == kBeyondChassis)
            return 0;
        if (state == ZOKFW_BLADE_ON)
            return 1;
    }
    return 0;
}

int zokfw_power_state(int32_t *chassisOn, uint32_t *slots, uint8_t *blades, uint32_t capacity)
{
    if (chassisOn == nullptr || slots == nullptr || (blades == nullptr && capacity != 0))
        return -1;
    *chassisOn = chassisIsOff() == 1 ? 0 : 1;
    uint32_t seen = 0;
    for (uint32_t slot = 1; slot < blade_slot_count() + 1u; ++slot) {
        const int state = blade_power(slot);
        if (state == kBeyondChassis)
            break;
        if (seen < capacity)
            blades[seen] = static_cast<uint8_t>(state);
        ++seen;
    }
    *slots = seen;
    return 0;
}

int check_component_power_requirements(uint32_t count, PackageComponent **records,
                                       int *forceBladesOff)
{
    if (records == nullptr)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const PackageComponent *rec = records[i];
        if (rec == nullptr)
            continue;
        if (rec->flags & COMP_NEEDS_BLADES_OFF) {
            if (forceBladesOff != nullptr)
                *forceBladesOff = 1;
            return areAnyBladesOn() == 1 ? -1 : 0;
        }
        if ((rec->flags & COMP_NEEDS_CHASSIS_ON) && chassisIsOff() == 1)
            return -2;
    }
    return 0;
}

} // extern "C"
