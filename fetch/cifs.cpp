/*
 * Fetch from a Windows (SMB/CIFS) file share: mount the share at the fixed
 * mount point, copy one file into /fwupd, unmount again. The mount is done
 * with the system call directly, so the library keeps the mount table up to
 * date itself for its own mounts.
 */
#include "fetch/fetch_internal.h"
#include "zokfw/fetch.h"
#include "zokfw/mount_hooks.h"
#include "zokfw/records.h"

#include "core/paths.h"
#include "core/unique.h"
#include "fetch/log_text.h"
#include "platform/chassis_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mntent.h>
#include <netdb.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

zokfw_mount_fn g_mount_hook = nullptr;
zokfw_umount_fn g_umount_hook = nullptr;

int do_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
             const void *data)
{
    if (g_mount_hook != nullptr)
        return g_mount_hook(source, target, fstype, flags, data);
    return ::mount(source, target, fstype, flags, data);
}

int do_umount(const char *target)
{
    if (g_umount_hook != nullptr)
        return g_umount_hook(target);
    return ::umount(target);
}

constexpr size_t kUrlPartSize = 512;   // share_name, share_file, source path
constexpr size_t kShareNameUsed = 256; // characters of share_name for UNC and host
constexpr size_t kNameLimit = 127;     // domain and user part
constexpr size_t kIpTextLimit = 15;

constexpr char kDialect[3][10] = {",vers=1.0", ",vers=2.0", ",vers=3.0"};
constexpr const char *kSecurity[3] = {",sec=ntlmssp", ",sec=ntlmsspi", ",sec=ntlmsspi"};

/*
 * SMB 1 is deprecated and open to well-known attacks, and servers switch it
 * off by default. SMB 3.0 is what every server of the last decade speaks,
 * protects the dialect negotiation against downgrade and allows encryption;
 * a site with an older server sets "REPOSITORY_smb_version" to 2.
 */
constexpr int kDefaultSmbVersion = 3;

/* Text that the kernel would read as the end of an option or as the start of
 * another one, or that would break a line of the mount table. */
bool has_option_separator(const std::string &s)
{
    for (unsigned char c : s)
        if (c == ',' || c < 0x20 || c == 0x7f)
            return true;
    return false;
}

/* The kernel's CIFS option parser reads a doubled comma as a comma of the
 * value. */
std::string escape_commas(const char *s)
{
    std::string out;
    for (; *s != '\0'; ++s) {
        out += *s;
        if (*s == ',')
            out += ',';
    }
    return out;
}

/* A string holding a secret, wiped when it goes. */
struct SecretString {
    std::string text;
    ~SecretString()
    {
        if (!text.empty())
            ::explicit_bzero(&text[0], text.size());
    }
};

/* The last IPv4 address of the host, in dotted form. */
bool resolve_host(const std::string &host, std::string &ip)
{
    std::vector<char> work(2048);
    struct hostent entry;
    struct hostent *answer = nullptr;
    int herr = 0;
    int rc;
    while ((rc = ::gethostbyname_r(host.c_str(), &entry, work.data(), work.size(), &answer,
                                   &herr)) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    if (rc != 0 || answer == nullptr)
        return false;
    bool any = false;
    for (char **addr = answer->h_addr_list; addr != nullptr && *addr != nullptr; ++addr) {
        char text[16];
        if (::inet_ntop(answer->h_addrtype, *addr, text, sizeof text) != nullptr) {
            ip = text;
            any = true;
        }
    }
    return any;
}

int configured_smb_version()
{
    static const char *const self = "cifs_mount_share";
    char value[2] = {0, 0};
    if (cfgGetByName(-1, nullptr, 0, 1026, "REPOSITORY_smb_version", value, sizeof value) != 0) {
        zokfw_log("%s: Not able to retrieve smb version : trying with default smb version %d\n",
                  self, kDefaultSmbVersion);
        return kDefaultSmbVersion;
    }
    value[1] = '\0';
    if (value[0] >= '1' && value[0] <= '3')
        return value[0] - '0';
    const unsigned char shown = static_cast<unsigned char>(value[0]);
    zokfw_log("%s: Unsupported smb version %c : trying with default smb version %d\n", self,
              shown >= 0x20 && shown < 0x7f ? value[0] : '?', kDefaultSmbVersion);
    return kDefaultSmbVersion;
}

/*
 * The mount table is ours to write only as a file of its own. As a symbolic
 * link (on current systems to the kernel's table in /proc) it is never
 * written through: the kernel lists its mounts by itself, and anything else
 * the link might point at is not the library's business.
 */
void report_linked_table(const std::string &table)
{
    char target[PATH_MAX];
    if (::realpath(table.c_str(), target) != nullptr && std::strncmp(target, "/proc/", 6) == 0)
        return;
    zokfw_log("could not update mount table\n");
}

/* The table opened with `flags` (never through a link); -1, reported, when
 * it does not open. */
int open_mount_table(const std::string &table, int flags, mode_t mode = 0)
{
    const int fd = ::open(table.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == ELOOP)
            report_linked_table(table);
        else
            zokfw_log("could not update mount table\n");
    }
    return fd;
}

/* 0 when the entry was added or the table is not ours to write, 1 when
 * adding it failed. */
int add_mount_entry(const char *share_name, const std::string &mount_point)
{
    const std::string table = zokfw::paths::resolve(zokfw::paths::kMountTable);
    const int fd = open_mount_table(table, O_RDWR | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return 0;
    FILE *file = ::fdopen(fd, "a+");
    if (file == nullptr) {
        ::close(fd);
        zokfw_log("could not update mount table\n");
        return 0;
    }
    struct mntent entry;
    entry.mnt_fsname = const_cast<char *>(share_name);
    entry.mnt_dir = const_cast<char *>(mount_point.c_str());
    entry.mnt_type = const_cast<char *>("cifs");
    entry.mnt_opts = const_cast<char *>("rw");
    entry.mnt_freq = 0;
    entry.mnt_passno = 0;
    int result = ::addmntent(file, &entry) == 0 ? 0 : 1;
    if (std::fflush(file) != 0)
        result = 1;
    ::endmntent(file);
    return result;
}

struct MountEntry {
    std::string fsname, dir, type, opts;
    int freq, passno;
};

/* Writes the entries to a new file beside the table and puts it in the
 * table's place: a failure half-way never leaves a truncated table. */
bool replace_table(const std::string &table, const struct stat &st,
                   const std::vector<MountEntry> &entries)
{
    std::string tmp = table + ".XXXXXX";
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fchmod(fd, st.st_mode & 07777);
    FILE *file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    bool ok = true;
    for (const MountEntry &e : entries) {
        struct mntent m;
        m.mnt_fsname = const_cast<char *>(e.fsname.c_str());
        m.mnt_dir = const_cast<char *>(e.dir.c_str());
        m.mnt_type = const_cast<char *>(e.type.c_str());
        m.mnt_opts = const_cast<char *>(e.opts.c_str());
        m.mnt_freq = e.freq;
        m.mnt_passno = e.passno;
        if (::addmntent(file, &m) != 0)
            ok = false;
    }
    if (std::fflush(file) != 0 || ::fsync(fd) != 0)
        ok = false;
    if (std::fclose(file) != 0)
        ok = false;
    if (ok && ::rename(tmp.c_str(), table.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());
    return false;
}

/* share_name and share_file of a "cifs://" URL: split at the fourth '/'
 * after the scheme. */
bool split_cifs_url(const char *url, std::string &share_name, std::string &share_file)
{
    const char *text = url + std::strlen("cifs://");
    int slashes = 0;
    const char *p = text;
    for (; *p != '\0'; ++p)
        if (*p == '/' && ++slashes == 4)
            break;
    if (*p == '\0')
        return false;
    share_name.assign(text, p);
    share_file.assign(p);
    return true;
}

/* The file must lie inside the share: a ".." component would lead out of the
 * mount point into the controller's own file system. */
bool stays_inside(const std::string &path)
{
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        if (path.compare(pos, next - pos, "..") == 0)
            return false;
        pos = next + 1;
    }
    return true;
}

} // namespace

extern "C" {

void zokfw_set_mount_hooks(zokfw_mount_fn mount_fn, zokfw_umount_fn umount_fn)
{
    g_mount_hook = mount_fn;
    g_umount_hook = umount_fn;
}

char *appendCifsSmbNtlm(const char *base, char *dest, int version, int security)
{
    if (dest == nullptr)
        return nullptr;
    if (version < 1 || version > 3)
        version = kDefaultSmbVersion;
    SecretString options;
    options.text = base != nullptr ? base : "";
    options.text += kDialect[version - 1];
    if (security > 0)
        options.text += kSecurity[version - 1];
    std::snprintf(dest, ZOKFW_CIFS_OPTIONS_SIZE, "%s", options.text.c_str());
    return dest;
}

int cifs_mount_share(const char *share_name, const char *user, const char *password,
                     char **mount_point)
{
    static const char *const self = "cifs_mount_share";
    if (share_name == nullptr || mount_point == nullptr)
        return -1;
    if (user == nullptr || password == nullptr) {
        zokfw_log("%s: A user name and a password are required\n", self);
        return -1;
    }

    std::string name(share_name);
    if (name.size() > 255) {
        zokfw_log("%s: URL too long!\n", self);
        name.resize(kShareNameUsed);
    }
    if (has_option_separator(share_name)) {
        zokfw_log("%s: Refusing share name with an option separator\n", self);
        return -1;
    }

    const std::string mp = zokfw::paths::resolve(zokfw::paths::kMountPoint);
    ::mkdir(mp.c_str(), 0777);

    std::string unc;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '/')
            unc += name[i];
        else if (i + 1 < name.size())
            unc += '\\';
    }
    std::string host;
    {
        const size_t second = name.find('/', name.find('/') + 1);
        if (second != std::string::npos) {
            const size_t third = name.find('/', second + 1);
            host = name.substr(second + 1,
                               third == std::string::npos ? std::string::npos : third - second - 1);
        }
    }
    std::string ip;
    if (!resolve_host(host, ip)) {
        zokfw_log("No hostent!\n");
        ip = host.substr(0, kIpTextLimit);
    }

    std::string domain;
    std::string account(user);
    const size_t backslash = account.find('\\');
    const bool has_domain = backslash != std::string::npos;
    if (has_domain) {
        domain = account.substr(0, backslash);
        account.erase(0, backslash + 1);
        if (domain.size() > kNameLimit) {
            zokfw_log("Workgroup buffer overflow!\n");
            return -1;
        }
    }
    if (account.size() > kNameLimit) {
        zokfw_log("%s: User name too long!\n", self);
        return -1;
    }
    if (has_option_separator(account) || has_option_separator(domain)) {
        zokfw_log("%s: Refusing user name with an option separator\n", self);
        return -1;
    }

    SecretString base;
    base.text = "ip=" + ip + ",unc=" + unc + ",user=" + account;
    if (has_domain)
        base.text += ",domain=" + domain;
    base.text += ",pass=" + escape_commas(password);
    // A cut option text would mount with a wrong password or without the
    // chosen dialect; refuse instead.
    if (base.text.size() + std::strlen(kDialect[0]) + std::strlen(kSecurity[1]) >=
        ZOKFW_CIFS_OPTIONS_SIZE) {
        zokfw_log("%s: Mount options too long!\n", self);
        return -1;
    }

    const int version = configured_smb_version();
    char options[ZOKFW_CIFS_OPTIONS_SIZE];
    appendCifsSmbNtlm(base.text.c_str(), options, version, 1);
    int rc = do_mount(share_name, mp.c_str(), "cifs", 0, options);
    if (rc != 0) {
        appendCifsSmbNtlm(base.text.c_str(), options, version, 0);
        rc = do_mount(share_name, mp.c_str(), "cifs", 0, options);
        const int err = errno;
        if (rc != 0) {
            ::explicit_bzero(options, sizeof options);
            zokfw_log("errno=%d\n", err);
            return rc;
        }
    }
    ::explicit_bzero(options, sizeof options);

    const int result = add_mount_entry(share_name, mp);
    *mount_point = ::strdup(mp.c_str());
    if (*mount_point == nullptr) {
        umount_share(mp.c_str());
        return -1;
    }
    return result;
}

int umount_share(const char *mount_point)
{
    if (mount_point == nullptr)
        return -1;
    const int rc = do_umount(mount_point);
    if (rc != 0)
        return rc;

    const std::string table = zokfw::paths::resolve(zokfw::paths::kMountTable);
    const int fd = open_mount_table(table, O_RDONLY);
    if (fd < 0)
        return 0;
    struct stat st;
    FILE *file = ::fstat(fd, &st) == 0 ? ::fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        ::close(fd);
        zokfw_log("could not update mount table\n");
        return 0;
    }
    std::vector<MountEntry> kept;
    bool dropped = false;
    struct mntent entry;
    char line[4096];
    while (::getmntent_r(file, &entry, line, sizeof line) != nullptr) {
        if (std::strcmp(entry.mnt_dir, mount_point) == 0) {
            dropped = true;
            continue;
        }
        kept.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts,
                        entry.mnt_freq, entry.mnt_passno});
    }
    ::endmntent(file);

    if (dropped && !replace_table(table, st, kept))
        zokfw_log("could not update mount table\n");
    return 0;
}

int cifs_get_file_by_url(const char *url, const char *user, const char *password, char **local_path,
                         int *remove_after_use)
{
    static const char *const self = "cifs_get_file_by_url";
    if (url == nullptr || local_path == nullptr || remove_after_use == nullptr ||
        std::strncmp(url, "cifs://", 7) != 0)
        return -1;

    std::string share_name, share_file;
    const std::string mp_fixed = zokfw::paths::kMountPoint;
    if (!split_cifs_url(url, share_name, share_file) || share_file.size() < 2 ||
        share_name.size() >= kUrlPartSize || share_file.size() >= kUrlPartSize ||
        mp_fixed.size() + share_file.size() >= kUrlPartSize || !stays_inside(share_file)) {
        zokfw_log("%s: Refusing URL %s\n", self, zokfw::fetch::redact_url(url).c_str());
        return -1;
    }

    char *mounted = nullptr;
    const int rc = cifs_mount_share(share_name.c_str(), user, password, &mounted);
    zokfw::UniqueMalloc<char> mount_point(mounted);
    if (rc != 0) {
        // Mounted without a table entry: the share must not stay mounted
        // when no copy is made.
        if (mount_point)
            umount_share(mount_point.get());
        return rc;
    }

    const std::string source = std::string(mount_point.get()) + share_file;
    std::vector<char> name(zokfw::paths::root().size() + 20);
    if (get_tmp_file_name(name.data(), static_cast<int>(name.size())) != 0) {
        umount_share(mount_point.get());
        return -ENOENT;
    }
    *local_path = ::strdup(name.data());
    if (*local_path == nullptr) {
        ::unlink(name.data());
        umount_share(mount_point.get());
        return -ENOENT;
    }

    const int result = copy_file(source.c_str(), name.data());
    if (result == 0)
        *remove_after_use = 1;
    else
        ::unlink(name.data());
    umount_share(mount_point.get());
    return result;
}

} // extern "C"
