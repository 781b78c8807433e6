// The command line: options of every command, the update's own options.
#include "args.h"

#include <zokfw.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace zokfwctl {

// Arguments are read once, left to right: options go into p.options in command-line order with
// repeats kept, and everything else goes into p.positional. The first error stops the walk and is
// returned with whatever was gathered so far, so callers must check p.error first.
Parsed parse_options(const std::vector<std::string> &args, const std::set<std::string> &flags,
                     const std::set<std::string> &valued)
{
    Parsed p;
    bool onlyPositional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone "-" is shorter than two characters and so counts as positional, as does every
        // argument after "--".
        if (onlyPositional || a.size() < 2 || a[0] != '-') {
            p.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = a;
        std::string value;
        bool hasValue = false;
        size_t eq = a.find('=');
        // Only the long form splits at '=', and only at the first one: "--user=a=b" gives name
        // "--user" and value "a=b", while "-u=x" is looked up whole.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        if (flags.count(name)) {
            if (hasValue) {
                p.error = "option " + name + " takes no value";
                return p;
            }
            p.options.emplace_back(name, "");
        } else if (valued.count(name)) {
            if (!hasValue) {
                // The next argument is taken as the value even if it starts with '-': "--user
                // --all" sets the user to "--all".
                if (i + 1 >= args.size()) {
                    p.error = "option " + name + " needs a value";
                    return p;
                }
                value = args[++i];
            }
            p.options.emplace_back(name, value);
        } else {
            p.error = "unknown option " + name;
            return p;
        }
    }
    return p;
}

// Parts are appended to out, which is not cleared; on false, the parts before the bad one stay
// appended.
bool parse_index_list(const std::string &text, std::vector<uint32_t> &out)
{
    size_t start = 0;
    // Testing start <= size lets a trailing comma yield a final empty part. For "0,", start
    // reaches 2, the part is empty and the list is rejected, as are "" and "0,,2".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
        if (part.empty() || part.size() > 10 ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long long v = std::strtoull(part.c_str(), nullptr, 10);
        // Ten digits can exceed 32 bits, so the value is bounded here; the largest accepted index
        // is 4294967294.
        if (v >= 0xffffffffull)
            return false;
        out.push_back(static_cast<uint32_t>(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

std::string normalise_url(const std::string &arg)
{
    if (arg.find("://") != std::string::npos)
        return arg;
    // A bare path: the library reads relative file:// paths against the
    // working directory, which a background update shares, but an absolute
    // path is what the operator meant and survives a change of directory.
    if (!arg.empty() && arg[0] == '/')
        return "file://" + arg;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        return "file://" + arg;
    return std::string("file://") + cwd + "/" + arg;
}

// Options are applied in order, so a later --mode overrides an earlier one and repeated --index
// lists accumulate. Names this function does not handle, such as --user, are skipped.
std::string update_options(const Parsed &p, UpdateOptions &o)
{
    o.mode = BACKGROUND_THREAD;
    for (const auto &opt : p.options) {
        const std::string &name = opt.first;
        if (name == "--all") {
            o.all = true;
        } else if (name == "--force") {
            o.flags |= UPD_FLAG_FORCE;
        } else if (name == "--override-power") {
            o.flags |= UPD_FLAG_OVERRIDE_POWER;
        } else if (name == "--factory-mode") {
            o.flags |= UPD_FLAG_FACTORY_MODE;
        } else if (name == "--index") {
            if (!parse_index_list(opt.second, o.indexes))
                return "--index takes inventory indexes (0, 1, ... or 0,2), not '" + opt.second + "'";
        } else if (name == "--mode") {
            o.modeName = opt.second;
            if (opt.second == "inline")
                o.mode = BACKGROUND_INLINE;
            else if (opt.second == "thread")
                o.mode = BACKGROUND_THREAD;
            else if (opt.second == "fork")
                o.mode = BACKGROUND_FORK;
            else
                return "--mode is inline, thread or fork, not '" + opt.second + "'";
        }
    }
    if (p.positional.size() != 1)
        return "update needs exactly one package URL";
    // Both true means --all came with --index, and both false means neither came; exactly one must
    // be given.
    if (o.all == !o.indexes.empty())
        return "update needs either --index N... or --all";
    // The library takes the indexes in the caller's order; a repeated index
    // would only be updated twice.
    std::vector<uint32_t> unique;
    // Keeps the first occurrence of each index in its position: "2,0,2" becomes 2,0.
    for (uint32_t i : o.indexes)
        if (std::find(unique.begin(), unique.end(), i) == unique.end())
            unique.push_back(i);
    o.indexes.swap(unique);
    // The URL is stored as typed; normalise_url is not applied here.
    o.rawUrl = p.positional[0];
    return std::string();
}

} // namespace zokfwctl
