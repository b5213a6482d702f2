// iproute2's words for link flags, neighbour states, address flags and scopes.
#include "ip_words.h"

#include "text_tables.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <cstring>
#include <utility>

namespace cli {

Words link_flag_words(unsigned flags)
{
    // iproute2's order and names; RUNNING shows as the absence of NO-CARRIER.
    static const std::pair<unsigned, const char *> names[] = {
        {IFF_LOOPBACK, "LOOPBACK"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_POINTOPOINT, "POINTOPOINT"},
        {IFF_MULTICAST, "MULTICAST"}, {IFF_NOARP, "NOARP"},       {IFF_ALLMULTI, "ALLMULTI"},
        {IFF_PROMISC, "PROMISC"},   {IFF_MASTER, "MASTER"},       {IFF_SLAVE, "SLAVE"},
        {IFF_DEBUG, "DEBUG"},       {IFF_DYNAMIC, "DYNAMIC"},     {IFF_AUTOMEDIA, "AUTOMEDIA"},
        {IFF_PORTSEL, "PORTSEL"},   {IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_UP, "UP"},
        {IFF_LOWER_UP, "LOWER_UP"}, {IFF_DORMANT, "DORMANT"},     {IFF_ECHO, "ECHO"},
    };
    Words words;
    if ((flags & IFF_UP) && !(flags & IFF_RUNNING))
        words.add("NO-CARRIER");
    for (const auto &[bit, name] : names)
        if (flags & bit)
            words.add(name);
    return words;
}

Words neigh_state_words(uint32_t state)
{
    Words words;
    for (const nltext::NudName &nud : nltext::nud_names)
        if (state & nud.bit)
            words.add(nud.name);
    if (words.empty())
        words.add(nltext::nud_none_name);
    return words;
}

Words address_flag_words(int family, uint32_t flags)
{
    static const std::pair<uint32_t, const char *> names[] = {
        {IFA_F_NODAD, "nodad"},           {IFA_F_OPTIMISTIC, "optimistic"},
        {IFA_F_DADFAILED, "dadfailed"},   {IFA_F_HOMEADDRESS, "home"},
        {IFA_F_DEPRECATED, "deprecated"}, {IFA_F_TENTATIVE, "tentative"},
        {IFA_F_PERMANENT, nullptr}, // "dynamic" when absent
        {IFA_F_MANAGETEMPADDR, "mngtmpaddr"}, {IFA_F_NOPREFIXROUTE, "noprefixroute"},
        {IFA_F_MCAUTOJOIN, "autojoin"},   {IFA_F_STABLE_PRIVACY, "stable-privacy"},
    };
    Words words;
    if (flags & IFA_F_SECONDARY)
        words.add(family == AF_INET6 ? "temporary" : "secondary");
    for (const auto &[bit, name] : names) {
        if (name == nullptr) {
            if ((flags & bit) == 0)
                words.add("dynamic");
        } else if (flags & bit) {
            words.add(name);
        }
    }
    return words;
}

std::string scope_word(uint8_t scope)
{
    switch (scope) {
    case RT_SCOPE_UNIVERSE:
        return "global";
    case RT_SCOPE_SITE:
        return "site";
    case RT_SCOPE_LINK:
        return "link";
    case RT_SCOPE_HOST:
        return "host";
    case RT_SCOPE_NOWHERE:
        return "nowhere";
    default:
        return std::to_string(scope);
    }
}

const char *operstate_word(uint8_t state)
{
    return state < std::size(nltext::oper_state_names) ? nltext::oper_state_names[state] : nullptr;
}

std::string hardware_address_text(const uint8_t *bytes, size_t length)
{
    std::string text(3 * length + 1, '\0');
    if (!nltext::mac_text(bytes, length, text.data(), text.size()))
        return "";
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string link_type_word(unsigned type)
{
    static const std::pair<unsigned, const char *> names[] = {
        {ARPHRD_ETHER, "ether"},         {ARPHRD_LOOPBACK, "loopback"}, {ARPHRD_NONE, "none"},
        {ARPHRD_VOID, "void"},           {ARPHRD_TUNNEL, "ipip"},       {ARPHRD_TUNNEL6, "tunnel6"},
        {ARPHRD_SIT, "sit"},             {ARPHRD_IPGRE, "gre"},         {ARPHRD_IP6GRE, "gre6"},
        {ARPHRD_PPP, "ppp"},             {ARPHRD_INFINIBAND, "infiniband"}, {ARPHRD_IEEE80211, "ieee802.11"},
        {ARPHRD_CAN, "can"},             {ARPHRD_NETLINK, "netlink"},   {ARPHRD_HDLC, "hdlc"},
        {ARPHRD_RAWHDLC, "rawhdlc"},     {ARPHRD_FRAD, "frad"},         {ARPHRD_PIMREG, "pimreg"},
    };
    for (const auto &[value, name] : names)
        if (value == type)
            return name;
    return "[" + std::to_string(type) + "]";
}

} // namespace cli
