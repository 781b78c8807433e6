/* libzokfw: the firmware-update library of the chassis manager. Front ends
 * include this one header; it is valid C11 and C++. */
#ifndef ZOKFW_H
#define ZOKFW_H

#include "zokfw/common.h"
#include "zokfw/records.h"
#include "zokfw/provider.h"
#include "zokfw/inventory.h"
#include "zokfw/formats.h"
#include "zokfw/fetch.h"
#include "zokfw/update.h"
#include "zokfw/failure.h"
#include "zokfw/history.h"

#endif
