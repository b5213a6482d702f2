#include "gzip.h"

#include <zlib.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace exporter {
namespace {

// deflateInit2's window bits: 15 (zlib's largest window), plus 16 for a
// gzip header and trailer instead of zlib's.
constexpr int gzip_window_bits = 15 + 16;
constexpr int memory_level = 8; // zlib's default

struct DeflateEnd {
    void operator()(z_stream *stream) const noexcept { deflateEnd(stream); }
};

} // namespace

std::string gzipped(std::string_view text)
{
    if (text.size() > std::numeric_limits<uInt>::max() / 2)
        throw std::runtime_error("cannot compress: the text is too large for one zlib call");
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, gzip_window_bits, memory_level, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot compress: zlib failed to start");
    const std::unique_ptr<z_stream, DeflateEnd> owner(&stream);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // deflateBound's room takes the whole text in one call.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error(std::string("cannot compress: ") + (stream.msg != nullptr ? stream.msg : "zlib failed"));
    out.resize(stream.total_out);
    return out;
}

} // namespace exporter
