// The answers the HTTP server gives: the landing page, error answers with
// their reason phrase as the text, and the head of any answer (status,
// type, length, the headers that go with it, the operator's extra headers
// and the connection's fate).
#ifndef NLAPI_EXPORTER_HTTP_ANSWER_H
#define NLAPI_EXPORTER_HTTP_ANSWER_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

struct Answer {
    unsigned status = 200;
    const char *content_type = "text/plain; charset=utf-8";
    std::shared_ptr<const std::string> body;
    bool allow = false;        // "Allow: GET, HEAD" (405)
    bool authenticate = false; // "WWW-Authenticate: Basic" (401)
    bool retry_later = false;  // "Retry-After: 1" (503)
    bool gzip = false;         // the body is gzip
    bool varies = false;       // by Accept-Encoding (/metrics)
};

enum class ConnectionHeader { none, close, keep_alive };

const char *reason_phrase(unsigned status);
// An answer whose text is its reason phrase ("Not Found\n").
Answer error_answer(unsigned status);
Answer landing_page();

// The head of the answer, with the extra headers and the connection header.
std::string answer_head(const Answer &answer, const std::vector<std::pair<std::string, std::string>> &extra_headers,
                        ConnectionHeader connection);

// What the server sends a client that spoke plain HTTP to its TLS port, as
// Go's servers do, before it closes the connection.
inline constexpr char plain_http_to_tls_answer[] =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

} // namespace exporter

#endif
