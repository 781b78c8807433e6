/* The component inventory: what the loaded providers report. Every record
 * and array handed out belongs to the caller (free()). */
#ifndef ZOKFW_INVENTORY_H
#define ZOKFW_INVENTORY_H

#include "common.h"
#include "records.h"

ZOKFW_BEGIN_DECLS

ZOKFW_EXPORT int getAllUpdateComponents(uint32_t *count, ZokFWUpComponent ***comps);
ZOKFW_EXPORT int getAllZokFWUpComponents(uint32_t *count, ZokFWUpComponent ***comps);
ZOKFW_EXPORT ZokFWUpComponent *getCompByFQDD(const char *fqdd);
ZOKFW_EXPORT int getZokFWUpComponentByFQDD(const char *fqdd, ZokFWUpComponent **comp);
ZOKFW_EXPORT int getZokFWUpComponentByComponentID(const char *componentID, uint32_t *count,
                                                  ZokFWUpComponent ***comps);
ZOKFW_EXPORT int getZokFWUpComponentByIndex(uint32_t index, ZokFWUpComponent **comp);

ZOKFW_END_DECLS

#endif
