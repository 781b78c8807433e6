// Credentials of a fetch: the user, the password from a safe source, and
// URLs that would carry a password where everybody can read it.
#include "credentials.h"

#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zokfwctl {

namespace {

// Wipes a string in a way the optimiser cannot drop.
void wipe(std::string &s)
{
    if (!s.empty()) {
        volatile char *p = &s[0];
        for (size_t i = 0; i < s.size(); ++i)
            p[i] = 0;
    }
    s.clear();
}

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
        if (text.size() > 4096)
            break;
    }
    ::close(fd);
    volatile char *vb = buf;
    for (size_t i = 0; i < sizeof buf; ++i)
        vb[i] = 0;
    strip_line_end(text);
    out.swap(text);
    wipe(text);
    return std::string();
}

std::string prompt_password(const std::string &user, std::string &out)
{
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return "a password is needed for user '" + user +
               "' and there is no terminal to ask on: use --password-file FILE or ZOKFW_PASSWORD";
    // Echo goes off before the prompt shows: what is typed after the
    // prompt must never be echoed, and the flush only drops typeahead.
    struct termios old;
    bool restore = ::tcgetattr(fd, &old) == 0;
    if (restore) {
        struct termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string prompt = "Password for " + printable(user) + ": ";
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
        if (restore)
            ::tcsetattr(fd, TCSAFLUSH, &old);
        ::close(fd);
        return "cannot write the password prompt to the terminal";
    }
    std::string text;
    char ch;
    bool ok = false;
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
    if (restore)
        ::tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    if (!ok) {
        wipe(text);
        return "no password was entered";
    }
    strip_line_end(text);
    out.swap(text);
    wipe(text);
    return std::string();
}

} // namespace

Credentials::~Credentials()
{
    wipe(password);
}

static std::string obtain_password(Credentials &cred, const std::string &passwordFile)
{
    // Read the variable once and take it out of the environment, so that
    // nothing this process starts inherits it. The text is also wiped where
    // it lies: the process's initial environment stays readable through
    // /proc/PID/environ for as long as the process runs.
    char *env = std::getenv("ZOKFW_PASSWORD");
    std::string fromEnv;
    bool haveEnv = env != nullptr;
    if (haveEnv) {
        fromEnv = env;
        volatile char *p = env;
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
    wipe(fromEnv);
    return err;
}


int credentials_from(const Context &ctx, const Parsed &p, Credentials &cred)
{
    std::string file;
    for (const auto &o : p.options) {
        if (o.first == "--user") {
            cred.user = o.second;
            cred.hasUser = true;
        } else if (o.first == "--password-file") {
            file = o.second;
            if (file.empty())
                return usage_error(ctx, "--password-file needs a file name");
        }
    }
    std::string err = obtain_password(cred, file);
    if (!err.empty())
        return fail(ctx, kExitCredentials, err);
    return kExitOk;
}

namespace {

/* The user part of a URL: between "://" and the last '@' before the path.
 * npos when there is none. */
void user_part(const std::string &url, size_t &begin, size_t &at)
{
    begin = at = std::string::npos;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return;
    const size_t host = scheme + 3;
    const size_t end = url.find_first_of("/?#", host);
    const size_t last = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (last == std::string::npos || last < host)
        return;
    begin = host;
    at = last;
}

/* Where the password of a URL begins (after the ':'), npos without one. */
size_t password_start(const std::string &url)
{
    size_t begin, at;
    user_part(url, begin, at);
    if (at == std::string::npos)
        return std::string::npos;
    const size_t colon = url.find(':', begin);
    return colon != std::string::npos && colon < at ? colon + 1 : std::string::npos;
}

} // namespace

bool url_has_password(const std::string &url)
{
    return password_start(url) != std::string::npos;
}

std::string shown_url(const std::string &url)
{
    const size_t start = password_start(url);
    if (start == std::string::npos)
        return url;
    size_t begin, at;
    user_part(url, begin, at);
    return url.substr(0, start) + "***" + url.substr(at);
}

int password_on_command_line(const Context &ctx)
{
    // The value is never repeated: it would end up in terminal scroll-back
    // and logs of whoever captures our output.
    return fail(ctx, kExitUsage,
                "a password is not accepted on the command line (it would be visible to "
                "every user); use --password-file FILE, ZOKFW_PASSWORD or the prompt");
}

int package_url(const Context &ctx, const std::string &arg, std::string &url)
{
    if (url_has_password(arg))
        return fail(ctx, kExitUsage,
                    "a password is not accepted in the URL (it would be visible to every user); "
                    "give the user with --user NAME and the password with --password-file FILE, "
                    "ZOKFW_PASSWORD or the prompt");
    url = normalise_url(arg);
    return kExitOk;
}

void scrub_arguments(int argc, char **argv)
{
    auto blank = [](char *from) {
        for (char *c = from; *c != '\0'; ++c)
            *c = '*';
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t start = password_start(a);
        if (start != std::string::npos) {
            size_t begin, at;
            user_part(a, begin, at);
            for (size_t k = start; k < at; ++k)
                argv[i][k] = '*';
        } else if (a.compare(0, 11, "--password=") == 0) {
            blank(argv[i] + 11);
        } else if ((a == "--password" || a == "-p") && i + 1 < argc) {
            blank(argv[i + 1]);
        }
    }
}

} // namespace zokfwctl
