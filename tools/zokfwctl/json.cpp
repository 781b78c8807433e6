// The JSON documents of --json.
#include "json.h"

#include "text.h"

namespace zokfwctl {

// A null pointer becomes JSON null; any other pointer becomes a JSON string.
Json str_or_null(const char *s)
{
    return s != nullptr ? Json(s) : Json(nullptr);
}

// `code` is stored as given, so a caller with no library code passes null.
Json error_object(int exitStatus, const std::string &message, const Json &code)
{
    Json e;
    e["class"] = exit_class(exitStatus);
    e["message"] = message;
    e["code"] = code;
    return e;
}

// ordered_json keeps these members first. A caller that later sets "error" replaces the null in
// place, keeping its position.
Json document(const Context &ctx, int exitStatus)
{
    Json j;
    j["command"] = ctx.command;
    j["ok"] = exitStatus == kExitOk;
    j["exit_status"] = exitStatus;
    j["error"] = nullptr;
    return j;
}

void emit(const Context &ctx, const Json &doc)
{
    // An indent of -1 gives one compact line. The replace handler substitutes U+FFFD for invalid
    // UTF-8 instead of throwing.
    const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(ctx.out, "%s\n", text.c_str());
    // Flushed at once, so a script reading the pipe gets the whole document before the process
    // goes on or ends.
    std::fflush(ctx.out);
}

// Absent strings of the record come out as null rather than as empty text, and pciid is written as
// hex text.
Json component_json(const ZokFWUpComponent *c)
{
    Json j;
    j["index"] = c->index;
    j["fqdd"] = str_or_null(ZOKFW_REC_STR(c, fqdd));
    j["component_id"] = str_or_null(ZOKFW_REC_STR(c, comp));
    j["name"] = str_or_null(ZOKFW_REC_STR(c, name));
    j["version"] = str_or_null(ZOKFW_REC_STR(c, rev));
    j["type"] = c->type;
    j["type_name"] = type_name(c->type);
    j["flags"] = c->flags;
    j["flag_names"] = flag_names(c->flags);
    j["updateable"] = c->updateable != 0;
    j["provider"] = c->libIndex;
    j["oid"] = c->oid;
    j["pciid"] = hex(c->pciid);
    return j;
}

} // namespace zokfwctl
