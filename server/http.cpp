/*
 * Serves HTTP/1.1 over TLS or plain TCP. HttpServer accepts sockets on its own strand, turns away
 * any beyond maxConnections, and gives each accepted one a Connection on a fresh strand. A
 * Connection reads the request head, asks the Service for a Plan, and then answers at once, reads
 * a bounded string body, or streams a multipart upload chunk by chunk into an UploadSink, before
 * handing the request to the Service and writing its Response. Each phase resets the stream's
 * deadline, and every pending handler holds a shared_ptr, so a Connection lives until its last
 * operation ends and then leaves the server's live map.
 */
#include "http.h"
#include "common.h"

#include <fcntl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace zokfwd {

namespace {

// Largest request head the parser takes; a larger one gets a 431 answer.
constexpr size_t kHeaderLimit = 16 * 1024;
// Size of the buffer that each upload read or drain read fills.
constexpr size_t kChunk = 64 * 1024;
// At most about this much of an unwanted body is read and dropped before the connection ends.
constexpr size_t kDrainLimit = 8 * 1024 * 1024;

// Close-on-exec keeps child processes from inheriting listening or client sockets; if F_GETFD
// fails, the flags are left as they are.
void cloexec(int fd)
{
    int f = ::fcntl(fd, F_GETFD);
    if (f >= 0)
        ::fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

} // namespace

/*
 * One client connection, TLS or plain. Everything runs on the io thread;
 * the object lives as long as an operation holds a shared_ptr to it.
 */
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The peer address is taken before the socket moves into a stream, with "?" when it has no
    // remote endpoint. Exactly one of tlsStream_ and plain_ is engaged, chosen by whether tls is
    // given.
    Connection(HttpServer &server, tcp::socket sock, asio::ssl::context *tls)
        : server_(server), timer_(sock.get_executor())
    {
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        peer_ = ec ? std::string("?") : ep.address().to_string();
        if (tls)
            tlsStream_.emplace(std::move(sock), *tls);
        else
            plain_.emplace(std::move(sock));
    }
    // Runs when the last shared_ptr goes, so the server's live count drops only once no handler
    // remains.
    ~Connection() { server_.remove(this); }

    void start()
    {
        // Registration happens here rather than in the constructor, where weak_from_this would
        // still be empty. The TLS handshake runs under the header deadline, and a failed handshake
        // closes without any answer.
        server_.add(this, weak_from_this());
        lowest().expires_after(std::chrono::seconds(server_.config().headerTimeout));
        if (tlsStream_) {
            tlsStream_->async_handshake(
                asio::ssl::stream_base::server,
                [self = shared_from_this()](const boost::system::error_code &ec) {
                    if (ec)
                        return self->close();
                    self->read_head();
                });
        } else {
            read_head();
        }
    }

    /* At stop: a connection waiting for a request goes now, one that is
     * answering finishes that answer. */
    void stop()
    {
        // Posted to the connection's executor, so waiting_ is read on the same strand that sets
        // it, whichever thread called HttpServer::stop.
        asio::post(lowest().get_executor(), [self = shared_from_this()]() {
            if (self->waiting_)
                self->close();
        });
    }


private:
    // The TCP layer under either stream; deadlines and closing act on it.
    beast::tcp_stream &lowest()
    {
        return tlsStream_ ? beast::get_lowest_layer(*tlsStream_) : *plain_;
    }

    template <typename Fn> void with_stream(Fn &&fn)
    {
        // One generic lambda thus serves both TLS and plain reads and writes.
        if (tlsStream_)
            fn(*tlsStream_);
        else
            fn(*plain_);
    }

    void close()
    {
        // Shutdown errors are ignored. Closing makes any pending operation complete with an error,
        // which ends the chain of handlers.
        boost::system::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
    }

    void read_head()
    {
        // Each kept-alive answer loops back here; once the server is stopping, the connection
        // closes instead of reading another request.
        if (server_.stopping())
            return close();
        // A fresh parser for each request; buf_ keeps any bytes already read past the previous
        // message, such as a pipelined request.
        head_.emplace();
        head_->header_limit(kHeaderLimit);
        // The limit of the body is the plan's (JSON or upload), set once the
        // head is known; here only the largest the service takes at all.
        head_->body_limit(std::max<uint64_t>(server_.config().maxBody, server_.config().maxUpload));
        // The first request of a connection gets the header deadline; a
        // kept-alive one may first idle.
        lowest().expires_after(std::chrono::seconds(requests_ == 0
                                                        ? server_.config().headerTimeout
                                                        : server_.config().idleTimeout));
        // The only phase in which stop() closes the connection at once.
        waiting_ = true;
        with_stream([&](auto &s) {
            http::async_read_header(s, buf_, *head_,
                                    [self = shared_from_this()](boost::system::error_code ec,
                                                                size_t) { self->on_head(ec); });
        });
    }

    void on_head(boost::system::error_code ec)
    {
        waiting_ = false;
        // Parser errors named below get an answer that also closes the connection; any other
        // error, such as a timeout, reset or end of stream, closes silently.
        if (ec) {
            if (ec == http::error::header_limit) {
                Response r = Service::error(431, "GeneralError", {},
                                            "The request head is too large.");
                r.close = true;
                keepAlive_ = false;
                return send(std::move(r));
            }
            // A declared Content-Length beyond the larger of the two limits is caught while the
            // head is parsed.
            if (ec == http::error::body_limit) {
                Response r = Service::error(413, "PayloadTooLarge");
                r.close = true;
                keepAlive_ = false;
                // drain_ tells send to read off the body the client may still be sending before it
                // closes.
                drain_ = true;
                return send(std::move(r));
            }
            if (ec == http::error::bad_method || ec == http::error::bad_target ||
                ec == http::error::bad_version || ec == http::error::bad_field ||
                ec == http::error::bad_value || ec == http::error::bad_line_ending ||
                ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
                Response r = Service::error(400, "UnrecognizedRequestBody", {},
                                            "The request is not valid HTTP.");
                r.close = true;
                keepAlive_ = false;
                return send(std::move(r));
            }
            return close();
        }
        // Counts only heads that parsed; a count above zero gives the next read the idle deadline.
        ++requests_;
        const Head &h = head_->get();
        keepAlive_ = head_->keep_alive();
        method_ = h.method();
        plan_ = server_.service().begin(h, peer_);
        // A declared length over the plan's limit is refused before the body.
        const uint64_t limit = plan_.kind == Plan::Upload ? server_.config().maxUpload
                                                          : server_.config().maxBody;
        // Example: with maxBody 65536, a JSON request declaring Content-Length 70000 is refused
        // here before any body byte is read. A chunked body has no declared length and meets its
        // limit during the body read instead.
        if (plan_.kind != Plan::Respond && head_->content_length() &&
            *head_->content_length() > limit) {
            Response r = Service::error(413, "PayloadTooLarge");
            r.close = true;
            keepAlive_ = false;
            drain_ = true;
            return send(std::move(r));
        }
        switch (plan_.kind) {
        case Plan::Respond:
            // A body that is not read cannot be skipped over reliably.
            if (!head_->is_done()) {
                keepAlive_ = false;
                drain_ = true;
            }
            return send(std::move(plan_.response));
        case Plan::ReadBody:
            if (head_->is_done()) {
                // No body (a GET): answered without another read.
                auto req = head_->release();
                // busy_ stays set from here until send starts writing.
                busy_ = true;
                // The lambda is called before call_service returns, so req and plan_ are still
                // alive when it reads them.
                return call_service([&](Reply r) {
                    server_.service().handle(req, std::string(), plan_.identity, peer_,
                                             std::move(r));
                });
            }
            return read_body();
        case Plan::Upload:
            return start_upload();
        }
    }

    void read_body()
    {
        // The string parser takes over the head parser's state, so the head is not read again;
        // only the body limit narrows to maxBody.
        body_.emplace(std::move(*head_));
        body_->body_limit(server_.config().maxBody);
        lowest().expires_after(std::chrono::seconds(server_.config().bodyTimeout));
        with_stream([&](auto &s) {
            http::async_read(s, buf_, *body_,
                             [self = shared_from_this()](boost::system::error_code ec, size_t) {
                                 self->on_body(ec);
                             });
        });
    }

    void on_body(boost::system::error_code ec)
    {
        // keepAlive_ is left as it was, but r.close makes send close the connection anyway.
        if (ec == http::error::body_limit) {
            Response r = Service::error(413, "PayloadTooLarge");
            r.close = true;
            drain_ = true;
            return send(std::move(r));
        }
        if (ec)
            return close();
        auto req = body_->release();
        busy_ = true;
        call_service([&](Reply r) {
            server_.service().handle(req.base(), std::move(req.body()), plan_.identity, peer_,
                                     std::move(r));
        });
    }

    /*
     * Runs a service call. An answer given during the call (the usual case:
     * reads from the service's copies) is sent from here once the call is
     * back and the service's lock is free, without a hop through the queue;
     * an answer that comes later (a library call) is posted to this
     * connection's strand.
     */
    template <typename Fn> void call_service(Fn &&fn)
    {
        struct Pending {
            std::mutex mu;
            bool returned = false;
            std::optional<Response> early;
        };
        auto pending = std::make_shared<Pending>();
        // The reply may run on another thread; the mutex decides whether it came before fn
        // returned.
        fn([self = shared_from_this(), pending](Response r) {
            {
                std::lock_guard<std::mutex> lock(pending->mu);
                // Before fn returns, the answer is only parked, so send never runs while the
                // service is still inside the call.
                if (!pending->returned) {
                    pending->early = std::move(r);
                    return;
                }
            }
            // After the return, the answer is posted to the connection's executor, because send
            // works on the stream.
            asio::post(self->lowest().get_executor(),
                       [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
        });
        std::optional<Response> early;
        {
            std::lock_guard<std::mutex> lock(pending->mu);
            // From here on, a reply takes the posting path.
            pending->returned = true;
            early = std::move(pending->early);
        }
        if (early)
            send(std::move(*early));
    }

    void start_upload()
    {
        // The sink is built from the boundary the plan found in the head. The buffer_body parser
        // then writes body bytes straight into chunk_, up to kChunk per read.
        sink_ = server_.service().make_sink(plan_.boundary);
        upload_.emplace(std::move(*head_));
        upload_->body_limit(server_.config().maxUpload);
        chunk_.resize(kChunk);
        // A client that waits for leave to send gets it now rather than
        // after its own timeout.
        if (beast::iequals(upload_->get()[http::field::expect], "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                           11);
            lowest().expires_after(std::chrono::seconds(server_.config().bodyTimeout));
            with_stream([&](auto &s) {
                http::async_write(s, *cont,
                                  [self = shared_from_this(), cont](boost::system::error_code ec,
                                                                    size_t) {
                                      if (ec)
                                          return self->close();
                                      self->read_chunk();
                                  });
            });
            return;
        }
        read_chunk();
    }

    void read_chunk()
    {
        // Each read points the parser at the whole of chunk_ again; afterwards, body().size is the
        // part left unfilled.
        upload_->get().body().data = chunk_.data();
        upload_->get().body().size = chunk_.size();
        lowest().expires_after(std::chrono::seconds(server_.config().bodyTimeout));
        with_stream([&](auto &s) {
            http::async_read_some(s, buf_, *upload_,
                                  [self = shared_from_this()](boost::system::error_code ec,
                                                              size_t) { self->on_chunk(ec); });
        });
    }

    void on_chunk(boost::system::error_code ec)
    {
        // need_buffer only means chunk_ filled up; the bytes in it are good.
        if (ec == http::error::need_buffer)
            ec = {};
        // Example: with chunk_ at 65536 bytes and body().size ending at 1536, got is 64000 bytes
        // to feed.
        const size_t got = chunk_.size() - upload_->get().body().size;
        if (ec == http::error::body_limit) {
            // Dropping the sink before answering discards the partial upload.
            sink_.reset();
            Response r = Service::error(413, "PayloadTooLarge");
            r.close = true;
            drain_ = true;
            return send(std::move(r));
        }
        if (ec) {
            // Cut off: whatever arrived goes (the sink removes its file).
            sink_.reset();
            return close();
        }
        // A sink that refuses the data supplies its reason, which goes into the 400 answer.
        if (got > 0 && !sink_->feed(chunk_.data(), got)) {
            const std::string why = sink_->error();
            sink_.reset();
            Response r = Service::error(400, "UnrecognizedRequestBody", {},
                                        "The multipart body is malformed: " + why + ".");
            r.close = true;
            drain_ = true;
            return send(std::move(r));
        }
        // The body deadline is reset on every chunk, so a slow but steady upload is not cut off.
        if (!upload_->is_done())
            return read_chunk();
        auto req = upload_->release();
        busy_ = true;
        call_service([&](Reply r) {
            // The sink moves to the service together with the request, leaving sink_ empty.
            server_.service().handle_upload(req.base(), std::move(sink_), plan_.check,
                                            plan_.identity, std::move(r));
        });
    }

    void send(Response r)
    {
        // A delay is kept by waiting on timer_ and then calling send again with the delay cleared.
        // Example: with r.delay 2, the answer goes out about two seconds later.
        if (r.delay > 0) {
            const unsigned d = r.delay;
            r.delay = 0;
            timer_.expires_after(std::chrono::seconds(d));
            timer_.async_wait([self = shared_from_this(), r = std::move(r)](
                                  const boost::system::error_code &) mutable {
                self->send(std::move(r));
            });
            return;
        }
        busy_ = false;
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(11);
        res->result(r.status);
        if (!r.contentType.empty())
            res->set(http::field::content_type, r.contentType);
        // The prefix test also matches "application/json; charset=utf-8"; only JSON answers carry
        // OData-Version.
        if (r.contentType.compare(0, 16, "application/json") == 0)
            res->set("OData-Version", "4.0");
        res->set(http::field::server, "zokfwd");
        res->set("Strict-Transport-Security", "max-age=31536000");
        // Service headers are set after the defaults, so they can replace Server or the others.
        for (auto &h : r.headers)
            res->set(h.first, h.second);
        // An answer to HEAD gets the length the body would have, but no body.
        if (method_ != http::verb::head)
            res->body() = std::move(r.body);
        else
            res->set(http::field::content_length, std::to_string(r.body.size()));
        // The connection stays open only if the request allowed it, the answer does not ask to
        // close, and the server is not stopping.
        const bool keep = keepAlive_ && !r.close && !server_.stopping();
        res->keep_alive(keep);
        // prepare_payload is skipped for HEAD, since on the empty body it would replace the
        // Content-Length set above.
        if (method_ != http::verb::head)
            res->prepare_payload();
        lowest().expires_after(std::chrono::seconds(server_.config().bodyTimeout));
        with_stream([&](auto &s) {
            http::async_write(s, *res,
                              [self = shared_from_this(), res, keep](boost::system::error_code ec,
                                                                     size_t) {
                                  // After a refused body the leftover is drained first; otherwise
                                  // a closing answer ends the connection, and a kept one reads the
                                  // next request.
                                  if (!ec && !keep && self->drain_)
                                      return self->drain(0);
                                  if (ec || !keep)
                                      return self->finish();
                                  self->read_head();
                              });
        });
    }

    /* After an early answer the client may still be sending the body it
     * began: read and drop some of it, so that closing does not reset the
     * connection under the answer before the client has read it. */
    void drain(size_t total)
    {
        // The first call sets one 3-second deadline for the whole drain; later calls keep it.
        if (total == 0)
            lowest().expires_after(std::chrono::seconds(3));
        // Example: with 64 KiB reads, about 129 full reads pass before total exceeds 8 MiB and the
        // drain stops.
        if (total > kDrainLimit)
            return finish();
        chunk_.resize(kChunk);
        with_stream([&](auto &s) {
            s.async_read_some(asio::buffer(chunk_),
                              [self = shared_from_this(), total](boost::system::error_code ec,
                                                                 size_t n) {
                                  if (ec)
                                      return self->finish();
                                  self->drain(total + n);
                              });
        });
    }

    void finish()
    {
        // TLS gets a close_notify within 2 seconds, whatever its outcome, before the socket
        // closes; plain TCP closes at once.
        if (tlsStream_) {
            lowest().expires_after(std::chrono::seconds(2));
            tlsStream_->async_shutdown(
                [self = shared_from_this()](const boost::system::error_code &) { self->close(); });
            return;
        }
        close();
    }

    HttpServer &server_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tlsStream_;
    std::optional<beast::tcp_stream> plain_;
    // Carries leftover bytes between the head, body and upload parsers, and across requests.
    beast::flat_buffer buf_{8192};
    // Only one parser is in use at a time, and each takes the previous one's state by move.
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> body_;
    std::optional<http::request_parser<http::buffer_body>> upload_;
    // Target of upload reads and scratch space for drain reads.
    std::vector<char> chunk_;
    std::unique_ptr<UploadSink> sink_;
    // Used only to hold back delayed answers.
    asio::steady_timer timer_;
    Plan plan_;
    std::string peer_;
    http::verb method_ = http::verb::get;
    bool keepAlive_ = true;
    bool waiting_ = false;
    // Once set, it stays set; every path that sets it also closes the connection after the answer.
    bool drain_ = false;
    bool busy_ = false;
    unsigned requests_ = 0;
};

HttpServer::HttpServer(asio::io_context &io, const Config &cfg, Service &service,
                       asio::ssl::context *tls)
    : io_(io), cfg_(cfg), service_(service), tls_(tls), acceptor_(asio::make_strand(io))
{
}

std::string HttpServer::listen()
{
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(cfg_.listenHost, ec), cfg_.listenPort);
    if (ec)
        return "bad listen address " + cfg_.listenHost;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) {
        // Close-on-exec is set right after open, before bind. reuse_address lets a restart bind
        // while old connections linger in TIME_WAIT.
        cloexec(acceptor_.native_handle());
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor_.bind(ep, ec);
    }
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return "cannot listen on " + cfg_.listenHost + ":" + std::to_string(cfg_.listenPort) +
               ": " + ec.message();
    return std::string();
}

uint16_t HttpServer::port() const
{
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    // With listen port 0, this is the port the system chose; it is 0 when nothing is bound.
    return ec ? 0 : ep.port();
}

void HttpServer::start()
{
    accept();
}

void HttpServer::accept()
{
    // Each accepted socket goes on a new strand from io_, so connections do not serialize each
    // other when io_ runs on several threads.
    acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec,
                                                          tcp::socket sock) {
        // After stop, the loop ends without re-arming, and a socket just accepted is dropped.
        if (stopping_ || !acceptor_.is_open())
            return;
        if (!ec) {
            cloexec(sock.native_handle());
            // Example: with maxConnections 64 and 64 live, the 65th socket is closed without any
            // response.
            if (live() >= cfg_.maxConnections) {
                // Over the bound: the newcomer is turned away at once rather
                // than queued behind connections that may idle for long.
                boost::system::error_code ignored;
                sock.close(ignored);
            } else {
                // Nagle's delay is turned off so small answers are not held back; the error from
                // this option is not acted on.
                sock.set_option(tcp::no_delay(true), ec);
                std::make_shared<Connection>(*this, std::move(sock), tls_)->start();
            }
        }
        // Re-armed after every accept, whether it failed or not.
        accept();
    });
}

void HttpServer::add(Connection *c, std::weak_ptr<Connection> w)
{
    std::lock_guard<std::mutex> lock(liveMu_);
    // Keyed by raw pointer, so the destructor, which can no longer produce a shared_ptr, can still
    // remove its entry.
    live_[c] = std::move(w);
}

void HttpServer::remove(Connection *c)
{
    std::lock_guard<std::mutex> lock(liveMu_);
    live_.erase(c);
}

size_t HttpServer::live()
{
    std::lock_guard<std::mutex> lock(liveMu_);
    return live_.size();
}

void HttpServer::stop()
{
    // The flag is set first so that accept, read_head and send see it. The acceptor is closed on
    // its own strand.
    stopping_ = true;
    asio::post(acceptor_.get_executor(), [this]() {
        boost::system::error_code ec;
        acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<Connection>> all;
    {
        // Connections are locked into shared_ptrs under the mutex but stopped outside it, so a
        // destructor that calls remove cannot block on liveMu_ held here.
        std::lock_guard<std::mutex> lock(liveMu_);
        for (auto &e : live_)
            if (auto c = e.second.lock())
                all.push_back(c);
    }
    for (auto &c : all)
        c->stop();
}

std::string make_tls_context(asio::ssl::context &ctx, const std::string &cert,
                             const std::string &key)
{
    boost::system::error_code ec;
    // Refuses SSLv2, SSLv3, TLS 1.0 and TLS 1.1.
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                    ec);
    ctx.use_certificate_chain_file(cert, ec);
    if (ec)
        return "cannot load the certificate " + cert + ": " + ec.message();
    ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec)
        return "cannot load the key " + key + ": " + ec.message();
    // Server-side session caching with a fixed session id context lets returning clients resume
    // TLS sessions.
    SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_SERVER);
    // An idle kept-alive connection gives its record buffers back.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_id_context(ctx.native_handle(),
                                   reinterpret_cast<const unsigned char *>("zokfwd"), 6);
    return std::string();
}

} // namespace zokfwd
