/* Building self-contained component records. */
#ifndef ZOKFW_CORE_RECORD_H
#define ZOKFW_CORE_RECORD_H

#include "zokfw/records.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace zokfw {

/* The four strings of a record, in their packing order; null = absent. */
struct RecordStrings {
    const char *rev = nullptr;
    const char *comp = nullptr;
    const char *name = nullptr;
    const char *fqdd = nullptr;
};

/* Size of a record holding these strings. */
inline size_t record_size(const RecordStrings &s)
{
    size_t size = ZOKFW_RECORD_HEADER_SIZE;
    for (const char *p : {s.rev, s.comp, s.name, s.fqdd})
        if (p != nullptr)
            size += std::strlen(p) + 1;
    return size;
}

/* A zero-filled record with the strings packed from offset 48 and their
 * offsets set; the caller writes the other header fields. Null when out of
 * memory. Release with free(). */
inline ZokFWUpComponent *new_record(const RecordStrings &s)
{
    auto *rec = static_cast<ZokFWUpComponent *>(std::calloc(1, record_size(s)));
    if (rec == nullptr)
        return nullptr;
    char *base = reinterpret_cast<char *>(rec);
    uint32_t pos = ZOKFW_RECORD_HEADER_SIZE;
    auto place = [&](const char *text, uint32_t &field) {
        if (text == nullptr)
            return;
        size_t len = std::strlen(text);
        field = pos;
        std::memcpy(base + pos, text, len + 1);
        pos += static_cast<uint32_t>(len + 1);
    };
    place(s.rev, rec->rev);
    place(s.comp, rec->comp);
    place(s.name, rec->name);
    place(s.fqdd, rec->fqdd);
    return rec;
}

/* Releases `count` records (null slots allowed) and the array. */
template <typename T> inline void free_records(T **array, uint32_t count)
{
    if (array == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        std::free(array[i]);
    std::free(array);
}

} // namespace zokfw

#endif
