/*
 * The library runs in a helper process of its own: `zokfwd
 * --library-helper`, started with fork and exec, single-threaded, in its own
 * session. Every library call (inventory, package check, update start) is
 * made there, one at a time, asked for over a socket pair with one JSON
 * object per line. The update back ends that the library forks are the
 * helper's children: the daemon's threads, TLS state and sockets never
 * reach them, and a restart of the daemon leaves them running.
 */
#ifndef ZOKFWD_LIBRARY_H
#define ZOKFWD_LIBRARY_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace zokfwd {

/* The helper's main loop on descriptor `fd`; returns the exit status. */
int library_helper_main(int fd);

class LibraryClient {
public:
    using Callback = std::function<void(bool ok, const nlohmann::json &reply)>;

    LibraryClient(boost::asio::io_context &io, std::string exe);
    ~LibraryClient();

    /* Queues a request (from any thread); `cb` runs on the client's strand
     * with the reply, or with ok = false when the helper died or could not
     * be started. */
    void call(nlohmann::json request, Callback cb);
    /* Closes the socket: the helper ends after its current call. */
    void shutdown();
    bool idle() const { return pending_.load() == 0; }

private:
    struct Job {
        std::string line;
        Callback cb;
    };
    bool spawn();
    void next();
    void finish(bool ok, const nlohmann::json &reply);
    void reap();

    void close_now();

    boost::asio::io_context &io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::atomic<int> pending_{0};
    std::string exe_;
    std::unique_ptr<boost::asio::local::stream_protocol::socket> sock_;
    boost::asio::streambuf in_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool closed_ = false;
    int pid_ = -1;
};

} // namespace zokfwd

#endif
