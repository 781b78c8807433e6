// zokfwctl list: the updateable components.
#include "commands.h"

#include "args.h"
#include "json.h"
#include "library.h"
#include "text.h"

namespace zokfwctl {

// parse_options gets no known options, so it only separates its errors and positional words; any
// positional word is refused.
int cmd_list(Context &ctx, const std::vector<std::string> &args)
{
    Parsed p = parse_options(args, {}, {});
    if (!p.error.empty())
        return usage_error(ctx, p.error);
    if (!p.positional.empty())
        return usage_error(ctx, "list takes no arguments");
    Inventory inv = read_inventory();
    if (inv.rc != 0)
        return inventory_failure(ctx, inv.rc);
    if (ctx.json) {
        Json j = document(ctx, kExitOk);
        // Set to an array first, so an empty inventory gives "components": [] rather than null.
        j["components"] = Json::array();
        for (const Component &c : inv.items)
            j["components"].push_back(component_json(c.get()));
        emit(ctx, j);
        return kExitOk;
    }
    if (inv.items.empty()) {
        std::fprintf(ctx.out, "No updateable components.\n");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Component &c : inv.items) {
        const ZokFWUpComponent *r = c.get();
        // Offset 0 shows "-". A non-zero offset shows the text at it, even when that text is
        // empty.
        auto orDash = [&](uint32_t off) { return off ? rec_str(r, off) : std::string("-"); };
        rows.push_back({std::to_string(r->index), orDash(r->fqdd), orDash(r->comp), orDash(r->name),
                        orDash(r->rev), type_name(r->type), flags_text(r->flags)});
    }
    print_table(ctx.out, {"INDEX", "FQDD", "COMPONENT", "NAME", "VERSION", "TYPE", "FLAGS"}, rows);
    return kExitOk;
}

} // namespace zokfwctl
