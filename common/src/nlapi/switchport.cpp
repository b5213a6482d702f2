// Switchport VLAN membership: the bridge's per-port VLAN tables, read from
// the kernel into the caller's list of switch ports and port channels, and
// the bonded members of a listed port channel given the channel's VLANs.
// One libnetlink socket of the calling thread's namespace, two link dumps.
#include "check.h"
#include "last_error.h"
#include "netlink_compat.h"
#include "netlink_walk.h"
#include "nlapi.h"
#include "rtattr_index.h"
#include "switchport_internal.h"

#include "config/kovr_config.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int switchports_size = NLAPI_SWITCHPORTS_SIZE;
constexpr uint16_t vlan_bits = NLAPI_SWITCHPORT_VLAN_BITS;
// The highest attribute types kept when parsing a bridge port's link
// attributes and a link's IFLA_LINKINFO.
constexpr int port_attr_max = 39;
constexpr int linkinfo_attr_max = 5;
static_assert(IFLA_AF_SPEC <= port_attr_max && IFLA_INFO_SLAVE_KIND <= linkinfo_attr_max);

// The query's libnetlink socket, closed on every path once it is open.
class RtnlSocket {
public:
    RtnlSocket() = default;
    ~RtnlSocket()
    {
        if (open_)
            rtnl_close(&rth_);
    }
    RtnlSocket(const RtnlSocket &) = delete;
    RtnlSocket &operator=(const RtnlSocket &) = delete;

    bool open() noexcept
    {
        open_ = rtnl_open(&rth_, 0) >= 0;
        return open_;
    }
    struct rtnl_handle *get() noexcept { return &rth_; }

private:
    struct rtnl_handle rth_ {};
    bool open_ = false;
};

// The bytes of a link message after its header: negative when the message
// is shorter than a link header.
int link_attributes_length(const struct nlmsghdr *n)
{
    return static_cast<int>(n->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(struct ifinfomsg)));
}

// Whether the configuration knows the name as a switch port or a port channel.
bool names_switchport(const char *name, Kovrconfig_iface_desc &desc)
{
    return Kovrconfig_ifname_parse_desc_try(name, &desc) == 0 &&
           (Kovrconfig_iface_desc_is_port(&desc) || Kovrconfig_iface_desc_is_port_channel(&desc));
}

// A record taken for the interface `desc`: its descriptor, marked in use.
void mark_filled(nlapi_switchport &switchport, const Kovrconfig_iface_desc &desc)
{
    switchport.desc.type = desc.type;
    switchport.desc.number = desc.number;
    switchport.desc.sub = desc.sub;
    switchport.in_use = 1;
    switchport.in_use_flag = 1;
}

void clear_vlans(Kovrconfig_bf_base &set)
{
    set.size = vlan_bits;
    Kovrconfig_bf_base_clear_all(&set);
}

// The IFLA_BRIDGE_VLAN_INFO entries nested in a bridge port's IFLA_AF_SPEC.
// A range begin is recorded with the range end that follows it, with the
// end's flags. An entry too short for a bridge_vlan_info is passed over.
void record_vlans(nlapi_switchport &switchport, struct rtattr *af_spec)
{
    uint16_t range_start = 0;
    nlwalk::for_each_nested(af_spec, [&](const rtattr *a) {
        if (a->rta_type != IFLA_BRIDGE_VLAN_INFO || RTA_PAYLOAD(a) < sizeof(struct bridge_vlan_info))
            return;
        struct bridge_vlan_info info;
        std::memcpy(&info, RTA_DATA(a), sizeof(info));
        if ((info.flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) != 0) {
            range_start = info.vid;
            return;
        }
        if ((info.flags & BRIDGE_VLAN_INFO_RANGE_END) != 0) {
            for (unsigned vid = range_start; vid < info.vid; ++vid)
                switchport_set_vlan(&switchport, info.flags, static_cast<uint16_t>(vid));
            range_start = 0;
        }
        switchport_set_vlan(&switchport, info.flags, info.vid);
    });
}

// Whether a link's IFLA_LINKINFO leaves it a possible bond member: it names
// no slave kind, or the slave kind "bond".
bool bond_member_or_unknown(struct rtattr *linkinfo)
{
    struct rtattr *info[linkinfo_attr_max + 1];
    index_rtattrs(info, linkinfo_attr_max, static_cast<struct rtattr *>(RTA_DATA(linkinfo)),
                  static_cast<int>(RTA_PAYLOAD(linkinfo)));
    const struct rtattr *slave_kind = info[IFLA_INFO_SLAVE_KIND];
    if (slave_kind == nullptr)
        return true;
    const auto *kind = static_cast<const char *>(RTA_DATA(slave_kind));
    const size_t kind_len = strnlen(kind, RTA_PAYLOAD(slave_kind));
    return kind_len == 4 && std::memcmp(kind, "bond", 4) == 0;
}

// The name of the link's master into a buffer of IF_NAMESIZE bytes: false
// when IFLA_MASTER holds no index or the index has no name (any more).
bool master_name(const struct rtattr *master, char *name)
{
    if (RTA_PAYLOAD(master) < sizeof(uint32_t))
        return false;
    uint32_t index;
    std::memcpy(&index, RTA_DATA(master), sizeof(index));
    return if_indextoname(index, name) != nullptr;
}

// A step of the query fails with a negative result (libnetlink's -1, or a
// receive error as -errno); its log line names it.
bool step_failed(int rc, const char *step)
{
    if (rc >= 0)
        return false;
    log_add(LOG_DEBUG, "<%s> %s failed", "nlapi_switchport_get_cfg", step);
    return true;
}

} // namespace

nlapi_switchport *get_switchport(nlapi_switchports *switchports) noexcept
{
    if (check_ptr_is_null(__func__, 29, "switchports", switchports))
        return nullptr;
    // A count outside the list (a caller's negative count included) leaves
    // no room: nothing is written outside the records.
    if (switchports->count < 0 || switchports->count >= switchports_size)
        return nullptr;
    return &switchports->port[switchports->count++];
}

int port_search_by_desc(nlapi_switchports *switchports, const Kovrconfig_iface_desc &desc,
                        nlapi_switchport **found) noexcept
{
    *found = nullptr;
    if (check_ptr_is_null(__func__, 116, "switchports", switchports))
        return -1;
    const int used = std::clamp(switchports->count, 0, switchports_size);
    for (int i = 0; i < used; ++i) {
        // The record's first field is its descriptor.
        if (Kovrconfig_iface_desc_cmp(&switchports->port[i].desc, &desc) == 0) {
            *found = &switchports->port[i];
            break;
        }
    }
    return 0;
}

void switchport_set_vlan(nlapi_switchport *switchport, uint16_t flags, uint16_t vid) noexcept
{
    if ((flags & BRIDGE_VLAN_INFO_PVID) != 0)
        switchport->pvid = vid;
    // VLAN 0 becomes an index beyond the set, which leaves it unchanged.
    Kovrconfig_bf_base_set_bit((flags & BRIDGE_VLAN_INFO_UNTAGGED) != 0 ? &switchport->untagged : &switchport->tagged,
                               static_cast<unsigned>(vid) - 1u);
}

int get_port_vlans(struct nlmsghdr *n, void *arg) noexcept
{
    auto *switchports = static_cast<nlapi_switchports *>(arg);
    if (n->nlmsg_type != RTM_NEWLINK)
        return 0;
    const int len = link_attributes_length(n);
    if (check_is_lt(__func__, 50, "len", len, 0))
        return -1;
    auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(n));
    if (ifi->ifi_family != AF_BRIDGE)
        return 0;
    struct rtattr *tb[port_attr_max + 1];
    index_rtattrs(tb, port_attr_max, IFLA_RTA(ifi), len);
    if (tb[IFLA_AF_SPEC] == nullptr)
        return 0;
    // A port whose index has no name any more went away during the dump.
    char name[IF_NAMESIZE];
    Kovrconfig_iface_desc desc;
    if (if_indextoname(static_cast<unsigned>(ifi->ifi_index), name) == nullptr || !names_switchport(name, desc))
        return 0;
    nlapi_switchport *switchport = get_switchport(switchports);
    if (check_ptr_is_null(__func__, 73, "switchport", switchport))
        return -1;
    mark_filled(*switchport, desc);
    clear_vlans(switchport->tagged);
    clear_vlans(switchport->untagged);
    record_vlans(*switchport, tb[IFLA_AF_SPEC]);
    return 0;
}

int get_bonded_port_vlans(struct nlmsghdr *n, void *arg) noexcept
{
    auto *switchports = static_cast<nlapi_switchports *>(arg);
    if (n->nlmsg_type != RTM_NEWLINK)
        return 0;
    const int len = link_attributes_length(n);
    if (check_is_lt(__func__, 142, "len", len, 0))
        return -1;
    auto *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(n));
    struct rtattr *tb[IFLA_MAX + 1];
    index_rtattrs(tb, IFLA_MAX, IFLA_RTA(ifi), len);
    if (tb[IFLA_MASTER] == nullptr || tb[IFLA_LINKINFO] == nullptr || !bond_member_or_unknown(tb[IFLA_LINKINFO]))
        return 0;
    // A master that has no name any more went away during the dump.
    char master[IF_NAMESIZE];
    if (!master_name(tb[IFLA_MASTER], master) || std::strncmp(master, "po", 2) != 0)
        return 0;
    Kovrconfig_iface_desc channel_desc;
    if (Kovrconfig_ifname_parse_desc_try(master, &channel_desc) != 0) {
        log_add(LOG_DEBUG, "<%s> Kovrconfig_ifname_parse_desc_try failed for %s", __func__, master);
        return -1;
    }
    nlapi_switchport *channel = nullptr;
    if (port_search_by_desc(switchports, channel_desc, &channel) != 0) {
        log_add(LOG_DEBUG, "<%s> port_search_by_desc failed", __func__);
        return -1;
    }
    if (channel == nullptr)
        return 0; // the port channel is not a switchport
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(ifi->ifi_index), name) == nullptr) {
        log_add(LOG_DEBUG, "<%s> if_indextoname failed!", __func__);
        return -1;
    }
    Kovrconfig_iface_desc desc;
    if (!names_switchport(name, desc))
        return 0;
    nlapi_switchport *switchport = get_switchport(switchports);
    if (check_ptr_is_null(__func__, 204, "switchport", switchport))
        return -1;
    mark_filled(*switchport, desc);
    switchport->pvid = channel->pvid;
    std::memcpy(&switchport->tagged, &channel->tagged, sizeof(switchport->tagged));
    std::memcpy(&switchport->untagged, &channel->untagged, sizeof(switchport->untagged));
    return 0;
}

extern "C" int nlapi_switchport_get_cfg(nlapi_switchports *switchports) noexcept
{
    const LastErrorScope last_error_scope;
    RtnlSocket rth;
    if (!rth.open()) {
        log_add(LOG_DEBUG, "<%s> rtnl_open failed", __func__);
        return -1;
    }
    // The bridge ports first: the second dump finds the port channels of
    // their bonded members among them.
    if (step_failed(rtnl_wilddump_req_filter(rth.get(), AF_BRIDGE, RTM_GETLINK, RTEXT_FILTER_BRVLAN),
                    "rtnl_wilddump_req_filter") ||
        step_failed(rtnl_dump_filter_nc(rth.get(), get_port_vlans, switchports, 0), "rtnl_dump_filter") ||
        step_failed(rtnl_wilddump_request(rth.get(), AF_UNSPEC, RTM_GETLINK), "rtnl_wilddump_request"))
        return -1;
    const int rc = rtnl_dump_filter_nc(rth.get(), get_bonded_port_vlans, switchports, 0);
    return step_failed(rc, "rtnl_dump_filter") ? -1 : rc;
}
