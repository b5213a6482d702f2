// libFuzzer target for the exporter's request reader and its credentials
// decoder: a connection's bytes read as the server reads them, in pieces of
// the sizes the input gives, request after request (each one's head taken
// off the buffer once done), against the same bytes read whole; and every
// Authorization value decoded as basic credentials.
//
// Input: a count byte N, then N bytes each the size of a piece (the last
// piece takes the rest), then the connection's bytes.
#include "fuzz_support.h"
#include "http_auth.h"
#include "http_request.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t limit = 4096;

struct Outcome {
    exporter::RequestParser::State state;
    unsigned status;
    std::vector<exporter::HttpRequest> requests;
};

bool same(const exporter::HttpRequest &a, const exporter::HttpRequest &b)
{
    return a.method == b.method && a.path == b.path && a.minor_version == b.minor_version &&
           a.keep_alive == b.keep_alive && a.has_body == b.has_body && a.accepts_gzip == b.accepts_gzip &&
           a.authorization == b.authorization;
}

void look_at(const exporter::HttpRequest &request)
{
    fuzz::touch(request.method.data(), request.method.size());
    fuzz::touch(request.path.data(), request.path.size());
    if (request.authorization) {
        if (const auto credentials = exporter::basic_credentials(*request.authorization)) {
            fuzz::touch(credentials->user.data(), credentials->user.size());
            fuzz::touch(credentials->password.data(), credentials->password.size());
        }
    }
}

// What the server makes of the bytes arriving in these pieces: requests are
// taken while whole, as on a kept-alive connection.
Outcome read_connection(const std::string &bytes, const std::vector<size_t> &pieces)
{
    Outcome outcome{};
    exporter::RequestParser parser(limit);
    std::string buffer;
    size_t at = 0;
    for (size_t piece = 0; at < bytes.size(); ++piece) {
        const size_t size = piece < pieces.size() ? pieces[piece] : bytes.size() - at;
        buffer.append(bytes, at, size);
        at += size;
        while (parser.advance(buffer) == exporter::RequestParser::State::done) {
            if (parser.consumed() == 0 || parser.consumed() > buffer.size())
                std::abort();
            look_at(parser.request());
            outcome.requests.push_back(parser.request());
            if (!parser.request().keep_alive)
                break;
            buffer.erase(0, parser.consumed());
            parser.reset();
        }
        if (parser.state() != exporter::RequestParser::State::reading ||
            (!outcome.requests.empty() && !outcome.requests.back().keep_alive))
            break;
    }
    outcome.state = parser.state();
    outcome.status = parser.status();
    if (outcome.state == exporter::RequestParser::State::failed &&
        outcome.status != 400 && outcome.status != 414 && outcome.status != 431 && outcome.status != 505)
        std::abort();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t count = std::min<size_t>(data[0], size - 1);
    std::vector<size_t> pieces;
    for (size_t i = 0; i < count; ++i)
        pieces.push_back(data[1 + i]);
    const std::string bytes(reinterpret_cast<const char *>(data) + 1 + count, size - 1 - count);
    const Outcome in_pieces = read_connection(bytes, pieces);
    const Outcome whole = read_connection(bytes, {});
    // How the bytes arrive changes nothing of what is read.
    if (in_pieces.state != whole.state || in_pieces.status != whole.status ||
        in_pieces.requests.size() != whole.requests.size())
        std::abort();
    for (size_t i = 0; i < whole.requests.size(); ++i)
        if (!same(in_pieces.requests[i], whole.requests[i]))
            std::abort();
    exporter::accepts_gzip(bytes);
    return 0;
}
