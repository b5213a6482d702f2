// Reading an HTTP/1.x request head as its bytes come in: the request line
// and the headers, checked line by line as each line is complete, so that a
// client sending bytes no request can hold is refused at once and one
// trickling its request is looked at once per line. Only what the exporter
// needs is kept: method, path (percent-decoded, without the query), whether
// the connection stays open, whether a body follows, the credentials and
// whether the client takes gzip.
//
// Refused with 400: a byte no head may hold (a control character, a carriage
// return that does not end its line), a malformed request line or header, a
// method that is not a token, a target that is neither "/path" nor
// "http://authority/path" (nor "*"), an HTTP/1.1 request without a Host or
// with two, a Content-Length that is not a number below 2^63 or that
// differs from another, Content-Length beside Transfer-Encoding, two
// Authorization headers, more than one empty line before the request line.
// Versions other than 1.x are 505, a request line beyond the limit 414, a
// head beyond it 431.
#ifndef NLAPI_EXPORTER_HTTP_REQUEST_H
#define NLAPI_EXPORTER_HTTP_REQUEST_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace exporter {

struct HttpRequest {
    std::string method;
    std::string path;      // decoded, without "?query"
    int minor_version = 1; // HTTP/1.0 or HTTP/1.1
    bool keep_alive = true;
    bool has_body = false;      // Content-Length above 0, or Transfer-Encoding
    bool accepts_gzip = false;  // Accept-Encoding takes gzip (q above 0)
    std::optional<std::string> authorization; // the header's value, as sent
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
    State take_content_length(std::string_view value);
    State end_of_head();

    size_t limit_;
    State state_ = State::reading;
    unsigned status_ = 0;
    size_t line_start_ = 0; // where the first line not yet taken starts
    size_t scanned_ = 0;    // bytes of that line already checked
    bool seen_request_line_ = false;
    unsigned empty_lines_ = 0; // before the request line
    unsigned hosts_ = 0;
    bool connection_close_ = false;
    bool connection_keep_alive_ = false;
    bool chunked_ = false; // Transfer-Encoding seen
    std::optional<unsigned long long> content_length_;
    std::string accept_encoding_; // every Accept-Encoding value, joined
    HttpRequest request_;
};

// Whether an Accept-Encoding value takes gzip: "gzip", "x-gzip" or "*" with
// a quality above 0, gzip's own entry ruling over "*".
bool accepts_gzip(std::string_view accept_encoding);

} // namespace exporter

#endif
