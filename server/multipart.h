/*
 * A streaming reader of multipart/form-data bodies: parts arrive in pieces
 * of any size and are handed on as they come, so an uploaded package never
 * sits whole in memory.
 */
#ifndef ZOKFWD_MULTIPART_H
#define ZOKFWD_MULTIPART_H

#include <functional>
#include <string>

namespace zokfwd {

struct PartInfo {
    std::string name;
    std::string filename;
    bool hasFilename = false;
    std::string contentType;
};

class MultipartReader {
public:
    /* Return false from a callback to stop with that error. */
    struct Handler {
        std::function<bool(const PartInfo &)> begin;
        std::function<bool(const char *, size_t)> data;
        std::function<bool()> end;
    };

    MultipartReader(std::string boundary, Handler h);

    /* False on malformed input or when a callback refused; error() says
     * why. */
    bool feed(const char *data, size_t size);
    /* Whether the closing delimiter has been seen. */
    bool complete() const { return state_ == State::Done; }
    const std::string &error() const { return error_; }

    /* The boundary parameter of a Content-Type value, empty when it is not
     * multipart/form-data or has none. */
    static std::string boundary_of(const std::string &contentType);

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
    bool fail(const std::string &why);
    bool parse_headers(const std::string &block);

    std::string delimiter_; // "\r\n--" + boundary
    Handler h_;
    State state_ = State::Preamble;
    std::string buf_;
    std::string error_;
    PartInfo part_;
};

} // namespace zokfwd

#endif
