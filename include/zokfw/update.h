/* Update orchestration: shared status block, flags, update entry points and
 * status queries. */
#ifndef ZOKFW_UPDATE_H
#define ZOKFW_UPDATE_H

#include "common.h"
#include "records.h"

ZOKFW_BEGIN_DECLS

/* Recovery after the update back end died: releases the update semaphore,
 * unlocks chassis power and removes leftover temporary files. */
ZOKFW_EXPORT void handleBackendKilled(void);

ZOKFW_END_DECLS

#endif
