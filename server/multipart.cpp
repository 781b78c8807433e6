/*
 * Parses a multipart/form-data body incrementally: feed() takes the body in chunks of any size and
 * walks a state machine from the preamble through each part's delimiter, headers and data to the
 * closing delimiter. buf_ holds only bytes not yet resolved, so it never accumulates a whole
 * part's data. Part headers go to the begin handler and data to the data handler in as many pieces
 * as arrive, and the end handler runs at each part's closing delimiter. A handler refusal or
 * malformed input moves the reader to Failed for good, keeping the first reason in error_.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>

namespace zokfwd {

namespace {

// Cap on the bytes of one part's header block. The parse fails once the block exceeds it, or once
// the buffer exceeds it while no blank line has been found yet.
constexpr size_t kMaxPartHeaders = 8192;

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips only spaces and tabs from both ends; an all-blank string gives the empty string.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

/* Parameters of a header value: `; key=value` or `; key="quoted"`. */
bool header_param(const std::string &value, const std::string &key, std::string &out)
{
    // Parameters start after the first ';', so the header's main value is never matched as a key.
    // The first parameter with the wanted key wins, and a parameter without '=' or with an
    // unterminated quote ends the search with false. Example: for `form-data; name="file";
    // filename="a\"b.bin"` and key "filename", the quoted loop drops the backslash and returns
    // a"b.bin.
    size_t i = value.find(';');
    while (i != std::string::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        size_t eq = value.find('=', i);
        if (eq == std::string::npos)
            return false;
        // Keys are compared lower-cased, so Name= matches "name"; values keep their case.
        const std::string k = lower(trim(value.substr(i, eq - i)));
        size_t j = eq + 1;
        std::string v;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                if (value[j] == '\\' && j + 1 < value.size())
                    ++j;
                v += value[j++];
            }
            if (j >= value.size())
                return false;
            ++j;
            i = value.find(';', j);
        } else {
            size_t semi = value.find(';', j);
            v = trim(value.substr(j, semi == std::string::npos ? std::string::npos : semi - j));
            i = semi;
        }
        if (k == key) {
            out = v;
            return true;
        }
    }
    return false;
}

} // namespace

// The media type is compared case-insensitively, but the boundary is read from the original text
// because boundaries are case-sensitive. An empty boundary, one over 70 characters (the RFC 2046
// limit) or any other media type gives the empty string.
std::string MultipartReader::boundary_of(const std::string &contentType)
{
    const std::string ct = lower(contentType);
    const std::string type = trim(ct.substr(0, ct.find(';')));
    if (type != "multipart/form-data")
        return std::string();
    std::string b;
    if (!header_param(contentType, "boundary", b) || b.empty() || b.size() > 70)
        return std::string();
    return b;
}

// Delimiters are searched for as CRLF, "--", boundary, so the boundary text inside part data
// without a line break before it does not end the part.
MultipartReader::MultipartReader(std::string boundary, Handler h)
    : delimiter_("\r\n--" + boundary), h_(std::move(h))
{
    // The first delimiter may open the body without the line break before
    // it: reading as if the body began with one covers both.
    buf_ = "\r\n";
}

// Only the first reason is kept, so a later fail() call does not overwrite it.
bool MultipartReader::fail(const std::string &why)
{
    if (error_.empty())
        error_ = why;
    state_ = State::Failed;
    return false;
}

bool MultipartReader::parse_headers(const std::string &block)
{
    // Reset for each part, so a part without a Content-Type or filename does not inherit the
    // previous part's. Unknown headers are ignored, and a repeated Content-Disposition overrides
    // the earlier one.
    part_ = PartInfo();
    size_t start = 0;
    bool disposition = false;
    while (start < block.size()) {
        size_t end = block.find("\r\n", start);
        if (end == std::string::npos)
            end = block.size();
        const std::string line = block.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return fail("a part header line has no ':'");
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (lower(trim(value.substr(0, value.find(';')))) != "form-data")
                return fail("a part is not form-data");
            if (!header_param(value, "name", part_.name))
                return fail("a part has no name");
            part_.hasFilename = header_param(value, "filename", part_.filename);
            disposition = true;
        } else if (name == "content-type") {
            part_.contentType = value;
        }
    }
    if (!disposition)
        return fail("a part has no Content-Disposition");
    return true;
}

bool MultipartReader::feed(const char *data, size_t size)
{
    if (state_ == State::Failed)
        return false;
    if (state_ == State::Done)
        return true; // the epilogue is ignored
    buf_.append(data, size);
    for (;;) {
        switch (state_) {
        case State::Preamble: {
            size_t pos = buf_.find(delimiter_);
            if (pos == std::string::npos) {
                // Keep only what may still begin a delimiter.
                if (buf_.size() >= delimiter_.size())
                    buf_.erase(0, buf_.size() - delimiter_.size() + 1);
                return true;
            }
            buf_.erase(0, pos + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter:
            if (buf_.size() < 2)
                return true;
            // "--" right after a delimiter marks the closing one; anything after it is epilogue,
            // which later feeds ignore.
            if (buf_.compare(0, 2, "--") == 0) {
                state_ = State::Done;
                buf_.clear();
                return true;
            }
            if (buf_.compare(0, 2, "\r\n") != 0) {
                // Transport padding (spaces) may follow a delimiter.
                size_t nl = buf_.find("\r\n");
                if (nl == std::string::npos) {
                    // Up to 256 bytes of padding are held while its line break has not arrived.
                    if (buf_.size() > 256)
                        return fail("garbage after a boundary");
                    return true;
                }
                if (trim(buf_.substr(0, nl)).size() != 0)
                    return fail("garbage after a boundary");
                buf_.erase(0, nl);
            }
            buf_.erase(0, 2);
            state_ = State::Headers;
            break;
        case State::Headers: {
            size_t end = buf_.find("\r\n\r\n");
            // A buffer that starts with CRLF means the blank line comes right after the
            // delimiter's line, so the header block is empty and only those 2 bytes are dropped
            // instead of 4.
            if (buf_.compare(0, 2, "\r\n") == 0)
                end = 0; // a part without headers
            if (end == std::string::npos) {
                if (buf_.size() > kMaxPartHeaders)
                    return fail("part headers too long");
                return true;
            }
            if (end > kMaxPartHeaders)
                return fail("part headers too long");
            if (!parse_headers(buf_.substr(0, end)))
                return false;
            buf_.erase(0, end + (end == 0 ? 2 : 4));
            if (h_.begin && !h_.begin(part_))
                return fail("part refused");
            state_ = State::Body;
            break;
        }
        case State::Body: {
            size_t pos = buf_.find(delimiter_);
            if (pos == std::string::npos) {
                // Everything but a possible start of the delimiter goes on.
                if (buf_.size() >= delimiter_.size()) {
                    // Holding back delimiter_.size() - 1 bytes is enough, because a full delimiter
                    // would already have been found. With the 7-byte delimiter and 100 buffered
                    // bytes, 94 go to the data handler and 6 stay.
                    size_t keep = delimiter_.size() - 1;
                    size_t emit = buf_.size() - keep;
                    if (h_.data && !h_.data(buf_.data(), emit))
                        return fail("part data refused");
                    buf_.erase(0, emit);
                }
                return true;
            }
            // The data before the delimiter has no trailing CRLF, since the delimiter begins with
            // it; that data goes out before end() closes the part.
            if (pos > 0 && h_.data && !h_.data(buf_.data(), pos))
                return fail("part data refused");
            if (h_.end && !h_.end())
                return fail("part refused");
            buf_.erase(0, pos + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::Done:
        case State::Failed:
            return state_ == State::Done;
        }
    }
}

} // namespace zokfwd
