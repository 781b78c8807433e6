/*
 * Wraps library calls and the handling of secrets. read_inventory and query_package copy the
 * library's arrays of records into vectors of Component, which free each record; the outer array
 * is freed here. snapshot_block copies the shared status block one field at a time.
 * obtain_password fills Credentials from a file, the environment or a terminal prompt, and wipe
 * clears each string that held a password once it is handed on.
 */
#include "libcalls.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zokfwd {

// Zeroes the bytes through a volatile pointer, so the compiler cannot drop the stores as dead
// before clear() runs.
void wipe(std::string &s)
{
    if (!s.empty()) {
        volatile char *p = &s[0];
        for (size_t i = 0; i < s.size(); ++i)
            p[i] = 0;
    }
    s.clear();
}

bool downloads_itself(const std::string &url)
{
    const size_t end = url.find("://");
    if (end == std::string::npos)
        return false;
    const std::string scheme = url.substr(0, end);
    for (const char *s : {"http", "https", "ftp", "ftps"})
        if (::strcasecmp(scheme.c_str(), s) == 0)
            return true;
    return false;
}

// Return codes that need no cause are tested first. The cause then picks the words. Only when the
// cause matches none of its cases does rc -2 get words of its own.
std::string download_failure_words(int rc, int cause, uint64_t received, unsigned attempts)
{
    if (rc == ZOKFW_FETCH_STALLED) {
        // Only the message uses this variable; when it is unset or empty the text says "60".
        const char *limit = std::getenv("ZOKFW_FETCH_STALL_TIMEOUT");
        return std::string("the download stalled after ") + zokfwctl::human_bytes(received, "bytes") +
               ": no data arrived for " +
               (limit != nullptr && limit[0] != '\0' ? limit : "60") + " seconds";
    }
    if (rc == ZOKFW_FETCH_CANCELLED)
        return "the download was stopped";
    if (rc == ZOKFW_FETCH_REDIRECTED)
        return "the server answered with a redirect, which is not followed: give the "
               "package's own URL";
    if (rc == -4)
        return "the URL is malformed";
    switch (cause) {
    case ZOKFW_FAILURE_NOT_FOUND:
        return "the server has no such file (not found): check the path";
    case ZOKFW_FAILURE_DENIED:
        return "the server refused the access: check Username and Password";
    case ZOKFW_FAILURE_UNREACHABLE:
        return "the server cannot be reached (refused or no answer): check the address, the "
               "port and the network";
    case ZOKFW_FAILURE_RETRIES_EXHAUSTED:
        return "the transfer broke on every one of " + std::to_string(attempts) +
               " attempts (retries exhausted; " + zokfwctl::human_bytes(received, "bytes") +
               " had arrived): try again later";
    case ZOKFW_FAILURE_NO_SPACE:
        return "there is no space left for the package on the chassis manager";
    case ZOKFW_FAILURE_READ_ONLY:
        return "the chassis manager's package directory is read-only";
    default:
        break;
    }
    if (rc == -2)
        return "the local copy of the package could not be written";
    return "the transfer failed (the library's log tells why)";
}

Credentials::~Credentials()
{
    wipe(password);
}

// Record strings are stored as byte offsets from the record's start, and offset 0 means the string
// is absent. For example, offset 40 gives the NUL-terminated text that begins 40 bytes after c.
std::string rec_str(const ZokFWUpComponent *c, uint32_t offset)
{
    if (c == nullptr || offset == 0)
        return std::string();
    return std::string(reinterpret_cast<const char *>(c) + offset);
}

Inventory read_inventory()
{
    Inventory inv;
    uint32_t count = 0;
    ZokFWUpComponent **comps = nullptr;
    inv.rc = getAllZokFWUpComponents(&count, &comps);
    // On failure, items stays empty and rc carries the library's code.
    if (inv.rc != 0)
        return inv;
    // Each record is adopted by a Component, which frees it later, so only the outer array is
    // freed here.
    for (uint32_t i = 0; i < count; ++i)
        inv.items.emplace_back(comps[i]);
    std::free(comps);
    return inv;
}

PackageInfo query_package(const std::string &url, const Credentials &cred, bool keepLocal)
{
    PackageInfo info;
    uint32_t count = 0;
    PackageComponent **recs = nullptr;
    char *local = nullptr;
    // A local path is asked for only when keepLocal is set. The library's string is copied into
    // localUrl and then freed.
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

bool snapshot_block(ZokFWUpSharedMem &out)
{
    // The acquire load of the pointer keeps the field reads below from moving before it.
    const ZokFWUpSharedMem *b = __atomic_load_n(&gSharedMem, __ATOMIC_ACQUIRE);
    if (b == nullptr)
        return false;
    // Each field is read with its own relaxed load and there is no lock, so the copy may mix
    // values written at different moments.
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
    for (size_t i = 0; i < sizeof out.slots / sizeof out.slots[0]; ++i) {
        text(out.slots[i].fqdd, b->slots[i].fqdd, sizeof out.slots[i].fqdd);
        out.slots[i].status = word(b->slots[i].status);
    }
    return true;
}

namespace {

// Keeps the first line only and drops a trailing CR: "pw\r\nmore" becomes "pw".
void strip_line_end(std::string &s)
{
    size_t nl = s.find('\n');
    if (nl != std::string::npos)
        s.resize(nl);
    if (!s.empty() && s.back() == '\r')
        s.pop_back();
}

std::string read_password_file(const std::string &file, std::string &out)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return "cannot read the password file " + file + ": " + std::strerror(errno);
    struct stat st;
    // Directories, FIFOs and devices are refused, so a read cannot block or run without end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "cannot read the password file " + file + ": not a file";
    }
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Reading stops once more than 4096 bytes have arrived, so at most 4096 + 512 bytes are
        // held before the cut at the line end.
        if (text.size() > 4096)
            break;
    }
    ::close(fd);
    // The stack buffer held password bytes, so it is cleared with volatile stores before it goes
    // out of scope.
    volatile char *vb = buf;
    for (size_t i = 0; i < sizeof buf; ++i)
        vb[i] = 0;
    strip_line_end(text);
    // The swap leaves no copy behind; text then holds out's old content, which is wiped.
    out.swap(text);
    wipe(text);
    return std::string();
}

std::string prompt_password(const std::string &user, std::string &out)
{
    // The terminal is opened directly, so the prompt works even when stdin is redirected.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return "a password is needed for '" + user +
               "' and there is no terminal to ask on: use --password-file FILE or ZOKFW_PASSWORD";
    // Echo goes off before the prompt shows.
    struct termios old;
    bool restore = ::tcgetattr(fd, &old) == 0;
    if (restore) {
        struct termios quiet = old;
        // ECHONL is cleared as well, so the Enter key is not echoed. ICANON keeps line editing on.
        // The old settings are restored only if tcgetattr succeeded.
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string text;
    bool ok = false;
    for (int round = 0; round < 2; ++round) {
        const std::string prompt =
            round == 0 ? "Password for " + user + ": " : "Same password again: ";
        if (::write(fd, prompt.data(), prompt.size()) < 0)
            break;
        std::string line;
        char ch;
        bool ended = false;
        for (;;) {
            ssize_t n = ::read(fd, &ch, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (ch == '\n') {
                ended = true;
                break;
            }
            line += ch;
            if (line.size() > 4096)
                break;
        }
        (void)!::write(fd, "\n", 1);
        // End of input, a read error or a line over 4096 bytes stops the prompt. ok stays false,
        // so the result is "no password was entered".
        if (!ended) {
            wipe(line);
            break;
        }
        strip_line_end(line);
        if (round == 0) {
            text.swap(line);
        } else {
            ok = line == text;
            wipe(line);
            if (!ok) {
                wipe(text);
                if (restore)
                    ::tcsetattr(fd, TCSAFLUSH, &old);
                ::close(fd);
                return "the two passwords differ";
            }
        }
    }
    if (restore)
        ::tcsetattr(fd, TCSAFLUSH, &old);
    ::close(fd);
    if (!ok) {
        wipe(text);
        return "no password was entered";
    }
    out.swap(text);
    wipe(text);
    return std::string();
}

} // namespace

std::string obtain_password(Credentials &cred, const std::string &passwordFile)
{
    // Taken out of the environment at once, so that nothing started later
    // inherits it, and wiped where it lay.
    char *env = std::getenv("ZOKFW_PASSWORD");
    std::string fromEnv;
    const bool haveEnv = env != nullptr;
    if (haveEnv) {
        fromEnv = env;
        volatile char *p = env;
        // getenv points into the environment block itself, so the value is overwritten in place
        // with 'x' before unsetenv.
        for (size_t i = 0; p[i] != '\0'; ++i)
            p[i] = 'x';
        ::unsetenv("ZOKFW_PASSWORD");
    }
    std::string err;
    // The file comes first, then the environment, then the prompt. hasPassword is set only when
    // the chosen source succeeds.
    if (!passwordFile.empty()) {
        err = read_password_file(passwordFile, cred.password);
        cred.hasPassword = err.empty();
    } else if (haveEnv) {
        cred.password.swap(fromEnv);
        cred.hasPassword = true;
    } else {
        err = prompt_password(cred.user, cred.password);
        cred.hasPassword = err.empty();
    }
    // fromEnv is wiped in every case; after the swap it holds cred.password's previous content.
    wipe(fromEnv);
    return err;
}

} // namespace zokfwd
