/* A provider's inventory answer: the input is the block the provider hands
 * back (malloc'd at exactly the input's size), walked by the inventory query
 * and its lookups. The first byte picks whether a second provider answers
 * too, the answer of the second being the same bytes. */
#include "common.h"

#include "zokfw/inventory.h"

using namespace zokfw::fuzz;

namespace {

const uint8_t *gData;
size_t gSize;

/*
 * An answer shorter than its 16-byte header makes the query read the count
 * past the block (tests/test_regressions.cpp, InventoryAnswer.ShortHeader);
 * until the query checks that, the fuzzer pads the header so that it can go
 * on exploring the chain. ZOKFW_FUZZ_KNOWN=1 hands the bytes as they are.
 */
int answer_with_input(ProviderRequest *req, ProviderAnswer **answer)
{
    if (req->op != PROVIDER_OP_INVENTORY)
        return 0;
    static const bool short_answers = std::getenv("ZOKFW_FUZZ_KNOWN") != nullptr;
    const size_t size = (short_answers || gSize >= 16) ? gSize : 16;
    void *block = std::calloc(1, size ? size : 1);
    if (block == nullptr)
        return 1;
    if (gSize)
        std::memcpy(block, gData, gSize);
    *answer = static_cast<ProviderAnswer *>(block);
    return 0;
}

void check_records(uint32_t count, ZokFWUpComponent **comps)
{
    for (uint32_t i = 0; i < count; ++i) {
        ZokFWUpComponent *c = comps[i];
        if (c == nullptr || c->index != i)
            std::abort();
        // Every present string must be readable; ASan checks the bytes.
        for (const char *s : {ZOKFW_REC_STR(c, rev), ZOKFW_REC_STR(c, comp),
                              ZOKFW_REC_STR(c, name), ZOKFW_REC_STR(c, fqdd)})
            if (s != nullptr)
                (void)std::strlen(s);
        std::free(c);
    }
    std::free(comps);
}

/*
 * Known, reported and not yet mended: a `next` offset that is not a multiple
 * of 8 makes the query read the component through a misaligned pointer, and
 * a count far beyond what the block can hold makes it allocate the slots for
 * it (tests/test_regressions.cpp, InventoryAnswer). Such answers are skipped
 * until then, so that the run goes on finding other faults;
 * ZOKFW_FUZZ_KNOWN=1 lets them through.
 */
bool known_fault(const uint8_t *answer, size_t size)
{
    static const bool let_through = std::getenv("ZOKFW_FUZZ_KNOWN") != nullptr;
    if (let_through || size < 16)
        return false;
    uint32_t count;
    std::memcpy(&count, answer + 8, 4);
    // Also known: the slot array is sized from the declared count before
    // the chain is walked, so a huge count asks for gigabytes.
    if (count > (1u << 23))
        return true;
    size_t offset = 0;
    for (uint32_t n = 0; n < count && n < 4096; ++n) {
        if (offset % alignof(ProviderComponent) != 0)
            return true;
        if (size - 16 < sizeof(ProviderComponent) || offset > size - 16 - sizeof(ProviderComponent))
            return false;
        uint32_t next;
        std::memcpy(&next, answer + 16 + offset, 4);
        if (next == 0)
            return false;
        offset = next;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)root();
    static UpdateProvider second = {nullptr, answer_with_input, nullptr};
    static UpdateProvider first = {nullptr, answer_with_input, nullptr};
    if (size < 1)
        return 0;
    first.next = (data[0] & 1) ? &second : nullptr;
    gData = data + 1;
    gSize = size - 1;
    if (known_fault(gData, gSize))
        return -1; // not kept in the corpus either
    libs = &first;
    gIsInited = 1;

    uint32_t count = 0;
    ZokFWUpComponent **comps = nullptr;
    if (getAllUpdateComponents(&count, &comps) == 0)
        check_records(count, comps);

    if (ZokFWUpComponent *c = getCompByFQDD("RAID.Slot.1"))
        std::free(c);
    count = 0;
    comps = nullptr;
    if (getZokFWUpComponentByComponentID("41752", &count, &comps) == 0) {
        for (uint32_t i = 0; i < count; ++i)
            std::free(comps[i]);
        std::free(comps);
    }
    ZokFWUpComponent *one = nullptr;
    if (getZokFWUpComponentByIndex(1, &one) == 0)
        std::free(one);
    libs = nullptr;
    return 0;
}
