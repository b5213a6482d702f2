// The links and addresses of a VRF from the kernel's dumps.
#include "link_facts.h"

#include "ip_words.h"
#include "rtnl_dump.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>

#include <cstdio>
#include <cstring>

namespace cli {
namespace {

std::string address_text(int family, const rtattr *attr)
{
    const std::vector<uint8_t> bytes = tools::attr_bytes(attr);
    char text[INET6_ADDRSTRLEN] = "";
    if (bytes.size() == (family == AF_INET ? 4u : 16u))
        inet_ntop(family, bytes.data(), text, sizeof(text));
    return text;
}

std::string hardware_text(const rtattr *attr)
{
    const std::vector<uint8_t> bytes = tools::attr_bytes(attr);
    return hardware_address_text(bytes.data(), bytes.size());
}

void read_link(const nlmsghdr &message, LinkFacts &facts, std::map<int, int> &masters, std::map<int, std::string> &names)
{
    const auto *ifi = tools::payload<ifinfomsg>(message);
    const int index = ifi->ifi_index;
    const tools::Attributes at(message, sizeof(ifinfomsg), IFLA_MAX);
    names[index] = tools::attr_string(at[IFLA_IFNAME]);
    const char *operstate = operstate_word(tools::attr_u8(at[IFLA_OPERSTATE]));
    facts.operstate = operstate != nullptr ? operstate : "UNKNOWN";
    facts.group = tools::attr_u32(at[IFLA_GROUP]);
    facts.type = ifi->ifi_type;
    facts.broadcast = hardware_text(at[IFLA_BROADCAST]);
    if (at[IFLA_MASTER] != nullptr)
        masters[index] = static_cast<int>(tools::attr_u32(at[IFLA_MASTER]));
    if (at[IFLA_CARRIER_CHANGES] != nullptr)
        facts.carrier_changes = tools::attr_u32(at[IFLA_CARRIER_CHANGES]);
    if (at[IFLA_LINK] != nullptr)
        facts.link = PeerLink{static_cast<int>(tools::attr_u32(at[IFLA_LINK])), at[IFLA_LINK_NETNSID] != nullptr, ""};
    const tools::Attributes info(at[IFLA_LINKINFO], IFLA_INFO_MAX);
    facts.kind = tools::attr_string(info[IFLA_INFO_KIND]);
    const tools::Attributes properties(at[IFLA_PROP_LIST], IFLA_ALT_IFNAME);
    for (const rtattr *name : properties.all())
        if ((name->rta_type & NLA_TYPE_MASK) == IFLA_ALT_IFNAME)
            facts.altnames.push_back(tools::attr_string(name));
}

Address read_address(const nlmsghdr &message)
{
    const auto *ifa = tools::payload<ifaddrmsg>(message);
    const tools::Attributes at(message, sizeof(ifaddrmsg), IFA_MAX);
    const rtattr *local = at[IFA_LOCAL] != nullptr ? at[IFA_LOCAL] : at[IFA_ADDRESS];
    const rtattr *peer = at[IFA_ADDRESS] != nullptr ? at[IFA_ADDRESS] : at[IFA_LOCAL];
    Address a;
    a.family = ifa->ifa_family;
    a.local = address_text(a.family, local);
    if (const std::string other = address_text(a.family, peer); other != a.local)
        a.peer = other;
    a.prefixlen = ifa->ifa_prefixlen;
    a.broadcast = address_text(a.family, at[IFA_BROADCAST]);
    a.scope = ifa->ifa_scope;
    // The 32-bit flags where the kernel sends them; the header keeps only 8.
    a.flags = at[IFA_FLAGS] != nullptr ? tools::attr_u32(at[IFA_FLAGS]) : ifa->ifa_flags;
    a.label = tools::attr_string(at[IFA_LABEL]);
    if (const rtattr *cache = at[IFA_CACHEINFO]; cache != nullptr && RTA_PAYLOAD(cache) >= sizeof(ifa_cacheinfo)) {
        ifa_cacheinfo info;
        std::memcpy(&info, RTA_DATA(cache), sizeof(info));
        a.valid_lifetime = info.ifa_valid;
        a.preferred_lifetime = info.ifa_prefered;
    }
    return a;
}

} // namespace

void LinkTableReader::link(const nlmsghdr &message)
{
    if (message.nlmsg_type == RTM_NEWLINK && message.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
        read_link(message, table_[tools::payload<ifinfomsg>(message)->ifi_index], masters_, names_);
}

void LinkTableReader::address(const nlmsghdr &message)
{
    if (message.nlmsg_type != RTM_NEWADDR || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto *ifa = tools::payload<ifaddrmsg>(message);
    if (ifa->ifa_family == AF_INET || ifa->ifa_family == AF_INET6)
        table_[static_cast<int>(ifa->ifa_index)].addresses.push_back(read_address(message));
}

LinkTable LinkTableReader::finish()
{
    for (const auto &[index, master] : masters_)
        if (const auto name = names_.find(master); name != names_.end())
            table_[index].master = name->second;
    for (auto &[index, facts] : table_)
        if (facts.link && !facts.link->other_namespace)
            if (const auto name = names_.find(facts.link->ifindex); name != names_.end())
                facts.link->name = name->second;
    return std::move(table_);
}

bool read_link_table(LinkTable &out)
{
    LinkTableReader reader;
    ifinfomsg links{};
    const bool links_read = tools::rtnl_dump(RTM_GETLINK, links, [&](const nlmsghdr &message) { reader.link(message); });
    ifaddrmsg addresses{};
    const bool addresses_read =
        tools::rtnl_dump(RTM_GETADDR, addresses, [&](const nlmsghdr &message) { reader.address(message); });
    out = reader.finish();
    return links_read && addresses_read;
}

std::string link_name_text(const PeerLink &link)
{
    if (link.ifindex == 0)
        return "NONE";
    return link.name.empty() ? "if" + std::to_string(link.ifindex) : link.name;
}

} // namespace cli
