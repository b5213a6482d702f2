// nlapi set, addr, vlan, link, move, ntable: configuring an interface of any
// VRF from the default one. The library's reasons for a failure, which it
// writes to the system log, are also printed on standard error.
#include "cli.h"

#include <nlapi.h>

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <syslog.h>

namespace {

// Configures one interface per command. Each run function checks the word count and converts the
// values, then hands a callback to configure, which turns on the library's messages, opens a
// handle through open_handle and makes the call. Creating a VLAN and moving an interface bypass
// configure, because they open the handle differently or report the result from it. Exit codes
// come from usage_error, from fail or from a plain 0 or 1. The usage strings serve both the
// registrars and the usage errors.
constexpr const char *set_usage = "set IFNAME [--vrf VRF] mtu N | up | down | group N | mac XX:XX:XX:XX:XX:XX | alias TEXT";
constexpr const char *addr_usage = "addr add|del|clear IFNAME [--vrf VRF] PREFIX|4|6";
constexpr const char *vlan_usage = "vlan add NAME --vrf VRF --parent-vrf VRF";
constexpr const char *link_usage = "link del IFNAME [--vrf VRF]";
constexpr const char *move_usage = "move IFNAME --vrf FROM --to VRF";
constexpr const char *ntable_usage = "ntable IFNAME [--vrf VRF] 4|6 MS";

// The library writes its reasons to the system log; this process also wants
// them on standard error (the library itself never calls openlog).
void print_library_reasons()
{
    // LOG_PERROR copies each message to standard error as well. openlog keeps the pointer to the
    // name, so it must outlive the logging; a string literal does. Has to run before the library
    // calls whose messages are wanted.
    openlog("nlapi", LOG_PERROR, LOG_USER);
}

// Accepts decimal digits that fill the whole text. For the unsigned types used here from_chars
// refuses signs, and it refuses leading blanks and values that overflow. A false result can still
// have changed value: "12x" stores 12 and fails because the x is left over.
template <typename T>
bool parse_number(const std::string &text, T &value)
{
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Writes mac only on success.
bool parse_mac(const std::string &text, uint8_t (&mac)[6])
{
    unsigned int b[6];
    char tail;
    // %2x also takes a single digit, so the length is checked too: "2:0:0:0:0:1" fills six fields
    // but has 11 characters, not 17. The extra %c catches trailing text: with "zzzzzz" appended
    // the length is 17, but the count becomes 7.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6 ||
        text.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// "192.0.2.1/24", "2001:db8::1/64"; without a length, the full address.
bool parse_prefix(const std::string &text, network_ip_prefix &prefix)
{
    // An IPv4 address fills only the first 4 bytes of addr; clearing the struct leaves the others
    // zero.
    prefix = {};
    const size_t slash = text.find('/');
    const std::string addr = text.substr(0, slash);
    // A colon is enough to choose IPv6, since dotted notation has none. inet_pton then judges the
    // address itself.
    prefix.version = addr.find(':') == std::string::npos ? NETWORK_IP_VERSION_4 : NETWORK_IP_VERSION_6;
    if (inet_pton(prefix.version == NETWORK_IP_VERSION_4 ? AF_INET : AF_INET6, addr.c_str(), prefix.addr) != 1)
        return false;
    const uint32_t full = prefix.version == NETWORK_IP_VERSION_4 ? 32 : 128;
    if (slash == std::string::npos) {
        prefix.prefix_len = full;
        return true;
    }
    return parse_number(text.substr(slash + 1), prefix.prefix_len) && prefix.prefix_len <= full;
}

// The handle of IFNAME in VRF; flags as nlapi_nliface_init takes them.
int open_handle(cli::Cache &cache, nlapi_nliface &handle, const std::string &ifname, const std::string &vrf,
                unsigned flags = 0)
{
    if (!cache.ok())
        return cli::fail("cannot initialise the namespace cache");
    if (nlapi_nliface_init(&handle, flags, ifname.c_str(), vrf.c_str(), cache.get()) != 0)
        return cli::fail("cannot resolve %s in VRF %s", ifname.c_str(), vrf.c_str());
    // Skipped with NLAPI_NLIFACE_NO_LOOKUP, which run_vlan passes because its interface is yet to
    // be created.
    if ((flags & NLAPI_NLIFACE_NO_LOOKUP) == 0 && nlapi_nliface_is_exist(&handle) != 1)
        return cli::fail("%s does not exist in VRF %s", ifname.c_str(), vrf.c_str());
    return 0;
}

// Runs one configuration call on an existing interface.
int configure(const std::string &ifname, const std::string &vrf, const char *what,
              const std::function<int(nlapi_nliface *)> &call)
{
    // Comes before the cache and the handle, so that messages from opening them reach standard
    // error too.
    print_library_reasons();
    // Declared before the handle, which was initialised with it, so it is destroyed after the
    // handle's last use.
    cli::Cache cache;
    nlapi_nliface handle;
    if (open_handle(cache, handle, ifname, vrf) != 0)
        return 1;
    // what is a verb phrase completed by the name: "set the MTU of" gives "cannot set the MTU of
    // eth0 in VRF 1".
    if (call(&handle) != 0)
        return cli::fail("cannot %s %s in VRF %s", what, ifname.c_str(), vrf.c_str());
    return 0;
}

// nlapi set IFNAME [--vrf VRF] PROPERTY [VALUE]
int run_set(cli::Args &args)
{
    const std::string vrf = args.option("--vrf", "1");
    if (args.words.size() < 2 || args.words.size() > 3)
        return cli::usage_error(args, set_usage);
    const std::string &ifname = args.words[0];
    const std::string &property = args.words[1];
    const bool has_value = args.words.size() == 3;
    const std::string value = has_value ? args.words[2] : "";
    // The only properties without a value; an extra word is a usage error instead of being
    // ignored.
    if (property == "up" || property == "down") {
        if (has_value)
            return cli::usage_error(args, set_usage);
        // The library call takes a shutdown flag, so the sense is reversed: down is 1, up is 0.
        const int shutdown = property == "down" ? 1 : 0;
        return configure(ifname, vrf, "set the state of",
                         [shutdown](nlapi_nliface *h) { return nlapi_interface_set_shutdown(h, shutdown); });
    }
    // From here on every property needs a value.
    if (!has_value)
        return cli::usage_error(args, set_usage);
    uint32_t number = 0;
    if (property == "mtu" || property == "group") {
        // Any number that fits 32 bits passes, so 4294967296 is refused here while the range of an
        // MTU is left to the call.
        if (!parse_number(value, number))
            return cli::fail("invalid %s: %s", property.c_str(), value.c_str());
        if (property == "mtu")
            return configure(ifname, vrf, "set the MTU of",
                             [number](nlapi_nliface *h) { return nlapi_interface_set_mtu(h, number); });
        return configure(ifname, vrf, "set the group of",
                         [number](nlapi_nliface *h) { return nlapi_interface_set_group(h, number); });
    }
    if (property == "mac") {
        uint8_t mac[6];
        if (!parse_mac(value, mac))
            return cli::fail("invalid MAC address: %s", value.c_str());
        // Capturing mac by reference works because configure runs the callback before it returns.
        return configure(ifname, vrf, "set the MAC address of",
                         [&mac](nlapi_nliface *h) { return nlapi_interface_set_address(h, mac); });
    }
    if (property == "alias")
        return configure(ifname, vrf, "set the alias of",
                         [&value](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, value.c_str()); });
    return cli::usage_error(args, set_usage);
}

// nlapi addr add|del|clear IFNAME [--vrf VRF] PREFIX|4|6
int run_addr(cli::Args &args)
{
    const std::string vrf = args.option("--vrf", "1");
    if (args.words.size() != 3)
        return cli::usage_error(args, addr_usage);
    const std::string &verb = args.words[0];
    const std::string &ifname = args.words[1];
    const std::string &operand = args.words[2];
    if (verb == "clear") {
        // Maps the word to the library's version number, 4 to 1 and 6 to 2; 0 marks any other
        // word.
        const int version = operand == "4" ? 1 : operand == "6" ? 2 : 0;
        if (version == 0)
            return cli::usage_error(args, addr_usage);
        return configure(ifname, vrf, "clear the addresses of",
                         [version](nlapi_nliface *h) { return nlapi_interface_addresses_clear(h, version); });
    }
    if (verb != "add" && verb != "del")
        return cli::usage_error(args, addr_usage);
    // Left uninitialised here, since parse_prefix clears it before anything else.
    network_ip_prefix prefix;
    if (!parse_prefix(operand, prefix))
        return cli::fail("invalid prefix: %s", operand.c_str());
    if (verb == "add")
        return configure(ifname, vrf, "add the address to",
                         [&prefix](nlapi_nliface *h) { return nlapi_interface_address_add(h, &prefix); });
    return configure(ifname, vrf, "delete the address of",
                     [&prefix](nlapi_nliface *h) { return nlapi_interface_address_del(h, &prefix); });
}

int run_vlan(cli::Args &args)
{
    const std::string vrf = args.option("--vrf", "");
    const std::string parent_vrf = args.option("--parent-vrf", "");
    // Neither VRF has a default: both options must be given, and an empty value counts as missing.
    if (args.words.size() != 2 || args.words[0] != "add" || vrf.empty() || parent_vrf.empty())
        return cli::usage_error(args, vlan_usage);
    print_library_reasons();
    cli::Cache cache;
    nlapi_nliface handle;
    const std::string &name = args.words[1];
    if (open_handle(cache, handle, name, vrf, NLAPI_NLIFACE_NO_LOOKUP) != 0)
        return 1;
    if (nlapi_create_interface_sub(&handle, parent_vrf.c_str()) != 0)
        return cli::fail("cannot create %s in VRF %s", name.c_str(), vrf.c_str());
    // The index is read from the handle after the creation call, as none was looked up when it was
    // opened.
    std::printf("%s created in VRF %s: ifindex %d\n", name.c_str(), vrf.c_str(), handle.ifindex);
    return 0;
}

int run_link(cli::Args &args)
{
    const std::string vrf = args.option("--vrf", "1");
    if (args.words.size() != 2 || args.words[0] != "del")
        return cli::usage_error(args, link_usage);
    return configure(args.words[1], vrf, "remove", [](nlapi_nliface *h) { return nlapi_remove_interface(h); });
}

int run_move(cli::Args &args)
{
    const std::string from = args.option("--vrf", "");
    const std::string to = args.option("--to", "");
    // Source and target must both be named; unlike the other commands on an existing interface,
    // this one does not fall back to VRF 1.
    if (args.words.size() != 1 || from.empty() || to.empty())
        return cli::usage_error(args, move_usage);
    print_library_reasons();
    cli::Cache cache;
    nlapi_nliface handle;
    if (open_handle(cache, handle, args.words[0], from) != 0)
        return 1;
    if (nlapi_interface_set_net_namespace(&handle, to.c_str()) != 0)
        return cli::fail("cannot move %s from VRF %s to VRF %s", args.words[0].c_str(), from.c_str(), to.c_str());
    // Reads the handle after the move instead of repeating the arguments, because an interface can
    // get another index in its new namespace.
    std::printf("%s moved to VRF %s: ifindex %d\n", handle.ifname, handle.vrf, handle.ifindex);
    return 0;
}

int run_ntable(cli::Args &args)
{
    const std::string vrf = args.option("--vrf", "1");
    uint64_t ms = 0;
    if (args.words.size() != 3 || (args.words[1] != "4" && args.words[1] != "6"))
        return cli::usage_error(args, ntable_usage);
    // 64 bits wide; the parser sets no other limit, and a negative number is refused.
    if (!parse_number(args.words[2], ms))
        return cli::fail("invalid time: %s", args.words[2].c_str());
    // The word was checked above, so anything but "4" is "6" here.
    const int version = args.words[1] == "4" ? 1 : 2;
    return configure(args.words[0], vrf, "set the base reachable time of", [ms, version](nlapi_nliface *h) {
        return nlapi_interface_neightbl_set_base_reachable_time(h, ms, version);
    });
}

// Constructed during static initialisation, which is what ties each command word to its usage text
// and function.
cli::Registrar set_command{{"set", set_usage, run_set}};
cli::Registrar addr_command{{"addr", addr_usage, run_addr}};
cli::Registrar vlan_command{{"vlan", vlan_usage, run_vlan}};
cli::Registrar link_command{{"link", link_usage, run_link}};
cli::Registrar move_command{{"move", move_usage, run_move}};
cli::Registrar ntable_command{{"ntable", ntable_usage, run_ntable}};

} // namespace
