// Names, output helpers, credentials and the library queries that several
// commands share.
#include "ctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zokfwctl {

// Maps an exit status to the class name that fail() writes as "class" in JSON error output. Any
// status not listed here comes out as "unknown".
const char *exit_class(int status)
{
    switch (status) {
    case kExitOk: return "ok";
    case kExitUpdateFailed: return "update-failed";
    case kExitUsage: return "usage";
    case kExitCredentials: return "credentials";
    case kExitNoComponent: return "no-component";
    case kExitFetch: return "fetch";
    case kExitPackage: return "package";
    case kExitBusy: return "busy";
    case kExitPower: return "power";
    case kExitLibrary: return "library";
    case kExitInterrupted: return "interrupted";
    default: return "unknown";
    }
}

// Trailing slashes are stripped from ZOKFW_ROOT before the fixed path is appended. For example,
// the root "/srv/r/" with "/etc/x" gives "/srv/r/etc/x". An unset or empty root returns the fixed
// path unchanged.
std::string system_path(const char *fixed)
{
    const char *root = std::getenv("ZOKFW_ROOT");
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r + fixed;
}

Inventory read_inventory()
{
    Inventory inv;
    uint32_t count = 0;
    ZokFWUpComponent **comps = nullptr;
    // On a nonzero rc the inventory goes back empty, carrying that rc. Otherwise each component
    // pointer goes into its own item, and only the pointer array itself is freed here.
    inv.rc = getAllZokFWUpComponents(&count, &comps);
    if (inv.rc != 0)
        return inv;
    for (uint32_t i = 0; i < count; ++i)
        inv.items.emplace_back(comps[i]);
    std::free(comps);
    return inv;
}

// Record strings are stored as byte offsets from the start of the record itself. For example,
// offset 40 reads the NUL-terminated text that begins 40 bytes past c. An offset of zero, or a
// null record, gives an empty string.
std::string rec_str(const ZokFWUpComponent *c, uint32_t offset)
{
    if (c == nullptr || offset == 0)
        return std::string();
    return std::string(reinterpret_cast<const char *>(c) + offset);
}

std::string type_name(unsigned type)
{
    switch (type) {
    case COMP_TYPE_KOLV_ROM: return "kolv-rom";
    case COMP_TYPE_ENCL_ROM: return "enclosure-rom";
    case COMP_TYPE_HDD_ROM: return "hdd";
    case COMP_TYPE_CHASSIS: return "chassis";
    // An unknown type prints as its decimal number, so 9 gives "9".
    default: return std::to_string(type);
    }
}

// The known bits are named in a fixed order. All remaining bits are gathered into one hex entry,
// so an unnamed bit is still shown rather than lost.
std::vector<std::string> flag_names(uint32_t flags)
{
    std::vector<std::string> names;
    if (flags & COMP_NEEDS_BLADES_OFF)
        names.push_back("blades-off");
    if (flags & COMP_NEEDS_CHASSIS_ON)
        names.push_back("chassis-on");
    if (flags & COMP_FORCE_ONLY)
        names.push_back("force-only");
    if (flags & COMP_BLOB_MARK)
        names.push_back("blob");
    uint32_t rest = flags & ~(COMP_NEEDS_BLADES_OFF | COMP_NEEDS_CHASSIS_ON | COMP_FORCE_ONLY |
                              COMP_BLOB_MARK);
    if (rest != 0)
        names.push_back(hex(rest));
    return names;
}

std::string flags_text(uint32_t flags)
{
    std::string s;
    for (const std::string &n : flag_names(flags))
        s += (s.empty() ? "" : ",") + n;
    // An empty flag set gives "-", so table cells are never blank.
    return s.empty() ? "-" : s;
}

// Returns machine-readable tokens for JSON and scripts, while status_label gives the words shown
// to people. An unlisted code becomes "unknown-" followed by its hex value.
std::string status_name(uint32_t status)
{
    switch (status) {
    case UPD_STATUS_NONE: return "none";
    case UPD_STATUS_DOWNLOADING: return "downloading";
    case UPD_STATUS_PREPARING: return "preparing";
    case UPD_STATUS_IN_PROGRESS: return "in-progress";
    case UPD_STATUS_COMPLETE: return "complete";
    case UPD_STATUS_ERR_DOWNLOAD: return "download-failed";
    case UPD_STATUS_ERR_PACKAGE: return "package-error";
    case UPD_STATUS_ERR_FAILED: return "failed";
    case UPD_STATUS_ERR_POWER_LOCK: return "power-lock-failed";
    case UPD_STATUS_ERR_PARTIAL: return "partial";
    case UPD_STATUS_ERR_NO_COMPONENT: return "no-component";
    case UPD_STATUS_ERR_NO_COMPONENTS: return "no-components";
    case UPD_STATUS_ERR_BLADES_ON: return "blades-on";
    case UPD_STATUS_ERR_CHASSIS_OFF: return "chassis-off";
    default: return "unknown-" + hex(status);
    }
}

std::string status_label(uint32_t status)
{
    switch (status) {
    case UPD_STATUS_NONE: return "waiting";
    case UPD_STATUS_DOWNLOADING: return "downloading";
    case UPD_STATUS_PREPARING: return "preparing";
    case UPD_STATUS_IN_PROGRESS: return "in progress";
    case UPD_STATUS_COMPLETE: return "done";
    case UPD_STATUS_ERR_DOWNLOAD: return "failed: package could not be fetched";
    case UPD_STATUS_ERR_PACKAGE: return "failed: package not usable";
    case UPD_STATUS_ERR_FAILED: return "failed: provider refused the update";
    case UPD_STATUS_ERR_POWER_LOCK: return "failed: power lock refused";
    case UPD_STATUS_ERR_PARTIAL: return "failed: partial update";
    case UPD_STATUS_ERR_NO_COMPONENT: return "failed: no such component";
    case UPD_STATUS_ERR_NO_COMPONENTS: return "failed: no components";
    case UPD_STATUS_ERR_BLADES_ON: return "failed: blades are on";
    case UPD_STATUS_ERR_CHASSIS_OFF: return "failed: chassis is off";
    default: return "status " + hex(status);
    }
}

// Failure is judged by the top bit alone, so this also covers codes that the name tables do not
// list.
bool status_is_failure(uint32_t status)
{
    return (status & 0x80000000u) != 0;
}

std::string hex(uint64_t v)
{
    // 24 bytes is enough: "0x" plus up to 16 hex digits plus the NUL needs at most 19.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Each byte below 0x20, and DEL, becomes '?'. Bytes of 0x80 and above are kept, so UTF-8 text
// passes through. This stops record text and URLs from sending terminal control codes.
std::string printable(const std::string &s)
{
    std::string o = s;
    for (char &c : o) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return o;
}

std::string json_str(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char ch : s) {
        switch (ch) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (ch < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                o += buf;
            } else {
                o += static_cast<char>(ch);
            }
        }
    }
    return o + "\"";
}

// first_ holds one flag for each open object or array, telling whether nothing has been written in
// it yet. A value that directly follows key() takes no comma, because the key already wrote it.
void Json::sep()
{
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.back())
        out_ += ",";
    first_.back() = false;
}

// Sets after_key_ so that the value written next goes straight after the colon.
Json &Json::key(const std::string &k)
{
    sep();
    out_ += json_str(k) + ":";
    after_key_ = true;
    return *this;
}
Json &Json::str(const std::string &v) { return raw(json_str(v)); }
Json &Json::str_or_null(const char *v) { return v ? str(v) : null(); }
Json &Json::num(long long v) { return raw(std::to_string(v)); }
Json &Json::unum(unsigned long long v) { return raw(std::to_string(v)); }
Json &Json::boolean(bool v) { return raw(v ? "true" : "false"); }
Json &Json::null() { return raw("null"); }
// Every value writer goes through here, so each value gets its separator exactly once.
Json &Json::raw(const std::string &v)
{
    sep();
    out_ += v;
    return *this;
}
// The separator comes before the brace, because the container is itself a value in its parent. For
// example, key("a").begin_object().key("b").num(1).end_object() gives "a":{"b":1}.
Json &Json::begin_object()
{
    sep();
    out_ += "{";
    first_.push_back(true);
    return *this;
}
Json &Json::end_object()
{
    // Writes no separator. Each end must match its begin and keep the nesting order, because the
    // level is popped without checking what kind it was.
    first_.pop_back();
    out_ += "}";
    return *this;
}
Json &Json::begin_array()
{
    sep();
    out_ += "[";
    first_.push_back(true);
    return *this;
}
Json &Json::end_array()
{
    first_.pop_back();
    out_ += "]";
    return *this;
}

// Flags are written both as the raw number and as names. pciid is written as a hex string, while
// the other numbers go out as JSON numbers.
void json_component(Json &j, const ZokFWUpComponent *c)
{
    j.begin_object();
    j.key("index").unum(c->index);
    j.key("fqdd").str_or_null(ZOKFW_REC_STR(c, fqdd));
    j.key("component_id").str_or_null(ZOKFW_REC_STR(c, comp));
    j.key("name").str_or_null(ZOKFW_REC_STR(c, name));
    j.key("version").str_or_null(ZOKFW_REC_STR(c, rev));
    j.key("type").unum(c->type);
    j.key("type_name").str(type_name(c->type));
    j.key("flags").unum(c->flags);
    j.key("flag_names").begin_array();
    for (const std::string &n : flag_names(c->flags))
        j.str(n);
    j.end_array();
    j.key("updateable").boolean(c->updateable != 0);
    j.key("provider").unum(c->libIndex);
    j.key("oid").unum(c->oid);
    j.key("pciid").str(hex(c->pciid));
    j.end_object();
}

void print_table(FILE *out, const std::vector<std::string> &header,
                 const std::vector<std::vector<std::string>> &rawRows)
{
    // Cells are made printable first, so widths are measured on the text that is actually printed.
    std::vector<std::vector<std::string>> rows;
    for (const auto &r : rawRows) {
        rows.emplace_back();
        for (const std::string &cell : r)
            rows.back().push_back(printable(cell));
    }
    std::vector<size_t> width(header.size(), 0);
    for (size_t i = 0; i < header.size(); ++i)
        width[i] = header[i].size();
    // Each column is as wide as its longest cell or its header. Cells beyond the header's column
    // count are ignored.
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    // Each cell except the last is padded to its column width plus two spaces. For example, header
    // "ID","NAME" with the row "12","disk" prints "ID  NAME" and then "12  disk".
    auto line = [&](const std::vector<std::string> &cells) {
        std::string s;
        for (size_t i = 0; i < cells.size() && i < width.size(); ++i) {
            s += cells[i];
            if (i + 1 < cells.size())
                s += std::string(width[i] - cells[i].size() + 2, ' ');
        }
        std::fprintf(out, "%s\n", s.c_str());
    };
    line(header);
    for (const auto &r : rows)
        line(r);
}

// Wipes a string in a way the optimiser cannot drop.
static void wipe(std::string &s)
{
    if (!s.empty()) {
        volatile char *p = &s[0];
        for (size_t i = 0; i < s.size(); ++i)
            p[i] = 0;
    }
    // The bytes are zeroed before clear(), because clear() only sets the length to zero.
    s.clear();
}

Credentials::~Credentials()
{
    // Runs on every destruction, including early returns in cmd_update. Only the password is
    // wiped; the user name is left as it is.
    wipe(password);
}

// Keeps only the first line and drops a trailing CR, so "secret\r\nmore" becomes "secret". A
// password therefore cannot contain a newline.
static void strip_line_end(std::string &s)
{
    size_t nl = s.find('\n');
    if (nl != std::string::npos)
        s.resize(nl);
    if (!s.empty() && s.back() == '\r')
        s.pop_back();
}

static std::string read_password_file(const std::string &file, std::string &out)
{
    // O_NOCTTY keeps a terminal device named here from becoming the controlling terminal. Only
    // directories are refused after fstat, so other kinds of file are read as well.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return "cannot read the password file " + file + ": " + std::strerror(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return "cannot read the password file " + file + ": not a file";
    }
    char buf[512];
    std::string text;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // On a read error, the chunk buffer and the partial text are both zeroed before returning.
        if (n < 0) {
            int e = errno;
            ::close(fd);
            std::memset(buf, 0, sizeof buf);
            wipe(text);
            return "cannot read the password file " + file + ": " + std::strerror(e);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Reading stops once more than 4096 bytes have arrived, so at most 4608 bytes (4096 plus
        // one 512-byte chunk) are held.
        if (text.size() > 4096)
            break;
    }
    ::close(fd);
    // The stack buffer is zeroed on the success path as well, through volatile so the stores are
    // kept.
    volatile char *vb = buf;
    for (size_t i = 0; i < sizeof buf; ++i)
        vb[i] = 0;
    strip_line_end(text);
    // The swap moves the text into out without copying. The earlier content of out, now held in
    // text, is wiped.
    out.swap(text);
    wipe(text);
    return std::string();
}

static std::string prompt_password(const std::string &user, std::string &out)
{
    // Talks to /dev/tty directly, so the prompt works even when standard input and output are
    // redirected.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return "a password is needed for user '" + user +
               "' and there is no terminal to ask on: use --password-file FILE or ZOKFW_PASSWORD";
    // Echo goes off before the prompt shows: what is typed after the
    // prompt must never be echoed, and the flush only drops typeahead.
    struct termios old;
    // If the terminal attributes cannot be read, the prompt still appears but echo stays as it
    // was. ICANON is set so that input arrives a line at a time.
    bool restore = ::tcgetattr(fd, &old) == 0;
    if (restore) {
        struct termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string prompt = "Password for " + user + ": ";
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
        if (restore)
            ::tcsetattr(fd, TCSAFLUSH, &old);
        ::close(fd);
        return "cannot write the password prompt to the terminal";
    }
    std::string text;
    char ch;
    bool ok = false;
    // Reads one byte at a time until a newline. End of input, a read error, or more than 4096
    // bytes all leave ok false, even when some characters were typed.
    for (;;) {
        ssize_t n = ::read(fd, &ch, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (ch == '\n') {
            ok = true;
            break;
        }
        text += ch;
        if (text.size() > 4096)
            break;
    }
    ch = 0;
    // Echo was off, so the user's Enter was not shown. The newline written next moves later output
    // onto its own line.
    if (restore)
        ::tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    // Partial input is wiped before the failure message is returned.
    if (!ok) {
        wipe(text);
        return "no password was entered";
    }
    strip_line_end(text);
    out.swap(text);
    wipe(text);
    return std::string();
}

// The sources are tried in this order: the password file, then ZOKFW_PASSWORD, then a terminal
// prompt. The prompt is used only when a user is named. With none of these, the empty error string
// comes back and hasPassword is left untouched.
std::string obtain_password(Credentials &cred, const std::string &passwordFile)
{
    // Read the variable once and take it out of the environment, so that
    // nothing this process starts inherits it. The text is also wiped where
    // it lies: the process's initial environment stays readable through
    // /proc/PID/environ for as long as the process runs.
    char *env = std::getenv("ZOKFW_PASSWORD");
    std::string fromEnv;
    bool haveEnv = env != nullptr;
    // The variable is scrubbed and removed even when a password file takes precedence.
    if (haveEnv) {
        fromEnv = env;
        volatile char *p = env;
        // The bytes are overwritten with 'x' rather than NUL, so the text keeps its length in
        // place.
        for (size_t i = 0; p[i] != '\0'; ++i)
            p[i] = 'x';
        ::unsetenv("ZOKFW_PASSWORD");
    }
    std::string err;
    if (!passwordFile.empty()) {
        err = read_password_file(passwordFile, cred.password);
        cred.hasPassword = err.empty();
    } else if (haveEnv) {
        cred.password.swap(fromEnv);
        cred.hasPassword = true;
    } else if (cred.hasUser) {
        err = prompt_password(cred.user, cred.password);
        cred.hasPassword = err.empty();
    }
    // Wiped on every path. After the swap in the environment branch, fromEnv holds the old content
    // of cred.password.
    wipe(fromEnv);
    return err;
}

int inventory_failure(const Context &ctx, int rc)
{
    // The configuration path follows ZOKFW_ROOT through system_path. The library's rc is reported
    // as the code.
    return fail(ctx, kExitLibrary,
                "cannot read the inventory: are update providers configured in " +
                    system_path("/etc/zokfwup.ini") + "?",
                rc, true);
}

// Returns status, so callers can write return fail(...). In JSON mode it prints a single object to
// ctx.out, such as
// {"command":..,"ok":false,"exit_status":N,"error":{"class":..,"message":..,"code":null}}.
int fail(const Context &ctx, int status, const std::string &message, long long code, bool hasCode)
{
    if (ctx.json) {
        Json j;
        j.begin_object();
        j.key("command").str(ctx.command);
        j.key("ok").boolean(false);
        j.key("exit_status").num(status);
        j.key("error").begin_object();
        j.key("class").str(exit_class(status));
        j.key("message").str(message);
        if (hasCode)
            j.key("code").num(code);
        else
            j.key("code").null();
        j.end_object();
        j.end_object();
        std::fprintf(ctx.out, "%s\n", j.text().c_str());
        std::fflush(ctx.out);
    } else {
        // ctx.out is flushed first, so normal output already written appears before the stderr
        // message when both streams share a terminal.
        std::fflush(ctx.out);
        if (hasCode)
            std::fprintf(stderr, "zokfwctl: %s (status %lld)\n", message.c_str(), code);
        else
            std::fprintf(stderr, "zokfwctl: %s\n", message.c_str());
    }
    return status;
}

std::string normalise_url(const std::string &arg)
{
    // Anything that contains "://" passes unchanged, including schemes the library may not know.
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

bool PackageInfo::chassis() const
{
    // make_tracks relies on this: when it is true, record 0 is the chassis head and is skipped
    // when matching components.
    return !records.empty() && records[0] && records[0]->type == COMP_TYPE_CHASSIS;
}

PackageInfo query_package(const std::string &url, const Credentials &cred, bool keepLocal)
{
    PackageInfo info;
    uint32_t count = 0;
    PackageComponent **recs = nullptr;
    char *local = nullptr;
    // keepLocal asks the library for the URL of a local copy. Passing null asks for none, so
    // localUrl stays empty.
    info.rc = getComponentsSupportedBySource(url.c_str(), cred.user_or_null(),
                                             cred.password_or_null(), keepLocal ? &local : nullptr,
                                             &count, &recs);
    if (info.rc != 0)
        return info;
    for (uint32_t i = 0; i < count; ++i)
        info.records.emplace_back(recs ? recs[i] : nullptr);
    std::free(recs);
    if (local != nullptr) {
        info.localUrl = local;
        std::free(local);
    }
    return info;
}

int package_failure(const Context &ctx, const std::string &url, int rc)
{
    const bool isFile = url.compare(0, 7, "file://") == 0;
    const bool isCifs = url.compare(0, 7, "cifs://") == 0;
    // The query reports the failing step's own code; the codes of the
    // fetchers and of the parsers overlap, so the scheme decides which
    // side a code most likely came from.
    if (rc == -4)
        return fail(ctx, kExitFetch,
                    "the URL " + url + " is malformed: check its form (file://, cifs://, http://, tftp://...)",
                    rc, true);
    if (isFile) {
        if (rc == -3)
            return fail(ctx, kExitFetch, "no such file: " + url.substr(7), rc, true);
        if (rc == -2)
            return fail(ctx, kExitPackage,
                        "the package " + url + " cannot be described: it may be made for another platform; see " +
                            system_path("/tmp/zokfwup.log"),
                        rc, true);
        return fail(ctx, kExitPackage,
                    "no parser recognises the package " + url +
                        " (not a signed package with a trusted key, nor a chassis package); see " +
                        system_path("/tmp/zokfwup.log"),
                    rc, true);
    }
    if (!isCifs && rc == -1)
        return fail(ctx, kExitPackage,
                    "no parser recognises the package at " + url + " (or it cannot be unpacked); see " +
                        system_path("/tmp/zokfwup.log"),
                    rc, true);
    return fail(ctx, kExitFetch,
                "cannot fetch " + url +
                    ": check that the server is reachable, the path and the credentials; see " +
                    system_path("/tmp/zokfwup.log"),
                rc, true);
}

} // namespace zokfwctl

namespace zokfwctl {

bool snapshot_block(ZokFWUpSharedMem &out)
{
    // The acquire load pairs with the publication of the block pointer. A null pointer means no
    // block is mapped, and nothing is copied.
    const ZokFWUpSharedMem *b = __atomic_load_n(&gSharedMem, __ATOMIC_ACQUIRE);
    if (b == nullptr)
        return false;
    // Each word and byte is read with its own relaxed load, so fields in the copy can come from
    // different moments of the writer's updates.
    auto word = [](const uint32_t &w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); };
    auto text = [](char *dst, const char *src, size_t n) {
        for (size_t i = 0; i < n; ++i)
            dst[i] = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
    };
    out.currentIndex = word(b->currentIndex);
    out.currentStatus = word(b->currentStatus);
    text(out.currentFqdd, b->currentFqdd, sizeof out.currentFqdd);
    out.overridePowerFlag = word(b->overridePowerFlag);
    out.powerLocked = word(b->powerLocked);
    out.backendKilled = word(b->backendKilled);
    out.nextSlot = word(b->nextSlot);
    // The slot count is taken from the array's declared size, so it follows the struct definition.
    for (size_t i = 0; i < sizeof out.slots / sizeof out.slots[0]; ++i) {
        text(out.slots[i].fqdd, b->slots[i].fqdd, sizeof out.slots[i].fqdd);
        out.slots[i].status = word(b->slots[i].status);
    }
    return true;
}

} // namespace zokfwctl
