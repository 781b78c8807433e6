/* zokfwd's configuration file: "key = value" lines, '#' comments. */
#ifndef ZOKFWD_CONFIG_H
#define ZOKFWD_CONFIG_H

#include <cstdint>
#include <string>

namespace zokfwd {

struct Config {
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8443;
    bool plainHttp = false;         // only on a loopback address
    std::string tlsCert;            // empty: the generated one below the root
    std::string tlsKey;
    unsigned maxConnections = 64;
    unsigned headerTimeout = 10;    // s: the request head must arrive within
    unsigned idleTimeout = 60;      // s: a kept-alive connection may wait
    unsigned bodyTimeout = 60;      // s without progress while a body arrives
    uint64_t maxBody = 64 * 1024;   // JSON bodies
    uint64_t maxUpload = 512ull * 1024 * 1024;
    unsigned sessionTimeout = 1800; // s of idleness before a session ends
    unsigned maxSessions = 64;
    std::string uiDir;              // empty: the installed or source directory
    std::string portFile;           // where the bound port is written (tests)
};

/* Reads `path` into `cfg`. A missing file is no error when `mustExist` is
 * false. Returns an empty string or the error. */
std::string load_config(const std::string &path, bool mustExist, Config &cfg);

/* "HOST:PORT", "[V6]:PORT" or ":PORT". */
std::string parse_listen(const std::string &text, Config &cfg);

bool is_loopback(const std::string &host);

} // namespace zokfwd

#endif
