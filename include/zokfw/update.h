/* Update orchestration: shared status block, flags, update entry points and
 * status queries. (Declarations arrive with the orchestration.) */
#ifndef ZOKFW_UPDATE_H
#define ZOKFW_UPDATE_H

#include "common.h"
#include "records.h"

#endif
