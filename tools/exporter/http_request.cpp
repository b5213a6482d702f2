/*
 * Parses a request head piece by piece from a buffer that the caller owns and extends. advance()
 * cuts the buffer into lines and passes each to take_line(), which sends the first non-empty one
 * to take_request_line(), later ones to take_header(), and ends the head at an empty line. The
 * state goes from reading to done or failed and stays there until reset(). Between calls the
 * parser keeps offsets and no pointers, so the buffer may move in memory but must keep its earlier
 * bytes. request() is complete only once the state is done.
 */
#include "http_request.h"

#include <algorithm>
#include <cctype>

namespace exporter {
namespace {

constexpr unsigned bad_request = 400;
constexpr unsigned uri_too_long = 414;
constexpr unsigned headers_too_large = 431;
constexpr unsigned version_not_supported = 505;

// RFC 9110's tchar: the bytes of a method or a header name.
bool is_token_char(unsigned char c)
{
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!is_token_char(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A byte no line of a request head may hold: the control characters but
// the tab (the carriage return is looked at with its line's end).
bool is_forbidden(unsigned char c)
{
    // Bytes from 0x80 up pass here and may stand in header values; take_request_line() refuses
    // them in a target.
    return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f;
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

// The origin form of a target: "/path?query" as it stands, and the
// absolute form "http://host/path?query" without its scheme and authority.
bool origin_form(std::string_view target, std::string_view &origin)
{
    if (!target.empty() && target.front() == '/') {
        origin = target;
        return true;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && equals_ignoring_case(target.substr(0, scheme.size()), scheme)) {
            const size_t slash = target.find('/', scheme.size());
            origin = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            return true;
        }
    }
    return false;
}

} // namespace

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
        if (line.find('\r') != std::string_view::npos)
            return fail(bad_request);
        take_line(line);
    }
    return state_;
}

RequestParser::State RequestParser::take_line(std::string_view line)
{
    if (!seen_request_line_)
        return line.empty() ? state_ : take_request_line(line); // empty lines before a request are passed over
    if (!line.empty())
        return take_header(line);
    // HTTP/1.1 connections persist unless told to close, HTTP/1.0 ones only on keep-alive; close
    // wins if both are given.
    const bool persistent = request_.minor_version >= 1 ? !connection_close_ : connection_keep_alive_ && !connection_close_;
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

RequestParser::State RequestParser::take_header(std::string_view line)
{
    const size_t colon = line.find(':');
    // A blank before the colon fails too, since a blank is no token character.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
        return fail(bad_request); // a folded line (starting with a blank) included
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equals_ignoring_case(name, "connection")) {
        // For "keep-alive, close" start goes 0, 11, 18: two options, then past the size of 17. An
        // empty value gives one empty option, which matches neither.
        for (size_t start = 0; start <= value.size();) {
            const size_t comma = std::min(value.find(',', start), value.size());
            const std::string_view option = trimmed(value.substr(start, comma - start));
            connection_close_ = connection_close_ || equals_ignoring_case(option, "close");
            connection_keep_alive_ = connection_keep_alive_ || equals_ignoring_case(option, "keep-alive");
            start = comma + 1;
        }
    } else if (equals_ignoring_case(name, "content-length")) {
        if (value.empty())
            return fail(bad_request);
        // Only zero or not matters, so the number is never converted and cannot overflow; a list
        // such as "5, 5" is refused at its comma.
        bool nonzero = false;
        for (char c : value) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return fail(bad_request);
            nonzero = nonzero || c != '0';
        }
        request_.has_body = request_.has_body || nonzero;
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
        request_.has_body = true;
    }
    return state_;
}

} // namespace exporter
