/*
 * The HTTP(S) side: Boost.Beast over Asio and OpenSSL. Bounded connections,
 * deadlines for the head, the body and idle keep-alive, size limits, and a
 * stop that lets answers in flight finish.
 */
#ifndef ZOKFWD_HTTP_H
#define ZOKFWD_HTTP_H

#include "config.h"
#include "service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace zokfwd {

class Connection;

class HttpServer {
public:
    HttpServer(boost::asio::io_context &io, const Config &cfg, Service &service,
               boost::asio::ssl::context *tls);
    /* Binds and listens; empty string or the error. */
    std::string listen();
    uint16_t port() const;
    void start();
    void stop();

    // For connections.
    const Config &config() const { return cfg_; }
    Service &service() { return service_; }
    bool stopping() const { return stopping_; }
    void add(Connection *c, std::weak_ptr<Connection> w);
    void remove(Connection *c);
    size_t live();

private:
    void accept();
    boost::asio::io_context &io_;
    Config cfg_;
    Service &service_;
    boost::asio::ssl::context *tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::mutex liveMu_;
    std::map<Connection *, std::weak_ptr<Connection>> live_;
    std::atomic<bool> stopping_{false};
};

/* A TLS context for the certificate and key files, or the error. */
std::string make_tls_context(boost::asio::ssl::context &ctx, const std::string &cert,
                             const std::string &key);

} // namespace zokfwd

#endif
