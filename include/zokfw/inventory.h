/* The component inventory: what the loaded providers report. Every record
 * and array handed out belongs to the caller (free()). */
#ifndef ZOKFW_INVENTORY_H
#define ZOKFW_INVENTORY_H

#include "common.h"
#include "records.h"

ZOKFW_BEGIN_DECLS

/* Every query asks every provider afresh (from the calling thread, so the
 * providers must accept calls from several threads) and initialises the
 * library first when needed, except getAllUpdateComponents. The index of a
 * component is its position in the whole inventory. */

/* The whole inventory without initialising: like getAllZokFWUpComponents,
 * -1 when no provider is loaded. Both pointers must be valid. */
ZOKFW_EXPORT int getAllUpdateComponents(uint32_t *count, ZokFWUpComponent ***comps);
/* The whole inventory: 0 with `*count` records in `*comps` (0 and NULL when
 * there are none); -1 NULL argument, no provider loaded or out of memory, or
 * the initialisation's code. Outputs untouched on failure. */
ZOKFW_EXPORT int getAllZokFWUpComponents(uint32_t *count, ZokFWUpComponent ***comps);
/* The first component with exactly this FQDD, or NULL (also on any failure). */
ZOKFW_EXPORT ZokFWUpComponent *getCompByFQDD(const char *fqdd);
/* As getCompByFQDD with a code: 0 found; -1 not found or NULL argument, or
 * the initialisation's code; *comp is NULL on failure. */
ZOKFW_EXPORT int getZokFWUpComponentByFQDD(const char *fqdd, ZokFWUpComponent **comp);
/* Every component with this component ID (one without an ID matches ""): 0
 * with `*count` records in `*comps`, possibly 0 and NULL; -1 or the
 * initialisation's code with 0 and NULL. */
ZOKFW_EXPORT int getZokFWUpComponentByComponentID(const char *componentID, uint32_t *count,
                                                  ZokFWUpComponent ***comps);
/* The component at an inventory index: 0 and *comp set; -1 index beyond the
 * inventory or NULL argument, or the initialisation's code; *comp untouched
 * on failure. */
ZOKFW_EXPORT int getZokFWUpComponentByIndex(uint32_t index, ZokFWUpComponent **comp);

ZOKFW_END_DECLS

#endif
