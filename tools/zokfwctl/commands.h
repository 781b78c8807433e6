/* The commands, one source file each. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_COMMANDS_H
#define ZOKFW_TOOLS_ZOKFWCTL_COMMANDS_H

#include "ctl.h"

#include <string>
#include <vector>

namespace zokfwctl {

int cmd_list(Context &ctx, const std::vector<std::string> &args);
int cmd_check(Context &ctx, const std::vector<std::string> &args);

struct Credentials;
/* check --preflight (preflight.cpp): the report on a package URL already
 * checked, with the update flags it is judged for. */
int cmd_preflight(Context &ctx, const std::string &url, const Credentials &cred, bool force,
                  bool overridePower);
int cmd_update(Context &ctx, const std::vector<std::string> &args);
int cmd_status(Context &ctx, const std::vector<std::string> &args);
int cmd_history(Context &ctx, const std::vector<std::string> &args);
int cmd_keys(Context &ctx, const std::vector<std::string> &args);

} // namespace zokfwctl

#endif
