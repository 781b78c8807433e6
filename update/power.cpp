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

} // namespace

extern "C" {

int areAnyBladesOn(void)
{
    // The count is read again for every slot: the platform may change it
    // while we walk.
    for (uint32_t slot = 1; slot < blade_slot_count() + 1u; ++slot) {
        unsigned char request[4] = {static_cast<unsigned char>(slot), 0, 0, 0};
        unsigned char health[20];
        std::memset(health, 0, sizeof health);
        int rc = bm_get_blade_info_clt(request, BM_INFO_HEALTH, health, sizeof health);
        if (rc == BM_ERR_SLOT_BEYOND_CHASSIS) {
            zokfw_log("Blade number %d is invalid. Chassis must only have %d slots\n", int(slot),
                      int(slot) - 1);
            return 0;
        }
        if (rc == BM_ERR_NO_INFO)
            continue;
        if (rc != 0) {
            zokfw_log("Failed to get blade health info for slot %d (rc = %d)\n", int(slot), rc);
            continue;
        }
        unsigned char power[8];
        std::memset(power, 0, sizeof power);
        rc = bm_get_blade_info_clt(request, BM_INFO_POWER, power, sizeof power);
        if (rc != 0) {
            zokfw_log("Failed to get blade power info for slot %d (rc = %d)\n", int(slot), rc);
            continue;
        }
        uint16_t healthWord;
        uint32_t powerValue;
        std::memcpy(&healthWord, health + 4, sizeof healthWord);
        std::memcpy(&powerValue, power + 4, sizeof powerValue);
        if ((healthWord & 0x0001u) != 0 || powerValue == 1 || (healthWord & 0x0200u) != 0)
            return 1;
    }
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
