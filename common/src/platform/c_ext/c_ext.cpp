/*
 * Bounded string copy that measures the whole source first, so src must be terminated even when
 * cut.
 */
#include "c_ext.h"

#include <cstring>

extern "C" size_t strlcpy(char *dst, const char *src, size_t size) noexcept
{
    size_t len = std::strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}
