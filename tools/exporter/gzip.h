// gzip (RFC 1952) through zlib, for answers to scrapers that take it.
#ifndef NLAPI_EXPORTER_GZIP_H
#define NLAPI_EXPORTER_GZIP_H

#include <string>
#include <string_view>

namespace exporter {

// The text compressed at zlib's fastest level, as Prometheus's own client
// libraries compress their answers; throws std::runtime_error when zlib fails.
std::string gzipped(std::string_view text);

} // namespace exporter

#endif
