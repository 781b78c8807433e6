// Whether a package record applies to an inventory component: the one rule
// that the two update runs and the front ends share.
#include "zokfw/update.h"

#include <cstring>

namespace {

bool same_text(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace

extern "C" int zokfw_record_applies(const PackageComponent *head, const PackageComponent *rec,
                                    const ZokFWUpComponent *comp)
{
    if (rec == nullptr || comp == nullptr)
        return 0;
    if (head != nullptr && head->type == COMP_TYPE_CHASSIS) {
        // A chassis package carries no componentIDs: it describes the
        // chassis infrastructure only, its entries by component name. Its
        // files must never reach another kind of component.
        if (comp->type != COMP_TYPE_CHASSIS)
            return 0;
        if (rec == head)
            return 1;
        return same_text(ZOKFW_REC_STR(rec, name), ZOKFW_REC_STR(comp, name)) ? 1 : 0;
    }
    const char *recId = ZOKFW_REC_STR(rec, comp);
    if (recId == nullptr)
        return 1;
    return same_text(recId, ZOKFW_REC_STR(comp, comp)) ? 1 : 0;
}
