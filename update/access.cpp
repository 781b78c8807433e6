// Access of the update's shared objects: the configured group and the
// checks of objects found already made.
#include "update/access.h"

#include "zokfw/records.h"

#include "core/paths.h"
#include "core/unique.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zokfw {
namespace upd {

namespace {

// Compared with the whole trimmed line, so the section name is matched case-sensitively and
// exactly.
constexpr char kSection[] = "[update_access]";

std::string trimmed(const std::string &s)
{
    const char *ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    // A line of only whitespace trims to an empty string.
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The value of `group` in [update_access], empty when not configured.
std::string configured_group_text()
{
    // A missing or unreadable file yields no lines, which gives the empty result, meaning the
    // process's own group.
    std::ifstream in(zokfw::paths::resolve(zokfw::paths::kProviderConfig));
    std::string line;
    bool inSection = false;
    // A configuration is a few lines: a longer one is not read further.
    for (int n = 0; n < 4096 && std::getline(in, line); ++n) {
        const std::string t = trimmed(line);
        // Any bracketed line switches the section, and only lines inside [update_access] count.
        // The first `group` key found wins.
        if (!t.empty() && t[0] == '[') {
            inSection = t == kSection;
            continue;
        }
        if (!inSection)
            continue;
        const size_t eq = t.find('=');
        if (eq != std::string::npos && trimmed(t.substr(0, eq)) == "group")
            return trimmed(t.substr(eq + 1));
    }
    return std::string();
}

bool parse_gid(const std::string &text, gid_t *out)
{
    // Digits only, at most ten. A value too large for unsigned long saturates to ULONG_MAX and
    // fails the range check below.
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // (gid_t)-1 is rejected because chown-style calls treat it as "leave the group unchanged".
    if (v >= static_cast<unsigned long>(static_cast<gid_t>(-1)))
        return false;
    *out = static_cast<gid_t>(v);
    return true;
}

bool lookup_group(const std::string &name, gid_t *out)
{
    long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    // The buffer doubles on each ERANGE, for up to six attempts, so from 4096 bytes it reaches at
    // most 131072. After six ERANGE results the lookup fails.
    for (int tries = 0; tries < 6; ++tries) {
        struct group gr;
        struct group *found = nullptr;
        int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return false;
        *out = found->gr_gid;
        return true;
    }
    return false;
}

} // namespace

gid_t access_group()
{
    const gid_t own = ::getegid();
    const std::string text = configured_group_text();
    if (text.empty())
        return own;
    gid_t gid = own;
    // Numeric text is tried first, so a group whose name is all digits is taken as a gid.
    if (parse_gid(text, &gid) || lookup_group(text, &gid))
        return gid;
    std::string shown;
    // Control bytes and DEL become '?', so the configured text cannot disturb the log.
    for (char c : text)
        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    zokfw_log("%s: Unknown group %s in [update_access]; using group %u\n", "access_group",
              shown.c_str(), static_cast<unsigned>(own));
    return own;
}

bool object_trusted(uid_t owner, gid_t group, mode_t mode, gid_t accessGroup)
{
    // Any permission bit for others rules the object out, whoever owns it.
    if ((mode & 0007) != 0)
        return false;
    // Otherwise the object is accepted if it is owned by the effective user or by root, or if its
    // group is the access group.
    return owner == ::geteuid() || owner == 0 || group == accessGroup;
}

bool settle_file_access(int fd, const char *what)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        zokfw_log("%s: The %s is not a regular file; not used\n", "settle_file_access", what);
        return false;
    }
    const gid_t group = access_group();
    // Masking to 07777 keeps the permission, setuid, setgid and sticky bits, so the file type does
    // not spoil the comparison with kSharedObjectMode.
    const mode_t mode = st.st_mode & 07777;
    if (st.st_uid == ::geteuid()) {
        // Ours: made just now, or left by an older version with wider access.
        if (st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0)
            zokfw_log("%s: Cannot give the %s group %u (errno = %d)\n", "settle_file_access", what,
                      static_cast<unsigned>(group), errno);
        if (mode != kSharedObjectMode && ::fchmod(fd, kSharedObjectMode) != 0) {
            zokfw_log("%s: Cannot set the mode of the %s (errno = %d)\n", "settle_file_access",
                      what, errno);
            return false;
        }
        return true;
    }
    // An object owned by someone else is checked but never changed.
    if (!object_trusted(st.st_uid, st.st_gid, mode, group)) {
        zokfw_log("%s: The %s belongs to user %u with mode %o; not used\n", "settle_file_access",
                  what, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(mode));
        return false;
    }
    return true;
}

} // namespace upd
} // namespace zokfw
