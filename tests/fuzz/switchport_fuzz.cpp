// libFuzzer target for the switchport query's dump callbacks: the bridge
// port dump's messages through get_port_vlans, then (unless that dump
// failed) the full link dump's through get_bonded_port_vlans, into one list,
// each message in a buffer of exactly its length. if_indextoname answers
// with the names of the namespace the seeds were captured in.
//
// Input: one byte, the list's count before the call (a signed number: the
// list may be full, past full or negative); then datagrams as the capture
// writes them (tests/fixtures/switchport/capture.cpp), each a little-endian
// u32 length and its bytes. Their messages go to the first dump up to its
// NLMSG_DONE, then to the second; an NLMSG_ERROR, or a callback's -1, ends
// the dumps as libnetlink's dump loop would.
#include "fuzz_checks.h"
#include "fuzz_support.h"
#include "netlink_compat.h"
#include "switchport_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <net/if.h>

// The query itself is not run: its socket calls are never reached.
int rtnl_open(struct rtnl_handle *, unsigned) { return -1; }
void rtnl_close(struct rtnl_handle *) {}
int rtnl_dump_filter_nc(struct rtnl_handle *, rtnl_filter_t, void *, __u16) { return -1; }
extern "C" int rtnl_wilddump_req_filter(struct rtnl_handle *, int, int, __u32) noexcept { return -1; }
extern "C" int rtnl_wilddump_request(struct rtnl_handle *, int, int) noexcept { return -1; }

namespace {

// The links of the captured namespace (tests/fixtures/switchport/links.dump),
// further switch ports up to 63, and two names beginning with "po" that the
// configuration does not know. Any other index has no name (the link went
// away).
const char *const captured[] = {nullptr, "lo",   "br0",  "swp1", "swp2", "eth1", "ge1",  "po1",
                                "swp3",  "swp4", "agg1", "swp6", "po2",  "swp5", "po3",  "swp7"};

enum class Dump { ports, links, over };

} // namespace

extern "C" char *if_indextoname(unsigned index, char *name) noexcept
{
    if (index > 0 && index < std::size(captured))
        std::snprintf(name, IF_NAMESIZE, "%s", captured[index]);
    else if (index >= std::size(captured) && index < 64)
        std::snprintf(name, IF_NAMESIZE, "swp%u", index);
    else if (index == 64 || index == 65)
        std::snprintf(name, IF_NAMESIZE, "%s", index == 64 ? "po" : "pox");
    else {
        errno = ENXIO;
        return nullptr;
    }
    return name;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    nlapi_switchports list;
    std::memset(&list, 0, sizeof(list));
    list.count = static_cast<int8_t>(data[0]);
    Dump dump = Dump::ports;
    size_t at = 1;
    while (dump != Dump::over && at + 4 <= size) {
        uint32_t length;
        std::memcpy(&length, data + at, sizeof(length));
        at += 4;
        length = static_cast<uint32_t>(std::min<size_t>(length, size - at));
        // Its messages as libnetlink's dump loop walks them: whole ones only.
        const uint8_t *message = data + at;
        size_t left = length;
        at += length;
        while (dump != Dump::over && left >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            std::memcpy(&h, message, sizeof(h));
            if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > left)
                break;
            if (h.nlmsg_type == NLMSG_DONE) {
                dump = dump == Dump::ports ? Dump::links : Dump::over;
            } else if (h.nlmsg_type == NLMSG_ERROR) {
                dump = Dump::over;
            } else {
                auto exact = std::make_unique<unsigned char[]>(h.nlmsg_len);
                std::memcpy(exact.get(), message, h.nlmsg_len);
                auto *n = reinterpret_cast<nlmsghdr *>(exact.get());
                if ((dump == Dump::ports ? get_port_vlans(n, &list) : get_bonded_port_vlans(n, &list)) < 0)
                    dump = Dump::over;
            }
            const size_t step = std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), left);
            message += step;
            left -= step;
        }
    }
    fuzz::touch(&list, sizeof(list));
    return 0;
}
