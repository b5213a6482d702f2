// Counter arithmetic on nlapi_if_netstat blocks: sums and differences taken
// counter by counter, modulo 2^64. Each counter is read before it is written,
// so the result may be either operand (accumulating in place).
#include "last_error.h"
#include "netstat_fields.h"

#include <cerrno>
#include <syslog.h>
#include <utility>

namespace {

template <class Op, size_t... I>
void combine(nlapi_if_netstat *result, const nlapi_if_netstat *a, const nlapi_if_netstat *b, Op op,
             std::index_sequence<I...>) noexcept
{
    ((result->*netstat::fields[I].member = op(a->*netstat::fields[I].member, b->*netstat::fields[I].member)), ...);
}

// Null blocks are refused with null and EINVAL, and one log line naming the function.
template <class Op>
nlapi_if_netstat *combine(const char *func, nlapi_if_netstat *result, const nlapi_if_netstat *a,
                          const nlapi_if_netstat *b, Op op) noexcept
{
    if (result == nullptr || a == nullptr || b == nullptr) {
        log_add(LOG_DEBUG, "<%s> null counter block", func);
        errno = EINVAL;
        return nullptr;
    }
    combine(result, a, b, op, std::make_index_sequence<netstat::fields.size()>{});
    return result;
}

} // namespace

extern "C" {

nlapi_if_netstat *nlapi_if_netstat_add(nlapi_if_netstat *result, const nlapi_if_netstat *a,
                                       const nlapi_if_netstat *b) noexcept
{
    const LastErrorScope last_error_scope;
    return combine(__func__, result, a, b, [](uint64_t x, uint64_t y) { return x + y; });
}

nlapi_if_netstat *nlapi_if_netstat_sub(nlapi_if_netstat *result, const nlapi_if_netstat *a,
                                       const nlapi_if_netstat *b) noexcept
{
    const LastErrorScope last_error_scope;
    return combine(__func__, result, a, b, [](uint64_t x, uint64_t y) { return x - y; });
}

} // extern "C"
