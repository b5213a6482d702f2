// The library's check reports and log lines, for a target that links none
// of its logging: each check gives its result and nothing is written.
// Include this header in exactly one source file of a target.
#ifndef NLAPI_FUZZ_CHECKS_H
#define NLAPI_FUZZ_CHECKS_H

#include "check.h"
#include "nlapi.h"

#include <cstdint>

extern "C" void log_add(int, const char *, ...) noexcept {}

int check_ptr_is_null(const char *, int, const char *, const void *ptr) noexcept
{
    return ptr == nullptr;
}
int check_is_lt(const char *, int, const char *, int64_t a, int64_t b) noexcept
{
    return a < b;
}
int check_is_lt_unsigned(const char *, int, const char *, uint64_t a, uint64_t b) noexcept
{
    return a < b;
}
int check_is_eq(const char *, int, const char *, int64_t a, int64_t b) noexcept
{
    return a == b;
}
int check_is_le(const char *, int, const char *, int64_t a, int64_t b) noexcept
{
    return a <= b;
}

#endif
