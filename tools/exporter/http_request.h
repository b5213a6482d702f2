// Reading an HTTP/1.x request head as its bytes come in: the request line
// and the headers, checked line by line as each line is complete, so that a
// client sending bytes no request can hold is refused at once and one
// trickling its request is looked at once per line. Only what the exporter
// needs is kept: method, path (percent-decoded, without the query),
// whether the connection stays open and whether a body follows.
#ifndef NLAPI_EXPORTER_HTTP_REQUEST_H
#define NLAPI_EXPORTER_HTTP_REQUEST_H

#include <cstddef>
#include <string>
#include <string_view>

namespace exporter {

struct HttpRequest {
    std::string method;
    std::string path;   // decoded, without "?query"
    int minor_version = 1; // HTTP/1.0 or HTTP/1.1
    bool keep_alive = true;
    bool has_body = false; // Content-Length above 0, or Transfer-Encoding
};

class RequestParser {
public:
    enum class State { reading, done, failed };

    // The head (request line and headers with their line ends) may take at
    // most `limit` bytes.
    explicit RequestParser(size_t limit) : limit_(limit) {}

    // Looks at what `buffer` (everything received for this request so far,
    // the bytes looked at before included) adds. Once done, consumed() bytes
    // of the buffer are the head; once failed, status() is the answer's.
    State advance(std::string_view buffer);
    State state() const { return state_; }
    unsigned status() const { return status_; }
    size_t consumed() const { return line_start_; }
    const HttpRequest &request() const { return request_; }
    // For the next request on the same connection.
    void reset();

private:
    State fail(unsigned status);
    State take_line(std::string_view line);
    State take_request_line(std::string_view line);
    State take_header(std::string_view line);

    size_t limit_;
    State state_ = State::reading;
    unsigned status_ = 0;
    size_t line_start_ = 0; // where the first line not yet taken starts
    size_t scanned_ = 0;    // bytes of that line already checked
    bool seen_request_line_ = false;
    bool connection_close_ = false;
    bool connection_keep_alive_ = false;
    HttpRequest request_;
};

} // namespace exporter

#endif
