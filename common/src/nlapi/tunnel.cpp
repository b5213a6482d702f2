// The tunnel queries over generic netlink: the endpoints of the L2TP tunnel
// that carries a session interface, and a WireGuard device with its peers.
#include "genl.h"
#include "last_error.h"
#include "nlapi.h"
#include "tunnel_internal.h"

#include <cstdlib>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/l2tp.h>
#include <linux/wireguard.h>
#include <memory>
#include <syslog.h>

namespace {

// Every attribute the queries append is held to this bound.
constexpr int attr_bound = 1024;

constexpr size_t l2tp_request_size = 1044;
constexpr size_t l2tp_answer_size = 4096;
constexpr uint16_t l2tp_request_flags = NLM_F_REQUEST | NLM_F_MATCH;
constexpr uint8_t l2tp_version = 1;

constexpr size_t wg_request_size = NLMSG_LENGTH(GENL_HDRLEN) + 8096;
constexpr uint16_t wg_request_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;

constexpr rtnl_handle closed_handle()
{
    rtnl_handle handle{};
    handle.fd = -1;
    return handle;
}

constinit L2tpState l2tp = {"l2tp", -1, closed_handle()};

using L2tpRequest = GenlRequest<l2tp_request_size>;
using L2tpAnswer = unsigned char[l2tp_answer_size];

// Opens the handle in the calling thread's namespace and resolves the family:
// 0; -1 with nothing kept open.
int l2tp_connect(L2tpState &state)
{
    if (rtnl_open_byproto(&state.handle, 0, NETLINK_GENERIC) < 0) {
        log_add(LOG_DEBUG, "Cannot open generic netlink socket");
        return -1;
    }
    state.family = genl_family_lookup(&state.handle, state.family_name);
    if (state.family < 0) {
        rtnl_close(&state.handle);
        return -1;
    }
    return 0;
}

// Sends one request and adds its answer to the reply: 0, or -1.
int l2tp_exchange(L2tpState &state, L2tpRequest &req, L2tpAnswer &answer, l2tp_reply &reply)
{
    const int held = genl_talk(&state.handle, req.header(), answer, sizeof(answer));
    if (held < 0)
        return -1;
    (void)l2tp_reply_parse(reinterpret_cast<const nlmsghdr *>(answer), static_cast<size_t>(held), &reply);
    last_error_carry_on(); // what the answer lacks stays unread, and the query goes on
    return 0;
}

struct HandleClose {
    void operator()(rtnl_handle *handle) const noexcept { rtnl_close(handle); }
};

// Clears a buffer on every path: a WireGuard device answer carries the
// device's private key and the peers' preshared keys.
class Wipe {
public:
    Wipe(unsigned char *bytes, size_t size) noexcept : bytes_(bytes), size_(size) {}
    ~Wipe() { explicit_bzero(bytes_, size_); }
    Wipe(const Wipe &) = delete;
    Wipe &operator=(const Wipe &) = delete;

private:
    unsigned char *bytes_;
    size_t size_;
};

} // namespace

L2tpState &l2tp_state() noexcept
{
    return l2tp;
}

int wireguard_get_iface_on(rtnl_handle *handle, const char *ifname, nlapi_wg_device *dev,
                           unsigned char *answer) noexcept
{
    const int family = genl_family_lookup(handle, "wireguard");
    if (family < 0)
        return 1;
    std::memset(dev, 0, sizeof(*dev));
    const Wipe wipe(answer, wg_answer_size);
    GenlRequest<wg_request_size> req(static_cast<uint16_t>(family), wg_request_flags, WG_CMD_GET_DEVICE,
                                     WG_GENL_VERSION);
    const int held = addattrstrz(req.header(), attr_bound, WGDEVICE_A_IFNAME, ifname) == 0
                         ? genl_talk(handle, req.header(), answer, wg_answer_size)
                         : -1;
    if (held < 0) {
        log_add(LOG_DEBUG, "failed to receive session request for %s", ifname);
        return 1;
    }
    // Only this first message of the dump is read; the rest goes with the socket.
    wg_reply_parse(reinterpret_cast<const nlmsghdr *>(answer), static_cast<size_t>(held), dev, std::calloc);
    last_error_carry_on(); // the device is filled as far as the answer could be read: success
    return 0;
}

extern "C" {

int nlapi_l2tp_query_iface(const char *ifname, network_ip_address *local, network_ip_address *peer) noexcept
{
    const LastErrorScope last_error_scope;
    // The queries make no check reports; a null argument is refused with a
    // log line instead of crashing the caller, as every other entry point does.
    if (ifname == nullptr || local == nullptr || peer == nullptr) {
        log_add(LOG_DEBUG, "<%s> null argument", __func__);
        return 1;
    }
    L2tpState &state = l2tp_state();
    if (state.family < 0 && l2tp_connect(state) != 0)
        return 1;
    const auto family = static_cast<uint16_t>(state.family);
    l2tp_reply reply{};
    alignas(nlmsghdr) L2tpAnswer answer;

    L2tpRequest session(family, l2tp_request_flags, L2TP_CMD_SESSION_GET, l2tp_version);
    if (addattrstrz(session.header(), attr_bound, L2TP_ATTR_IFNAME, ifname) != 0 ||
        l2tp_exchange(state, session, answer, reply) != 0) {
        log_add(LOG_DEBUG, "failed to receive session request for %s", ifname);
        return 1;
    }
    L2tpRequest tunnel(family, l2tp_request_flags, L2TP_CMD_TUNNEL_GET, l2tp_version);
    if (addattr32(tunnel.header(), attr_bound, L2TP_ATTR_CONN_ID, reply.tunnel_id) != 0 ||
        l2tp_exchange(state, tunnel, answer, reply) != 0) {
        log_add(LOG_DEBUG, "failed to receive tunnel %d request", static_cast<int>(reply.tunnel_id));
        return 1;
    }
    // An end the tunnel reports no address for leaves its record as it was.
    (void)l2tp_addr_copy_out(reply.local_ip, local);
    (void)l2tp_addr_copy_out(reply.peer_ip, peer);
    return 0;
}

int nlapi_wireguard_get_iface(const char *ifname, nlapi_wg_device *dev) noexcept
{
    const LastErrorScope last_error_scope;
    if (ifname == nullptr || dev == nullptr) {
        log_add(LOG_DEBUG, "<%s> null argument", __func__);
        return 1;
    }
    rtnl_handle handle;
    if (rtnl_open_byproto(&handle, 0, NETLINK_GENERIC) < 0) {
        log_add(LOG_DEBUG, "Cannot open generic netlink socket");
        return 1;
    }
    const std::unique_ptr<rtnl_handle, HandleClose> closer(&handle);
    alignas(nlmsghdr) unsigned char answer[wg_answer_size];
    return wireguard_get_iface_on(&handle, ifname, dev, answer);
}

} // extern "C"
