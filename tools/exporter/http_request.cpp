#include "http_request.h"

#include <algorithm>
#include <cctype>

namespace exporter {
namespace {

constexpr unsigned bad_request = 400;
constexpr unsigned uri_too_long = 414;
constexpr unsigned headers_too_large = 431;
constexpr unsigned version_not_supported = 505;

// Empty lines a client may send before its request line (one after a body,
// say); more are not a request.
constexpr unsigned empty_lines_allowed = 1;
// The largest Content-Length taken, as Go's servers take it: 2^63 - 1.
constexpr unsigned long long content_length_limit = (1ull << 63) - 1;
// The room kept for Accept-Encoding values, over every such header.
constexpr size_t accept_encoding_limit = 1024;

// RFC 9110's tchar: the bytes of a method or a header name.
bool is_token_char(unsigned char c)
{
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A byte no line of a request head may hold: the control characters but
// the tab (the carriage return is looked at with its line's end).
bool is_forbidden(unsigned char c)
{
    // Bytes from 0x80 up pass here and may stand in header values; take_request_line() refuses
    // them in a target.
    return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f;
}

// The bytes of a Host value or an authority: a host name, an IPv4 address
// or a bracketed IPv6 one, and a port.
bool is_authority(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    });
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Calls `take` with each trimmed element of a comma-separated list.
template <typename Take> void for_each_element(std::string_view list, Take take)
{
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        take(trimmed(list.substr(start, comma - start)));
        start = comma + 1;
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path of a request target, percent-decoded; false for a malformed
// escape or an escaped NUL (which would cut the path short wherever it is
// taken as a C string).
bool decode_path(std::string_view target, std::string &path)
{
    // The query is cut off before decoding, so an escaped %3F stays part of the path instead of
    // starting a query.
    const size_t query = target.find_first_of("?#");
    if (query != std::string_view::npos)
        target = target.substr(0, query);
    path.clear();
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            path += target[i];
            continue;
        }
        // Both digits must lie inside the target: in "/a%2" the escape has only one, so high
        // becomes -1 and the path is refused. "%2F" gives 2 * 16 + 15 = 47, a slash.
        const int high = i + 2 < target.size() ? hex_value(target[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(target[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0))
            return false;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The origin form of a target: "/path?query" as it stands, and the absolute
// form "http://authority/path?query" without its scheme and authority. An
// absolute form must name an authority without user information and have a
// path: "http://x?/metrics" has none (its "/metrics" is the query).
bool origin_form(std::string_view target, std::string_view &origin)
{
    if (!target.empty() && target.front() == '/') {
        origin = target;
        return true;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() <= scheme.size() || !equals_ignoring_case(target.substr(0, scheme.size()), scheme))
            continue;
        const size_t end = target.find_first_of("/?#", scheme.size());
        const std::string_view authority = target.substr(scheme.size(), end - scheme.size());
        if (end == std::string_view::npos || target[end] != '/' || authority.empty() || !is_authority(authority))
            return false;
        origin = target.substr(end);
        return true;
    }
    return false;
}

// The quality of an Accept-Encoding element's parameters ("q=0.5"); 1 without one.
double quality(std::string_view parameters)
{
    double q = 1;
    size_t at = 0;
    while (at < parameters.size()) {
        const size_t semicolon = std::min(parameters.find(';', at), parameters.size());
        const std::string_view parameter = trimmed(parameters.substr(at, semicolon - at));
        at = semicolon + 1;
        if (parameter.size() < 2 || std::tolower(static_cast<unsigned char>(parameter[0])) != 'q' ||
            parameter[1] != '=')
            continue;
        q = 0;
        double scale = 1;
        bool fraction = false;
        for (char c : parameter.substr(2)) {
            if (c == '.' && !fraction) {
                fraction = true;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                if (fraction)
                    q += (c - '0') * (scale /= 10);
                else
                    q = q * 10 + (c - '0');
            } else {
                return 0; // malformed: not taken
            }
        }
    }
    return q;
}

} // namespace

bool accepts_gzip(std::string_view accept_encoding)
{
    std::optional<double> gzip, any;
    for_each_element(accept_encoding, [&](std::string_view element) {
        const size_t semicolon = std::min(element.find(';'), element.size());
        const std::string_view coding = trimmed(element.substr(0, semicolon));
        const double q = quality(element.substr(semicolon == element.size() ? semicolon : semicolon + 1));
        if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip"))
            gzip = std::max(gzip.value_or(0), q);
        else if (coding == "*")
            any = std::max(any.value_or(0), q);
    });
    return gzip ? *gzip > 0 : any.value_or(0) > 0;
}

// Starts from a new object so that no field of the last request is left over. Offsets return to 0,
// so the caller must first remove consumed() bytes from its buffer.
void RequestParser::reset()
{
    *this = RequestParser(limit_);
}

RequestParser::State RequestParser::fail(unsigned status)
{
    status_ = status;
    state_ = State::failed;
    return state_;
}

RequestParser::State RequestParser::advance(std::string_view buffer)
{
    while (state_ == State::reading) {
        // Resumes behind the bytes checked by earlier calls, so a head that trickles in is not
        // scanned from its start each time.
        size_t at = line_start_ + scanned_;
        while (at < buffer.size() && buffer[at] != '\n') {
            if (is_forbidden(static_cast<unsigned char>(buffer[at])))
                return fail(bad_request);
            ++at;
        }
        // Bytes up to the end of this line, its line feed included, or all received if the line is
        // still open. An endless line is thus refused without waiting for its end.
        const size_t head_size = at < buffer.size() ? at + 1 : buffer.size();
        if (head_size > limit_)
            return fail(seen_request_line_ ? headers_too_large : uri_too_long);
        if (at >= buffer.size()) {
            scanned_ = at - line_start_;
            return state_;
        }
        std::string_view line = buffer.substr(line_start_, at - line_start_);
        // Moved on before the line is taken: when the empty line ends the head, consumed() already
        // counts it.
        line_start_ = at + 1;
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A carriage return anywhere else would end the line for some
        // readers and not for others.
        if (line.find('\r') != std::string_view::npos)
            return fail(bad_request);
        take_line(line);
    }
    return state_;
}

RequestParser::State RequestParser::take_line(std::string_view line)
{
    if (!seen_request_line_) {
        if (!line.empty())
            return take_request_line(line);
        return ++empty_lines_ > empty_lines_allowed ? fail(bad_request) : state_;
    }
    return line.empty() ? end_of_head() : take_header(line);
}

RequestParser::State RequestParser::end_of_head()
{
    // HTTP/1.1 names its host once: a request without one, or with two that
    // different readers would take differently, is refused.
    if ((request_.minor_version >= 1 && hosts_ == 0) || hosts_ > 1)
        return fail(bad_request);
    // A length beside a chunked body leaves where the next request starts to
    // the reader: the smuggler's way in.
    if (content_length_ && chunked_)
        return fail(bad_request);
    request_.has_body = chunked_ || content_length_.value_or(0) > 0;
    const bool persistent =
        request_.minor_version >= 1 ? !connection_close_ : connection_keep_alive_ && !connection_close_;
    // The body is not read: the connection ends after the answer.
    request_.keep_alive = persistent && !request_.has_body;
    state_ = State::done;
    return state_;
}

RequestParser::State RequestParser::take_request_line(std::string_view line)
{
    seen_request_line_ = true;
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces are wanted: "GET /metrics HTTP/1.1" has them at 3 and 12, which gives a
    // target of 12 - 3 - 1 = 8 bytes.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return fail(bad_request);
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!is_token(method) || target.empty())
        return fail(bad_request);
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return fail(bad_request);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
        version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
        return fail(bad_request);
    if (version[5] != '1')
        return fail(version_not_supported);
    // A minor version above 1 is treated as 1.1.
    request_.minor_version = version[7] == '0' ? 0 : 1;
    request_.method = method;
    std::string_view origin;
    if (target == "*") {
        request_.path = "*";
        return state_;
    }
    if (!origin_form(target, origin) || !decode_path(origin, request_.path))
        return fail(bad_request);
    return state_;
}

RequestParser::State RequestParser::take_content_length(std::string_view value)
{
    if (value.empty())
        return fail(bad_request);
    unsigned long long length = 0;
    for (char c : value) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (!std::isdigit(static_cast<unsigned char>(c)) || length > (content_length_limit - digit) / 10)
            return fail(bad_request);
        length = length * 10 + digit;
    }
    if (content_length_ && *content_length_ != length)
        return fail(bad_request);
    content_length_ = length;
    return state_;
}

RequestParser::State RequestParser::take_header(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
        return fail(bad_request); // a folded line (starting with a blank) included
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equals_ignoring_case(name, "host")) {
        ++hosts_;
        if (!is_authority(value))
            return fail(bad_request);
    } else if (equals_ignoring_case(name, "connection")) {
        for_each_element(value, [this](std::string_view option) {
            connection_close_ = connection_close_ || equals_ignoring_case(option, "close");
            connection_keep_alive_ = connection_keep_alive_ || equals_ignoring_case(option, "keep-alive");
        });
    } else if (equals_ignoring_case(name, "content-length")) {
        return take_content_length(value);
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
        chunked_ = true;
    } else if (equals_ignoring_case(name, "authorization")) {
        if (request_.authorization)
            return fail(bad_request);
        request_.authorization = std::string(value);
    } else if (equals_ignoring_case(name, "accept-encoding")) {
        accept_encoding_.append(accept_encoding_.empty() ? "" : ",").append(value.substr(0, accept_encoding_limit));
        accept_encoding_.resize(std::min(accept_encoding_.size(), accept_encoding_limit));
        request_.accepts_gzip = accepts_gzip(accept_encoding_);
    }
    return state_;
}

} // namespace exporter
