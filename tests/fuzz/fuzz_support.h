// What every fuzz target shares.
#ifndef NLAPI_FUZZ_SUPPORT_H
#define NLAPI_FUZZ_SUPPORT_H

#include <cstddef>

namespace fuzz {

inline volatile unsigned char sink;

// Reads every byte of a result, so that the sanitizers see a read of
// anything the parser left outside its bounds or uninitialised.
inline void touch(const void *data, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    unsigned char sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum = static_cast<unsigned char>(sum + bytes[i]);
    sink = sum;
}

} // namespace fuzz

#endif
