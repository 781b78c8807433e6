/* The JSON documents of --json, built with nlohmann-json. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_JSON_H
#define ZOKFW_TOOLS_ZOKFWCTL_JSON_H

#include "ctl.h"

#include <zokfw.h>

#include <nlohmann/json.hpp>

namespace zokfwctl {

/* Members keep the order they are set in: the documents read as the manual
 * lists them. */
using Json = nlohmann::ordered_json;

/* A string member that is null when the library gave no string. */
Json str_or_null(const char *s);

/* The members every document starts with: command, ok, exit_status, and an
 * error object (null on success). */
Json document(const Context &ctx, int exitStatus);
Json error_object(int exitStatus, const std::string &message, const Json &code);

/* Prints the document as one line. Bytes that are not UTF-8 (a name from a
 * provider, a path from the command line) are replaced by U+FFFD, so the
 * output is always valid JSON. */
void emit(const Context &ctx, const Json &doc);

Json component_json(const ZokFWUpComponent *c);

} // namespace zokfwctl

#endif
