/*
 * crc MODE MIB [PASSES]: fills MIB MiB of memory with a fixed pseudo-random
 * pattern and runs PASSES (default 1) CRC-32 passes over it: MODE "ours"
 * (internal_crc32), "zlib" (zlib's crc32) or "fill" (no CRC: the cost both
 * share). "check" compares the two over the buffer and over "abc" and exits
 * non-zero when they disagree.
 */
#include "formats/encl_rom.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: drv_crc ours|zlib|fill|check MIB [PASSES]\n");
        return 2;
    }
    const char *mode = argv[1];
    const size_t size = static_cast<size_t>(std::strtoul(argv[2], nullptr, 10)) << 20;
    std::unique_ptr<uint64_t[]> buf(new uint64_t[size / 8]);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        buf[i] = x;
    }
    const int passes = argc == 4 ? std::atoi(argv[3]) : 1;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(buf.get());
    if (std::strcmp(mode, "ours") == 0) {
        uint32_t crc = 0;
        for (int p = 0; p < passes; ++p)
            crc ^= internal_crc32(data, size);
        std::printf("%08x\n", crc);
    } else if (std::strcmp(mode, "zlib") == 0) {
        unsigned long crc = 0;
        for (int p = 0; p < passes; ++p)
            crc ^= crc32_z(0, data, size);
        std::printf("%08lx\n", crc);
    } else if (std::strcmp(mode, "fill") == 0) {
        std::printf("%02x\n", data[size / 2]);
    } else if (std::strcmp(mode, "check") == 0) {
        const uint32_t ours = internal_crc32(data, size);
        const uint32_t ref = ~static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, data, size));
        const uint32_t abc = internal_crc32("abc", 3);
        std::printf("ours %08x zlib-derived %08x abc %08x\n", ours, ref, abc);
        return ours == ref && abc == 0xCA6598D0u ? 0 : 1;
    } else {
        return 2;
    }
    return 0;
}
