/* The command line: options of every command, the update's own options. */
#ifndef ZOKFW_TOOLS_ZOKFWCTL_ARGS_H
#define ZOKFW_TOOLS_ZOKFWCTL_ARGS_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zokfwctl {

/* Command options: "--opt=value" and "--opt value" forms, flags, and the
 * positional arguments. */
struct Parsed {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;
    std::string error;
};
Parsed parse_options(const std::vector<std::string> &args, const std::set<std::string> &flags,
                     const std::set<std::string> &valued);

/* "0", "0,2": inventory indexes. False on anything else. */
bool parse_index_list(const std::string &text, std::vector<uint32_t> &out);

/* Accepts a local path as a shortcut for a file:// URL. */
std::string normalise_url(const std::string &arg);

/* What `zokfwctl update` was asked to do. */
struct UpdateOptions {
    bool all = false;
    uint32_t flags = 0; // UPD_FLAG_*
    uint32_t mode = 0;  // BACKGROUND_*
    std::string modeName = "thread";
    std::vector<uint32_t> indexes; // without repeats, in the operator's order
    std::string rawUrl;
};
/* Empty on success, else the usage error. */
std::string update_options(const Parsed &p, UpdateOptions &o);

} // namespace zokfwctl

#endif
