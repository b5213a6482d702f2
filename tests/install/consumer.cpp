// A C++ program built against an installed libnlapi: the address list beside
// the C library's, and iproute2's netlink calls as the library exports them.
#include <netlink_compat.h>
#include <nlapi.h>

#include <cstdio>
#include <ifaddrs.h>
#include <memory>

namespace {

struct FreeList {
    void operator()(ifaddrs *head) const noexcept { nlapi_freeifaddrs(head); }
};

int entries(const ifaddrs *head)
{
    int n = 0;
    for (; head != nullptr; head = head->ifa_next)
        ++n;
    return n;
}

} // namespace

int main()
{
    ifaddrs *raw = nullptr;
    if (nlapi_getifaddrs(&raw) != 0)
        return 10;
    std::unique_ptr<ifaddrs, FreeList> ours(raw);
    ifaddrs *theirs = nullptr;
    if (getifaddrs(&theirs) != 0)
        return 11;
    const int libc_entries = entries(theirs);
    freeifaddrs(theirs);

    rtnl_handle rth{};
    if (rtnl_open(&rth, 0) != 0)
        return 12;
    const bool dumped = rtnl_wilddump_request(&rth, AF_UNSPEC, RTM_GETLINK) >= 0;
    rtnl_close(&rth);
    if (!dumped)
        return 13;
    std::printf("c++: %d entries, %d from the C library, first %s\n", entries(ours.get()), libc_entries,
                ours->ifa_name);
    return 0;
}
