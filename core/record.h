/*
 * Component records: the one builder that lays a record out, and the one
 * owner of a record array. Every format, the inventory and the update flows
 * build and release records through here, so the layout of the strings
 * (packed from offset 48 in the order rev, comp, name, fqdd) is written down
 * once.
 */
#ifndef ZOKFW_CORE_RECORD_H
#define ZOKFW_CORE_RECORD_H

#include "zokfw/records.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace zokfw {

/*
 * The four strings of a record, in their packing order; null = absent. A
 * string takes its length and a NUL, unless the format gives it a fixed area
 * (an area of N bytes holds at most N - 1 characters and is zero-padded):
 * the ROM formats reserve such areas at fixed places.
 */
struct RecordStrings {
    const char *rev = nullptr;
    const char *comp = nullptr;
    const char *name = nullptr;
    const char *fqdd = nullptr;
    uint32_t revArea = 0;
    uint32_t compArea = 0;
    uint32_t nameArea = 0;
    uint32_t fqddArea = 0;
};

/* Bytes one string takes in the record; 0 when absent. */
inline size_t record_field_size(const char *text, uint32_t area)
{
    if (text == nullptr)
        return 0;
    return area != 0 ? area : std::strlen(text) + 1;
}

/* Size of a record holding these strings. */
inline size_t record_size(const RecordStrings &s)
{
    return ZOKFW_RECORD_HEADER_SIZE + record_field_size(s.rev, s.revArea) +
           record_field_size(s.comp, s.compArea) + record_field_size(s.name, s.nameArea) +
           record_field_size(s.fqdd, s.fqddArea);
}

/* Size of a record already laid out at `rec`, from its header's offsets.
 * The header is copied out: records packed back to back are not aligned. */
inline size_t stored_record_size(const void *rec)
{
    ZokFWUpComponent h;
    std::memcpy(&h, rec, sizeof h);
    size_t size = sizeof h;
    for (uint32_t off : {h.rev, h.comp, h.name, h.fqdd})
        if (off != 0)
            size += std::strlen(static_cast<const char *>(rec) + off) + 1;
    return size;
}

/* Lays a record out at `at`, which holds record_size(s) bytes: `header`
 * (whose string offsets are ignored) followed by the strings, each offset
 * set. `at` needs no alignment. Returns the bytes written. */
inline size_t place_record(void *at, const ZokFWUpComponent &header, const RecordStrings &s)
{
    ZokFWUpComponent h = header;
    h.rev = h.comp = h.name = h.fqdd = 0;
    char *base = static_cast<char *>(at);
    uint32_t pos = ZOKFW_RECORD_HEADER_SIZE;
    auto place = [&](const char *text, uint32_t area, uint32_t &field) {
        if (text == nullptr)
            return;
        const size_t size = record_field_size(text, area);
        const size_t len = std::min(std::strlen(text), size - 1);
        field = pos;
        std::memcpy(base + pos, text, len);
        std::memset(base + pos + len, 0, size - len);
        pos += static_cast<uint32_t>(size);
    };
    place(s.rev, s.revArea, h.rev);
    place(s.comp, s.compArea, h.comp);
    place(s.name, s.nameArea, h.name);
    place(s.fqdd, s.fqddArea, h.fqdd);
    std::memcpy(base, &h, sizeof h);
    return pos;
}

/* A new record: `header` (string offsets ignored) and the strings. Null when
 * out of memory, or when the record would not fit the 32-bit offsets.
 * Release with free(). */
inline ZokFWUpComponent *new_record(const ZokFWUpComponent &header, const RecordStrings &s)
{
    const size_t size = record_size(s);
    if (size > UINT32_MAX)
        return nullptr;
    void *block = std::malloc(size);
    if (block == nullptr)
        return nullptr;
    place_record(block, header, s);
    return static_cast<ZokFWUpComponent *>(block);
}

/* A new record with a zero header and the strings; the caller writes the
 * other header fields. */
inline ZokFWUpComponent *new_record(const RecordStrings &s)
{
    return new_record(ZokFWUpComponent{}, s);
}

/* Releases `count` records (null slots allowed) and the array. */
inline void free_records(ZokFWUpComponent **array, uint32_t count)
{
    if (array == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        std::free(array[i]);
    std::free(array);
}

/*
 * Owns an array of records in the form the C interface hands out: a malloc'd
 * array of `count` malloc'd records. Pass out_count() and out_items() to a
 * function that fills such an array; release() hands both to a caller, who
 * frees them with free().
 */
class RecordArray {
public:
    RecordArray() = default;
    RecordArray(ZokFWUpComponent **items, uint32_t count) : items_(items), count_(count) {}
    ~RecordArray() { reset(); }
    RecordArray(RecordArray &&o) noexcept
        : items_(std::exchange(o.items_, nullptr)), count_(std::exchange(o.count_, 0)),
          capacity_(std::exchange(o.capacity_, 0))
    {
    }
    RecordArray &operator=(RecordArray &&o) noexcept
    {
        if (this != &o) {
            reset();
            items_ = std::exchange(o.items_, nullptr);
            count_ = std::exchange(o.count_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    RecordArray(const RecordArray &) = delete;
    RecordArray &operator=(const RecordArray &) = delete;

    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    ZokFWUpComponent *operator[](uint32_t i) const { return items_[i]; }
    ZokFWUpComponent **data() const { return items_; }
    ZokFWUpComponent *const *begin() const { return items_; }
    ZokFWUpComponent *const *end() const { return items_ + count_; }

    /* Releases what is held, then hands out the slots a C function fills. */
    uint32_t *out_count()
    {
        reset();
        return &count_;
    }
    ZokFWUpComponent ***out_items()
    {
        return &items_;
    }

    /* Takes `rec` into a new last slot; on failure (out of memory) `rec`
     * stays the caller's and false is returned. The array grows
     * geometrically: catalogs hold thousands of records. */
    bool push_back(ZokFWUpComponent *rec)
    {
        if (count_ >= capacity_) {
            // An array filled by a C function has no spare room recorded.
            const uint32_t grown = count_ < 8 ? 8 : count_ * 2;
            if (grown <= count_)
                return false;
            void *p = std::realloc(items_, static_cast<size_t>(grown) * sizeof *items_);
            if (p == nullptr)
                return false;
            items_ = static_cast<ZokFWUpComponent **>(p);
            capacity_ = grown;
        }
        items_[count_++] = rec;
        return true;
    }

    /* Hands the array and the count to a caller. */
    ZokFWUpComponent **release(uint32_t *count)
    {
        *count = std::exchange(count_, 0);
        capacity_ = 0;
        return std::exchange(items_, nullptr);
    }

    void reset()
    {
        free_records(std::exchange(items_, nullptr), std::exchange(count_, 0));
        capacity_ = 0;
    }

private:
    ZokFWUpComponent **items_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

} // namespace zokfw

#endif
