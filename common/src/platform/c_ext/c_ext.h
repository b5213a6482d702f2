/* libc_ext.so: C library extensions of the platform. */
#ifndef C_EXT_H
#define C_EXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#define C_EXT_NOEXCEPT noexcept
#else
#define C_EXT_NOEXCEPT
#endif

/*
 * Copies src into dst of size bytes, always terminated when size > 0;
 * returns strlen(src), so a result >= size means the copy was cut.
 */
__attribute__((visibility("default"))) size_t strlcpy(char *dst, const char *src, size_t size) C_EXT_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#endif
