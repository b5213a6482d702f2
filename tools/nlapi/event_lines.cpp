// The monitor's lines: text in the manner of `ip -o monitor`, or JSON.
#include "event_lines.h"

#include "cli.h"
#include "ip_text.h"
#include "ip_words.h"
#include "json_line.h"

#include <cstdio>
#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cli {
namespace {

// An operational state as ip names it, else its number.
std::string operstate_text(uint8_t state)
{
    const char *word = operstate_word(state);
    return word != nullptr ? word : std::to_string(state);
}

const char *kind_word(uint32_t kind)
{
    switch (kind) {
    case NLAPI_EVENT_LINK:
        return "link";
    case NLAPI_EVENT_ADDR:
        return "addr";
    case NLAPI_EVENT_NEIGH:
        return "neigh";
    case NLAPI_EVENT_VRF:
        return "vrf";
    case NLAPI_EVENT_NOT_FOLLOWED:
        return "not_followed";
    case NLAPI_EVENT_SYNCED:
        return "synced";
    default:
        return "resync";
    }
}

void append_words(std::string &out, const Words &words, const char *separator)
{
    for (const char *const *word = words.begin(); word != words.end(); ++word) {
        if (word != words.begin())
            out += separator;
        out += *word;
    }
}

} // namespace

// ---------------------------------------------------------- interface names

InterfaceNames::~InterfaceNames()
{
    for (const auto &[vrf, fd] : sockets_)
        if (fd >= 0)
            close(fd);
}

std::string InterfaceNames::name(std::string_view vrf, int ifindex)
{
    const int fd = socket_of(vrf);
    ifreq ifr{};
    ifr.ifr_ifindex = ifindex;
    if (fd < 0 || ioctl(fd, SIOCGIFNAME, &ifr) != 0)
        return "";
    return std::string(field_view(ifr.ifr_name));
}

void InterfaceNames::forget(std::string_view vrf)
{
    if (auto it = sockets_.find(vrf); it != sockets_.end()) {
        if (it->second >= 0)
            close(it->second);
        sockets_.erase(it);
    }
}

int InterfaceNames::socket_of(std::string_view vrf)
{
    if (auto it = sockets_.find(vrf); it != sockets_.end())
        return it->second;
    const std::string name(vrf);
    int fd = -1;
    if (VrfScope scope(name); scope.entered())
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockets_.emplace(name, fd);
    return fd;
}

// -------------------------------------------------------------------- lines

std::string_view event_vrf(const nlapi_event &event)
{
    return field_view(event.vrf);
}

void append_text_line(std::string &out, const nlapi_event &e, InterfaceNames &names)
{
    const std::string_view vrf = event_vrf(e);
    out += "[vrf ";
    out += vrf;
    out += "] ";
    if (e.action == NLAPI_EVENT_DEL)
        out += "Deleted ";
    auto ifname_of = [&](int ifindex) {
        const std::string name = names.name(vrf, ifindex);
        return name.empty() ? "if" + std::to_string(ifindex) : name;
    };
    if (e.kind == NLAPI_EVENT_LINK) {
        const nlapi_event_link &l = e.data.link;
        out += std::to_string(l.ifindex) + ": ";
        out += field_view(l.ifname);
        out += ": <";
        append_words(out, link_flag_words(l.flags), ",");
        out += "> mtu " + std::to_string(l.mtu);
        if (l.master != 0)
            out += " master " + ifname_of(l.master);
        out += " state " + operstate_text(l.operstate);
        if (l.kind[0] != '\0') {
            out += " kind ";
            out += field_view(l.kind);
        }
    } else if (e.kind == NLAPI_EVENT_ADDR) {
        const nlapi_event_addr &a = e.data.addr;
        out += std::to_string(a.ifindex) + ": " + ifname_of(a.ifindex) + "    " + (a.family == AF_INET ? "inet " : "inet6 ") +
               tools::address_text(a.local);
        if (a.peer.version != 0)
            out += " peer " + tools::address_text(a.peer);
        out += "/" + std::to_string(a.prefixlen);
        if (a.broadcast.version != 0)
            out += " brd " + tools::address_text(a.broadcast);
        out += " scope " + scope_word(a.scope);
        for (const char *flag : address_flag_words(a.family, a.flags))
            out += std::string(" ") + flag;
        if (a.label[0] != '\0') {
            out += " ";
            out += field_view(a.label);
        }
    } else if (e.kind == NLAPI_EVENT_NEIGH) {
        const nlapi_event_neigh &n = e.data.neigh;
        out += tools::address_text(n.dst) + " dev " + ifname_of(n.ifindex);
        if (n.lladdr_len > 0)
            out += " lladdr " + hardware_address_text(n.lladdr, n.lladdr_len);
        out += " ";
        append_words(out, neigh_state_words(n.state), " ");
    } else if (e.kind == NLAPI_EVENT_VRF) {
        out += "vrf ";
        out += vrf;
    } else if (e.kind == NLAPI_EVENT_NOT_FOLLOWED) {
        out += "not followed: ";
        out += field_view(e.data.failure.reason);
        out += " (tried again)";
    } else if (e.kind == NLAPI_EVENT_SYNCED) {
        out += "synced";
    } else {
        out += "resync: events were lost, list the VRF again";
    }
}

void append_json_line(std::string &out, const nlapi_event &e, InterfaceNames &names)
{
    const std::string_view vrf = event_vrf(e);
    JsonLine json(out);
    json.string("vrf", vrf).string("kind", kind_word(e.kind));
    const bool has_action = e.kind != NLAPI_EVENT_RESYNC && e.kind != NLAPI_EVENT_NOT_FOLLOWED && e.kind != NLAPI_EVENT_SYNCED;
    if (has_action)
        json.string("action", e.action == NLAPI_EVENT_DEL ? "del" : "new");
    if (e.kind == NLAPI_EVENT_NOT_FOLLOWED)
        json.number("error", e.data.failure.error).string("reason", field_view(e.data.failure.reason));
    if (e.kind == NLAPI_EVENT_LINK) {
        const nlapi_event_link &l = e.data.link;
        json.number("ifindex", l.ifindex).string("ifname", field_view(l.ifname)).strings("flags", link_flag_words(l.flags));
        json.number("mtu", l.mtu).string("operstate", operstate_text(l.operstate));
        if (l.master != 0) {
            json.number("master_ifindex", l.master);
            if (const std::string master = names.name(vrf, l.master); !master.empty())
                json.string("master", master);
        }
        if (l.kind[0] != '\0')
            json.string("info_kind", field_view(l.kind));
    } else if (e.kind == NLAPI_EVENT_ADDR) {
        const nlapi_event_addr &a = e.data.addr;
        json.string("family", a.family == AF_INET ? "inet" : "inet6").number("ifindex", a.ifindex);
        if (const std::string ifname = names.name(vrf, a.ifindex); !ifname.empty())
            json.string("ifname", ifname);
        json.string("local", tools::address_text(a.local)).number("prefixlen", a.prefixlen);
        if (a.peer.version != 0)
            json.string("address", tools::address_text(a.peer));
        if (a.broadcast.version != 0)
            json.string("broadcast", tools::address_text(a.broadcast));
        json.string("scope", scope_word(a.scope));
        for (const char *flag : address_flag_words(a.family, a.flags))
            json.boolean(flag, true);
        if (a.label[0] != '\0')
            json.string("label", field_view(a.label));
    } else if (e.kind == NLAPI_EVENT_NEIGH) {
        const nlapi_event_neigh &n = e.data.neigh;
        json.number("ifindex", n.ifindex);
        if (const std::string ifname = names.name(vrf, n.ifindex); !ifname.empty())
            json.string("ifname", ifname);
        json.string("dst", tools::address_text(n.dst));
        if (n.lladdr_len > 0)
            json.string("lladdr", hardware_address_text(n.lladdr, n.lladdr_len));
        json.strings("state", neigh_state_words(n.state));
    }
    json.close();
}

} // namespace cli
