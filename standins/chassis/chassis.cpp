/*
 * A simulated chassis behind the chassis manager's service calls. Its state
 * is the file /etc/zokfw/chassis.conf (below ZOKFW_ROOT when set), read at
 * every call; every call with an effect leaves a line in the platform
 * journal.
 */
#include "platform/chassis_services.h"

#include "common/simconf.h"

#include <pthread.h>

#include <cstring>
#include <string>

using namespace zokfw::sim;

namespace {

// Copies the value's bytes in host byte order, so the offset into the buffer need not be aligned
// for uint16_t.
void store_u16(unsigned char *p, uint16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

void store_u32(unsigned char *p, uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// Decides whether a slot is described at all: for slot 3 it looks up "blade.3.health_rc",
// "blade.3.health", "blade.3.power_rc" and "blade.3.power", and a single present key is enough.
bool slot_has_keys(const Conf &c, unsigned slot)
{
    const std::string prefix = "blade." + std::to_string(slot) + ".";
    for (const char *k : {"health_rc", "health", "power_rc", "power"})
        if (has(c, prefix + k))
            return true;
    return false;
}

} // namespace

extern "C" {

// Only records the message id in the journal and always reports success.
__attribute__((visibility("default"))) int QVLCLWRAPSubmitEvent(const char *messageId, int, int)
{
    journal("event", messageId ? messageId : "(null)");
    return 0;
}

__attribute__((visibility("default"))) int chassis_init_firmware_update(int forceBladesOff)
{
    journal("power_lock", std::to_string(forceBladesOff));
    // The configured result lets a test simulate a refused power lock; when the key is absent or
    // unreadable the result is 0.
    return static_cast<int>(number(read_conf(), "power_lock_result", 0));
}

__attribute__((visibility("default"))) int chassis_exit_firmware_update(int powerAction)
{
    journal("power_unlock", std::to_string(powerAction));
    return static_cast<int>(number(read_conf(), "power_unlock_result", 0));
}

__attribute__((visibility("default"))) int mms_pwrmgmt_chassis_power_state_get(uint32_t *state)
{
    if (state == nullptr)
        return -1;
    *state = static_cast<uint32_t>(number(read_conf(), "chassis_power_state", 4));
    return 0;
}

__attribute__((visibility("default"))) void *_gPlatInfo(void)
{
    // One description per thread: concurrent callers each refresh their own
    // copy instead of racing on a shared one.
    static thread_local unsigned char info[64];
    // Clears the whole description on every call, so only the blade-slot count is nonzero and a
    // value from an earlier call never lingers.
    std::memset(info, 0, sizeof info);
    store_u32(info + PLATINFO_BLADE_SLOTS_OFFSET,
              static_cast<uint32_t>(number(read_conf(), "blade_slots", 0)));
    return info;
}

__attribute__((visibility("default"))) int bm_get_blade_info_clt(void *request, int infoType,
                                                                  void *buffer, int bufferSize)
{
    if (request == nullptr || buffer == nullptr || bufferSize < 8)
        return -1;
    const Conf c = read_conf();
    // The first byte of the request is the slot number.
    const unsigned slot = static_cast<const unsigned char *>(request)[0];
    const long long blades = number(c, "blade_slots", 0);
    const long long chassisSlots = number(c, "chassis_slots", blades);
    // chassis_slots defaults to blade_slots. With blade_slots=4 and no chassis_slots, slot 5 gets
    // the error, but slot 4 and slot 0 pass on to the key check.
    if (static_cast<long long>(slot) > chassisSlots)
        return BM_ERR_SLOT_BEYOND_CHASSIS;
    if (!slot_has_keys(c, slot))
        return BM_ERR_NO_INFO;
    const std::string prefix = "blade." + std::to_string(slot) + ".";
    auto *out = static_cast<unsigned char *>(buffer);
    switch (infoType) {
    case BM_INFO_HEALTH:
        // The 8-byte minimum checked above covers the power answer, but the health answer needs
        // 20.
        if (bufferSize < 20)
            return -1;
        std::memset(out, 0, 20);
        store_u16(out + 4, static_cast<uint16_t>(number(c, prefix + "health", 0)));
        // The buffer is filled before the configured return code is read, so a failing code can
        // still come with data.
        return static_cast<int>(number(c, prefix + "health_rc", 0));
    case BM_INFO_POWER:
        std::memset(out, 0, 8);
        store_u32(out + 4, static_cast<uint32_t>(number(c, prefix + "power", 0)));
        return static_cast<int>(number(c, prefix + "power_rc", 0));
    default:
        return -1;
    }
}

__attribute__((visibility("default"))) int os_thread_set_name(const char *name)
{
    journal("thread_name", name ? name : "(null)");
    int rc = static_cast<int>(number(read_conf(), "thread_name_result", 0));
    if (rc == 0 && name != nullptr) {
        char shortName[16];
        // Linux accepts at most 15 characters plus the terminator for a thread name, so longer
        // names are cut to fit.
        std::snprintf(shortName, sizeof shortName, "%s", name);
        pthread_setname_np(pthread_self(), shortName);
    }
    return rc;
}

__attribute__((visibility("default"))) int cfgGetByName(int, void *, int, int, const char *key,
                                                         char *buffer, int bufferSize)
{
    if (key == nullptr || buffer == nullptr || bufferSize <= 0)
        return -1;
    // Only this one key is answered; every other key fails.
    if (std::strcmp(key, "REPOSITORY_smb_version") != 0)
        return -1;
    const Conf c = read_conf();
    if (!has(c, "smb_version"))
        return -1;
    // snprintf truncates the text to bufferSize - 1 bytes and always terminates it.
    std::snprintf(buffer, static_cast<size_t>(bufferSize), "%s", text(c, "smb_version").c_str());
    return 0;
}

} // extern "C"
