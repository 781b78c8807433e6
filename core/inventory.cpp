/*
 * The component inventory. There is no cache: every query asks every
 * provider again and builds fresh records that the caller owns.
 */
#include "zokfw/inventory.h"
#include "zokfw/provider.h"

#include "core/record.h"
#include "core/unique.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using zokfw::free_records;

/*
 * A provider's answer is a single malloc'd block of unknown length. Its
 * usable size bounds every offset read from it, so that a broken or hostile
 * answer (an offset past the block, a string without its NUL) ends the
 * chain instead of the process.
 */
class AnswerView {
public:
    explicit AnswerView(ProviderAnswer *a) : base_(reinterpret_cast<const char *>(a))
    {
        size_t usable = ::malloc_usable_size(a);
        size_ = usable > 16 ? usable - 16 : 0; // bytes from the first component on
    }

    /* Copies the component at `offset` from the first into `out` (a provider
     * may place components at any offset, aligned or not); false when it
     * does not fit inside the block. */
    bool component(size_t offset, ProviderComponent &out, const void *&at) const
    {
        if (offset > size_ || size_ - offset < sizeof(ProviderComponent))
            return false;
        at = base_ + 16 + offset;
        std::memcpy(&out, at, sizeof out);
        return true;
    }

    /* The most components the block can hold: the bound for the slots,
     * whatever count the answer claims. */
    size_t capacity() const { return size_ / sizeof(ProviderComponent); }

    /* String at `rel` from the component at `compOffset`: null when absent;
     * sets `bad` when it does not lie, NUL-terminated, inside the block. */
    const char *string(size_t compOffset, uint32_t rel, bool &bad) const
    {
        if (rel == 0)
            return nullptr;
        size_t at = compOffset + rel;
        if (at < compOffset || at >= size_ ||
            std::memchr(base_ + 16 + at, '\0', size_ - at) == nullptr) {
            bad = true;
            return nullptr;
        }
        return base_ + 16 + at;
    }

private:
    const char *base_;
    size_t size_;
};

const char *or_empty(const char *s)
{
    return s ? s : "";
}

int send_inventory(UpdateProvider *p, ProviderAnswer **answer)
{
    ProviderRequest req;
    std::memset(&req, 0, sizeof req);
    req.size = PROVIDER_REQUEST_BASE_SIZE;
    req.op = PROVIDER_OP_INVENTORY;
    *answer = nullptr;
    return p->update(&req, answer);
}

} // namespace

extern "C" int getAllUpdateComponents(uint32_t *count, ZokFWUpComponent ***comps)
{
    if (libs == nullptr) {
        zokfw_log("No libraries loaded. Did we init?\n");
        return -1;
    }
    uint32_t total = 0;
    ZokFWUpComponent **array = nullptr;
    uint8_t position = 0;

    auto fail = [&](ProviderAnswer *answer) {
        free_records(array, total);
        std::free(answer);
        return -1;
    };

    for (UpdateProvider *p = libs; p != nullptr; p = p->next) {
        ProviderAnswer *answer = nullptr;
        int rc = send_inventory(p, &answer);
        // An answer too short to hold its count word, or one component,
        // counts as an empty one.
        if (rc != 0 || answer == nullptr || ::malloc_usable_size(answer) < 16 ||
            answer->count == 0 || AnswerView(answer).capacity() == 0) {
            zokfw_log("Library returend %d %p\n", rc, static_cast<void *>(answer));
            std::free(answer);
            continue;
        }

        const AnswerView view(answer);
        const uint32_t declared = answer->count;
        // Room for the components claimed, but never more than the block can
        // hold: a bogus count must not make the query fail for lack of memory.
        const uint64_t wanted =
            static_cast<uint64_t>(total) + std::min<uint64_t>(declared, view.capacity());
        if (wanted > UINT32_MAX / sizeof(ZokFWUpComponent *)) {
            zokfw_log("Unable to alloc memory int_count = %x\n", static_cast<uint32_t>(wanted));
            return fail(answer);
        }
        auto *grown = static_cast<ZokFWUpComponent **>(
            std::realloc(array, static_cast<size_t>(wanted) * sizeof(ZokFWUpComponent *)));
        if (grown == nullptr) {
            zokfw_log("Unable to alloc memory int_count = %x\n", static_cast<uint32_t>(wanted));
            return fail(answer);
        }
        array = grown;

        // Walk at most `declared` components: a chain longer than its count,
        // or one that loops, is cut there; a shorter one hands back only the
        // records it built, so the count always matches the array.
        size_t offset = 0;
        for (uint32_t n = 0; n < declared && total < wanted; ++n) {
            ProviderComponent header;
            const ProviderComponent *pc = &header;
            const void *at = nullptr;
            const bool fits = view.component(offset, header, at);
            bool bad = false;
            const char *rev = fits ? view.string(offset, pc->rev, bad) : nullptr;
            const char *comp = fits ? view.string(offset, pc->comp, bad) : nullptr;
            const char *name = fits ? view.string(offset, pc->name, bad) : nullptr;
            const char *fqdd = fits ? view.string(offset, pc->fqdd, bad) : nullptr;
            if (!fits || bad) {
                zokfw_log("%s: malformed answer %p, component %u of %u dropped\n",
                          "getAllUpdateComponents", static_cast<void *>(answer), n, declared);
                break;
            }

            zokfw_log("%p\n", at);
            zokfw_log("comp->updateable = %x\n", pc->updateable);
            zokfw_log("comp->pciid      = %llx\n", static_cast<unsigned long long>(pc->pciid));
            zokfw_log("comp->rev        = %s\n", or_empty(rev));

            ZokFWUpComponent *rec = zokfw::new_record({rev, comp, name, fqdd});
            if (rec == nullptr) {
                zokfw_log("Unable to alloc memory\n");
                return fail(answer);
            }
            rec->index = total;
            rec->updateable = pc->updateable;
            rec->type = pc->type;
            rec->libIndex = position;
            rec->oid = pc->oid;
            rec->pciid = pc->pciid;
            rec->flags = pc->flags;

            zokfw_log("zok_comp->index      = %d\n", rec->index);
            zokfw_log("zok_comp->updateable = %d\n", rec->updateable);
            zokfw_log("zok_comp->pciid      = %llx\n", static_cast<unsigned long long>(rec->pciid));
            zokfw_log("zok_comp->rev        = %s\n", or_empty(ZOKFW_REC_STR(rec, rev)));
            zokfw_log("zok_comp->comp       = %s\n", or_empty(ZOKFW_REC_STR(rec, comp)));
            zokfw_log("zok_comp->name       = %s\n", or_empty(ZOKFW_REC_STR(rec, name)));
            zokfw_log("zok_comp->fqdd       = %s\n", or_empty(ZOKFW_REC_STR(rec, fqdd)));

            array[total++] = rec;
            if (pc->next == 0)
                break;
            offset = pc->next;
        }
        std::free(answer);
        ++position;
    }

    if (total == 0) {
        std::free(array);
        array = nullptr;
    }
    *count = total;
    *comps = array;
    return 0;
}

extern "C" int getAllZokFWUpComponents(uint32_t *count, ZokFWUpComponent ***comps)
{
    if (count == nullptr || comps == nullptr)
        return -1;
    int rc = conditionalInit();
    if (rc != 0) {
        zokfw_log("Failed to initialize...\n");
        return rc;
    }
    rc = getAllUpdateComponents(count, comps);
    if (rc != 0)
        zokfw_log("Error returned from getAllUpdateComponents %d\n", rc);
    return rc;
}

namespace {

/* The first record whose FQDD equals the text; every other record and the
 * array are released. */
ZokFWUpComponent *take_by_fqdd(uint32_t count, ZokFWUpComponent **array, const char *fqdd)
{
    ZokFWUpComponent *found = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const char *f = ZOKFW_REC_STR(array[i], fqdd);
        if (found == nullptr && f != nullptr && std::strcmp(f, fqdd) == 0) {
            found = array[i];
            array[i] = nullptr;
        }
    }
    free_records(array, count);
    return found;
}

} // namespace

extern "C" ZokFWUpComponent *getCompByFQDD(const char *fqdd)
{
    uint32_t count = 0;
    ZokFWUpComponent **array = nullptr;
    if (fqdd == nullptr || getAllZokFWUpComponents(&count, &array) != 0)
        return nullptr;
    return take_by_fqdd(count, array, fqdd);
}

extern "C" int getZokFWUpComponentByFQDD(const char *fqdd, ZokFWUpComponent **comp)
{
    if (fqdd == nullptr || comp == nullptr)
        return -1;
    *comp = nullptr;
    uint32_t count = 0;
    ZokFWUpComponent **array = nullptr;
    int rc = getAllZokFWUpComponents(&count, &array);
    if (rc != 0)
        return rc;
    *comp = take_by_fqdd(count, array, fqdd);
    return *comp ? 0 : -1;
}

extern "C" int getZokFWUpComponentByComponentID(const char *componentID, uint32_t *count,
                                                ZokFWUpComponent ***comps)
{
    if (componentID == nullptr || count == nullptr || comps == nullptr)
        return -1;
    *count = 0;
    *comps = nullptr;
    uint32_t total = 0;
    ZokFWUpComponent **array = nullptr;
    int rc = getAllZokFWUpComponents(&total, &array);
    if (rc != 0)
        return rc;

    ZokFWUpComponent **out = nullptr;
    uint32_t matched = 0;
    for (uint32_t i = 0; i < total; ++i) {
        const char *c = ZOKFW_REC_STR(array[i], comp);
        if (std::strcmp(c ? c : "", componentID) != 0)
            continue;
        auto *grown = static_cast<ZokFWUpComponent **>(
            std::realloc(out, (static_cast<size_t>(matched) + 1) * sizeof *out));
        if (grown == nullptr) {
            free_records(out, matched);
            free_records(array, total);
            return -1;
        }
        out = grown;
        out[matched++] = array[i];
        array[i] = nullptr;
    }
    free_records(array, total);
    *count = matched;
    *comps = out;
    return 0;
}

extern "C" int getZokFWUpComponentByIndex(uint32_t index, ZokFWUpComponent **comp)
{
    if (comp == nullptr)
        return -1;
    uint32_t count = 0;
    ZokFWUpComponent **array = nullptr;
    int rc = getAllZokFWUpComponents(&count, &array);
    if (rc != 0)
        return rc;
    if (index >= count) {
        free_records(array, count);
        return -1;
    }
    *comp = array[index];
    array[index] = nullptr;
    free_records(array, count);
    return 0;
}
