// Setting the MTU of a veth end in VRF 2 from the default VRF, alternating
// two values: the library against the floor (the same request bytes sent and
// acknowledged by a minimal loop on a netlink socket of VRF 2) and against
// libnl's rtnl_link_change.
#include "benchsupport.h"

#include <nlapi.h>

#include <netlink/route/link.h>
#include <netlink/socket.h>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Three benchmark functions each prepare their socket or handle first, then time only the loop
// that sends one MTU change per iteration. All three draw their values from one alternating helper
// and pass heap allocation counts taken around the loop to the shared reporting code. The setup
// callback in main creates the namespace and the veth pair that the functions look up by name, so
// they depend on it having run.
constexpr const char *vrf = "2";
constexpr const char *ifname = "bench2";
constexpr uint32_t mtus[2] = {1400, 1500};

uint32_t mtu_of_call(int64_t i)
{
    // The low bit of the counter picks the value: call 0 gives 1400, call 1 gives 1500, call 2
    // gives 1400 again. Consecutive calls therefore never ask for the MTU just set.
    return mtus[i & 1];
}

void set_mtu_nlapi(benchmark::State &state)
{
    nlapi_cache cache;
    nlapi_nliface handle;
    // The cache has to be initialised before the handle that is given it. A zero return alone is
    // not accepted: a negative ifindex also ends the run.
    if (nlapi_cache_init(&cache) != 0 || nlapi_nliface_init(&handle, 0, ifname, vrf, &cache) != 0 ||
        handle.ifindex < 0) {
        state.SkipWithError("cannot open the interface handle");
        return;
    }
    int64_t i = 0;
    const uint64_t before = nb::heap_allocations();
    for (auto _ : state)
        if (nlapi_interface_set_mtu(&handle, mtu_of_call(i++)) != 0)
            state.SkipWithError("nlapi_interface_set_mtu failed");
    nb::report_calls(state, before, nb::heap_allocations());
    nlapi_cache_clear(&cache);
}

// The 40 request bytes the library sends, written out by hand.
struct MtuRequest {
    nlmsghdr header;
    ifinfomsg ifi;
    rtattr mtu_attr;
    uint32_t mtu;
};
// 16 bytes of nlmsghdr, 16 of ifinfomsg, 4 of rtattr and 4 of value; padding would break the wire
// layout.
static_assert(sizeof(MtuRequest) == 40);

void set_mtu_floor(benchmark::State &state)
{
    int fd = -1;
    // A netlink socket stays bound to the namespace it was created in, so only its creation runs
    // inside the VRF; the timed loop needs no namespace switch.
    nb::in_vrf(vrf, [&] { fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE); });
    unsigned index = 0;
    nb::in_vrf(vrf, [&] { index = if_nametoindex(ifname); });
    if (fd < 0 || index == 0) {
        state.SkipWithError("cannot open the VRF's netlink socket");
        return;
    }
    MtuRequest req{};
    // NLM_F_ACK makes the kernel answer success too, as an NLMSG_ERROR message whose error is 0,
    // so each send is paired with one recv.
    req.header = {sizeof(req), RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 0, 0};
    req.ifi.ifi_family = AF_UNSPEC;
    req.ifi.ifi_index = static_cast<int>(index);
    req.mtu_attr = {RTA_LENGTH(sizeof(uint32_t)), IFLA_MTU};
    int64_t i = 0;
    const uint64_t before = nb::heap_allocations();
    for (auto _ : state) {
        req.mtu = mtu_of_call(i++);
        alignas(nlmsghdr) unsigned char answer[256];
        // The order matters: the length is checked before the header and error fields are read
        // from the buffer.
        if (send(fd, &req, sizeof(req), 0) != static_cast<ssize_t>(sizeof(req)) ||
            recv(fd, answer, sizeof(answer), 0) < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
            reinterpret_cast<nlmsghdr *>(answer)->nlmsg_type != NLMSG_ERROR ||
            static_cast<nlmsgerr *>(NLMSG_DATA(reinterpret_cast<nlmsghdr *>(answer)))->error != 0)
            state.SkipWithError("the kernel did not acknowledge");
    }
    nb::report_calls(state, before, nb::heap_allocations());
    close(fd);
}

void set_mtu_libnl(benchmark::State &state)
{
    nl_sock *sock = nl_socket_alloc();
    int connected = -1;
    // nl_connect creates the socket, so it is this call, not the allocation, that must run inside
    // the VRF.
    nb::in_vrf(vrf, [&] { connected = sock != nullptr ? nl_connect(sock, NETLINK_ROUTE) : -1; });
    unsigned index = 0;
    nb::in_vrf(vrf, [&] { index = if_nametoindex(ifname); });
    rtnl_link *orig = rtnl_link_alloc();
    rtnl_link *change = rtnl_link_alloc();
    if (connected != 0 || index == 0 || orig == nullptr || change == nullptr) {
        state.SkipWithError("cannot set libnl up");
    } else {
        // orig only identifies the link; change carries just the MTU and is reused, its value
        // overwritten on each iteration.
        rtnl_link_set_ifindex(orig, static_cast<int>(index));
        rtnl_link_set_name(orig, ifname);
        int64_t i = 0;
        const uint64_t before = nb::heap_allocations();
        for (auto _ : state) {
            rtnl_link_set_mtu(change, mtu_of_call(i++));
            if (rtnl_link_change(sock, orig, change, 0) != 0)
                state.SkipWithError("rtnl_link_change failed");
        }
        nb::report_calls(state, before, nb::heap_allocations());
    }
    rtnl_link_put(change);
    rtnl_link_put(orig);
    nl_socket_free(sock);
}

// An even count ends each full run on 1500, so the next run's first value, 1400, is again a real
// change.
constexpr int calls = 10000;
constexpr int repetitions = 15;

BENCHMARK(set_mtu_floor)->Name("set_mtu/floor")->Iterations(calls)->Repetitions(repetitions)->UseRealTime();
BENCHMARK(set_mtu_nlapi)->Name("set_mtu/nlapi")->Iterations(calls)->Repetitions(repetitions)->UseRealTime();
BENCHMARK(set_mtu_libnl)->Name("set_mtu/libnl")->Iterations(calls)->Repetitions(repetitions)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return nb::run_benchmarks(argc, argv, [] {
        nb::must("ip netns add 2");
        nb::must("ip link add bench1 type veth peer name bench2 && ip link set bench2 netns 2");
        nb::must("ip link set bench1 up && ip -n 2 link set bench2 up");
    });
}
