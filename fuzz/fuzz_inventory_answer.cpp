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

int answer_with_input(ProviderRequest *req, ProviderAnswer **answer)
{
    if (req->op != PROVIDER_OP_INVENTORY)
        return 0;
    void *block = std::malloc(gSize ? gSize : 1);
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
    if (getZokFWUpComponentByComponentID("41752", &count, &comps) == 0)
        zokfw::free_records(comps, count);
    ZokFWUpComponent *one = nullptr;
    if (getZokFWUpComponentByIndex(1, &one) == 0)
        std::free(one);
    libs = nullptr;
    return 0;
}
