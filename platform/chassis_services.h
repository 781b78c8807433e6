/*
 * The chassis manager's services that the library calls. On the controller
 * they live in its closed libraries; here libzokfw_chassis (standins/chassis)
 * provides them over a simulated chassis.
 */
#ifndef ZOKFW_PLATFORM_CHASSIS_SERVICES_H
#define ZOKFW_PLATFORM_CHASSIS_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blade information requests. */
#define BM_INFO_HEALTH 8
#define BM_INFO_POWER 9
#define BM_ERR_SLOT_BEYOND_CHASSIS 0x5201
#define BM_ERR_NO_INFO 0x5202

/* Offset of the blade slot count (u32) in the platform description. */
#define PLATINFO_BLADE_SLOTS_OFFSET 32

int QVLCLWRAPSubmitEvent(const char *messageId, int arg1, int arg2);
int chassis_init_firmware_update(int forceBladesOff);
int chassis_exit_firmware_update(int powerAction);
int mms_pwrmgmt_chassis_power_state_get(uint32_t *state);
/* Address of the platform description; u32 at byte 32 = blade slot count. */
void *_gPlatInfo(void);
/* request: 4 bytes, byte 0 = slot number. */
int bm_get_blade_info_clt(void *request, int infoType, void *buffer, int bufferSize);
int os_thread_set_name(const char *name);
int cfgGetByName(int instance, void *unused, int index, int flags, const char *key, char *buffer,
                 int bufferSize);

#ifdef __cplusplus
}
#endif

#endif
