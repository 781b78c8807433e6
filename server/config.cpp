/*
 * Parses zokfwd's "key = value" configuration file into a Config, one line at a time. Blank lines
 * and lines whose first non-blank character is '#' are skipped, and every other line must hold
 * '='. Each known key is checked against its own range before it is stored. The first bad line
 * ends the load, and its message, prefixed with the path and line number, is returned; fields set
 * by earlier lines stay set. parse_listen splits HOST:PORT at the last colon, so bracketed IPv6
 * hosts work, and is_loopback answers whether a host is a loopback IP literal.
 */
#include "config.h"
#include "common.h"

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace zokfwd {

namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank string yields an empty one.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Only plain decimal digits are taken, at most 19 of them, so strtoull cannot overflow uint64_t
// (any 19-digit number stays below 2^64). Signs, spaces and hex are refused, and out is left
// untouched on failure.
bool number(const std::string &v, uint64_t min, uint64_t max, uint64_t &out)
{
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19)
        return false;
    uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
    if (n < min || n > max)
        return false;
    out = n;
    return true;
}

bool boolean(const std::string &v, bool &out)
{
    // Only these exact lowercase spellings count, so "Yes" or "TRUE" is refused and out keeps its
    // value.
    if (v == "yes" || v == "true" || v == "1" || v == "on") {
        out = true;
        return true;
    }
    if (v == "no" || v == "false" || v == "0" || v == "off") {
        out = false;
        return true;
    }
    return false;
}

} // namespace

// A host name such as "localhost" is no IP literal, so make_address fails and the answer is false.
bool is_loopback(const std::string &host)
{
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

std::string parse_listen(const std::string &text, Config &cfg)
{
    // The last colon splits, so "[::1]:8443" gives host "::1" and port 8443, while an unbracketed
    // "::1" splits into host ":" and port "1" and is refused as an address.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return "listen address '" + text + "' needs a port (HOST:PORT)";
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // ":8443" binds the loopback default.
    if (host.empty())
        host = "127.0.0.1";
    // Port 0 passes the range check; the system then picks a free port when the server binds.
    uint64_t port = 0;
    if (!number(text.substr(colon + 1), 0, 65535, port))
        return "listen port in '" + text + "' is not a port number";
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec)
        return "listen host '" + host + "' is not an IP address";
    // cfg changes only after both host and port pass.
    cfg.listenHost = host;
    cfg.listenPort = static_cast<uint16_t>(port);
    return std::string();
}

std::string load_config(const std::string &path, bool mustExist, Config &cfg)
{
    // A file that cannot be opened, whether missing or unreadable, counts as absent when mustExist
    // is false.
    std::ifstream in(path);
    if (!in)
        return mustExist ? "cannot read the configuration file " + path : std::string();
    std::string line;
    unsigned lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        size_t eq = t.find('=');
        const std::string where = path + ":" + std::to_string(lineNo) + ": ";
        if (eq == std::string::npos)
            return where + "expected 'key = value'";
        std::string key = trim(t.substr(0, eq));
        std::string val = trim(t.substr(eq + 1));
        uint64_t n = 0;
        // num writes into n, which the branches below then store.
        auto num = [&](uint64_t min, uint64_t max) {
            if (!number(val, min, max, n))
                return false;
            return true;
        };
        std::string err;
        // A later line with the same key overrides an earlier one.
        if (key == "listen") {
            err = parse_listen(val, cfg);
        } else if (key == "plain_http") {
            if (!boolean(val, cfg.plainHttp))
                err = "plain_http is yes or no";
        } else if (key == "tls_certificate") {
            cfg.tlsCert = val;
        } else if (key == "tls_key") {
            cfg.tlsKey = val;
        } else if (key == "max_connections") {
            if (num(1, 10000))
                cfg.maxConnections = static_cast<unsigned>(n);
            else
                err = "max_connections is 1 to 10000";
        } else if (key == "header_timeout") {
            if (num(1, 3600))
                cfg.headerTimeout = static_cast<unsigned>(n);
            else
                err = "header_timeout is 1 to 3600 seconds";
        } else if (key == "idle_timeout") {
            if (num(1, 86400))
                cfg.idleTimeout = static_cast<unsigned>(n);
            else
                err = "idle_timeout is 1 to 86400 seconds";
        } else if (key == "body_timeout") {
            if (num(1, 3600))
                cfg.bodyTimeout = static_cast<unsigned>(n);
            else
                err = "body_timeout is 1 to 3600 seconds";
        } else if (key == "max_body") {
            // 16ull << 20 is 16777216 bytes (16 MiB); the 1ull << 40 below is 1 TiB.
            if (num(1024, 16ull << 20))
                cfg.maxBody = n;
            else
                err = "max_body is 1024 to 16777216 bytes";
        } else if (key == "max_upload") {
            if (num(1024, 1ull << 40))
                cfg.maxUpload = n;
            else
                err = "max_upload is 1024 bytes to 1 TiB";
        } else if (key == "session_timeout") {
            if (num(1, 7 * 86400))
                cfg.sessionTimeout = static_cast<unsigned>(n);
            else
                err = "session_timeout is 1 to 604800 seconds";
        } else if (key == "max_sessions") {
            if (num(1, 10000))
                cfg.maxSessions = static_cast<unsigned>(n);
            else
                err = "max_sessions is 1 to 10000";
        } else if (key == "ui_directory") {
            cfg.uiDir = val;
        } else {
            // A misspelled or unknown key stops the load instead of being skipped.
            err = "unknown key '" + key + "'";
        }
        if (!err.empty())
            return where + err;
    }
    return std::string();
}

} // namespace zokfwd
