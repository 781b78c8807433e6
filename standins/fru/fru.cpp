/* Main-board FRU data of the simulated chassis: the platform name from the
 * chassis state file, at byte 19 of the 256-byte answer. */
#include "platform/fru.h"

#include "common/simconf.h"

#include <algorithm>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int HBXReadMBFRU_rpc(int, int length,
                                                                      unsigned char *buffer)
{
    if (buffer == nullptr || length < FRU_PLATFORM_NAME_OFFSET + FRU_PLATFORM_NAME_LENGTH)
        return -1;
    std::memset(buffer, 0, static_cast<size_t>(length));
    const std::string name = zokfw::sim::text(zokfw::sim::read_conf(), "platform_name");
    std::memcpy(buffer + FRU_PLATFORM_NAME_OFFSET, name.data(),
                std::min<size_t>(name.size(), FRU_PLATFORM_NAME_LENGTH));
    return 0;
}
