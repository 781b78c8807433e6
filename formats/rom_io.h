/* File and byte helpers the ROM image parsers share (internal, hidden).
 * The images are read through these so that byte order is always explicit. */
#ifndef ZOKFW_FORMATS_ROM_IO_H
#define ZOKFW_FORMATS_ROM_IO_H

#include "core/unique.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zokfw {
namespace rom {

inline uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

/* The image at `path` opened for reading; empty for a NULL path or a file
 * that does not open. The parsers' handle is the path itself. */
inline UniqueFile open_image(const void *path)
{
    if (path == nullptr)
        return UniqueFile();
    return UniqueFile(std::fopen(static_cast<const char *>(path), "rb"));
}

/* Reads exactly n bytes; false when the file is shorter. */
inline bool read_exact(FILE *f, unsigned char *buf, size_t n)
{
    return std::fread(buf, 1, n, f) == n;
}

} // namespace rom
} // namespace zokfw

#endif
