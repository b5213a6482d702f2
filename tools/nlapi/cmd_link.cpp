// nlapi link set|del|move: an interface's properties (several on one line,
// as `ip link set` takes them), its removal and its move into another VRF.
// `nlapi link show` lives in cmd_show.cpp.
#include "cli.h"
#include "group_table.h"
#include "shared_verbs.h"

#include <nlapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Changes, removes and moves interfaces. For a set, parse_changes turns the words into a list of
// Change objects, each with its wording for errors and a ready library call, and run_set then
// makes the calls in order on a single handle. Since the whole list is parsed first, a mistake in
// the last property stops the command before the first request. A move checks both VRFs before it
// opens the handle. The declare functions fill the file-level variables that the run functions
// read.
constexpr uint32_t kMtuMin = 68;    // the least an IPv4 interface takes
constexpr uint32_t kMtuMax = 65536; // the loopback's; devices refuse what they cannot carry
constexpr size_t kAliasMax = 48;    // what the library's alias request has room for
// A named array because it is a template argument of del_verb, where C++ does not allow a string
// literal.
constexpr char kIfname[] = "IFNAME";

std::string ifname, target_vrf;
std::vector<std::string> properties;
// Tells a missing --to from one given with an empty value.
bool to_given = false;

void declare_set(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.optional_list("PROPERTY", properties);
}

// One property to set: as the operator wrote it, what failing it means, and the call.
struct Change {
    std::string name;                             // "mtu", as given ("mac" and "address" are one)
    std::string text;                             // "mtu 1400"
    std::string failure;                          // "set the MTU of to-red in VRF 1 to 1400"
    // Runs after parse_change has returned, so the callback must own its values: each lambda
    // captures copies, not references.
    std::function<int(nlapi_nliface *)> call;
};

// "to-red in VRF 1": the interface the changes are for.
std::string where()
{
    return ifname + " in VRF " + cli::vrf_or_default();
}

// The value of a property that takes one; false after saying what is wrong.
std::optional<Change> parse_change(const std::string &property, const std::string *value)
{
    const bool is_state = property == "up" || property == "down";
    // Handled before the check for a value, since up and down have none.
    if (is_state)
        return Change{property, property, (property == "up" ? "bring up " : "take down ") + where(),
                      [down = property == "down"](nlapi_nliface *h) { return nlapi_interface_set_shutdown(h, down); }};
    // Null means that the property was the last word on the line.
    if (value == nullptr) {
        cli::bad_argument("%s needs a value", property.c_str());
        return std::nullopt;
    }
    const std::string text = property + " " + *value;
    if (property == "mtu") {
        uint32_t mtu = 0;
        if (!cli::parse_u32("MTU", *value, mtu, kMtuMin, kMtuMax))
            return std::nullopt;
        return Change{property, text, "set the MTU of " + where() + " to " + *value,
                      [mtu](nlapi_nliface *h) { return nlapi_interface_set_mtu(h, mtu); }};
    }
    if (property == "group") {
        uint32_t group = 0;
        // Names are tried first, so a group that is found by name wins over reading the word as a
        // number.
        if (const std::optional<uint32_t> named = cli::group_number(*value))
            group = *named;
        else if (value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
            cli::bad_argument("GROUP: '%s' is neither a number nor a group name of /etc/iproute2/group",
                              value->c_str());
            // Only digits get this far, so what remains to refuse is a number above the 32-bit
            // limit, such as 4294967296.
            return std::nullopt;
        } else if (!cli::parse_u32("GROUP", *value, group, 0, UINT32_MAX))
            return std::nullopt;
        return Change{property, text, "set the group of " + where() + " to " + *value,
                      [group](nlapi_nliface *h) { return nlapi_interface_set_group(h, group); }};
    }
    if (property == "mac" || property == "address") {
        uint8_t bytes[6];
        if (!cli::parse_mac("MAC", *value, bytes))
            return std::nullopt;
        std::array<uint8_t, 6> mac{};
        std::copy(std::begin(bytes), std::end(bytes), mac.begin());
        // Stored under "address" even when written as "mac", so that giving both is caught as a
        // duplicate. The text keeps the operator's word.
        return Change{"address", text, "set the MAC address of " + where() + " to " + *value,
                      [mac](nlapi_nliface *h) { return nlapi_interface_set_address(h, mac.data()); }};
    }
    // Only alias is left here, because parse_changes has already refused unknown words. A new
    // property needs its own branch above this point. The limit counts bytes, so accented letters
    // in UTF-8 use more than one.
    if (value->size() > kAliasMax) {
        cli::bad_argument("TEXT: the alias is %zu bytes long; at most %zu fit", value->size(), kAliasMax);
        return std::nullopt;
    }
    return Change{property, text, "set the alias of " + where() + " to '" + *value + "'",
                  [alias = *value](nlapi_nliface *h) { return nlapi_interface_set_name_alias(h, alias.c_str()); }};
}

// Must stay in step with parse_change, which treats a word it has no branch for as an alias.
bool known_property(const std::string &word)
{
    for (const char *name : {"mtu", "up", "down", "group", "address", "mac", "alias"})
        if (word == name)
            return true;
    return false;
}

bool takes_value(const std::string &property)
{
    return property != "up" && property != "down";
}

// The properties in the order given; none after saying what is wrong.
std::optional<std::vector<Change>> parse_changes()
{
    std::vector<Change> changes;
    for (size_t i = 0; i < properties.size(); ++i) {
        const std::string &property = properties[i];
        if (!known_property(property) && i == 0 && cli::interface_named_by_dev()) {
            // `link set to-red mtu 1400 dev eth0`: the interface named twice.
            cli::bad_argument("IFNAME is given twice: '%s' and dev %s", property.c_str(), ifname.c_str());
            return std::nullopt;
        }
        if (!known_property(property)) {
            cli::bad_argument("PROPERTY: unknown property '%s' (mtu, up, down, group, address or mac, alias)",
                              property.c_str());
            return std::nullopt;
        }
        const std::string *value = nullptr;
        if (takes_value(property) && i + 1 < properties.size())
            value = &properties[++i];
        std::optional<Change> change = parse_change(property, value);
        if (!change)
            return std::nullopt;
        for (const Change &earlier : changes) {
            const bool state = (earlier.name == "up" || earlier.name == "down") && !takes_value(change->name);
            if (earlier.name == change->name || state) {
                cli::bad_argument(state ? "up and down exclude each other" : "%s is given twice",
                                  change->name.c_str());
                return std::nullopt;
            }
        }
        changes.push_back(std::move(*change));
    }
    return changes;
}

// "mtu 1400, up"
std::string listed(const std::vector<Change> &changes, size_t from, size_t to)
{
    // Joins the half-open range from..to, so run_set can split the list at the failing index
    // without overlap.
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += (out.empty() ? "" : ", ") + changes[i].text;
    return out;
}

// The library sets one property per request: the changes go in the order
// given, and the first failure stops them, saying which were applied.
int run_set()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    if (properties.empty())
        return cli::bad_argument("PROPERTY is missing");
    const std::optional<std::vector<Change>> changes = parse_changes();
    if (!changes)
        return cli::kUsage;
    const std::string vrf = cli::vrf_or_default();
    cli::Cache cache;
    nlapi_nliface handle;
    // One handle serves all the changes, so the interface is resolved once.
    if (const int status = cli::open_handle(cache, handle, ifname, vrf); status != cli::kOk)
        return status;
    for (size_t i = 0; i < changes->size(); ++i) {
        if ((*changes)[i].call(&handle) == 0)
            continue;
        const int status = cli::fail_call("cannot %s", (*changes)[i].failure.c_str());
        // Changes already made are not rolled back, so the operator is told where things stand. If
        // "up" fails in "mtu 1400 up group 7", it prints "applied before it: mtu 1400; not
        // applied: up, group 7".
        if (changes->size() > 1)
            std::fprintf(stderr, "nlapi: applied before it: %s; not applied: %s\n",
                         i == 0 ? "none" : listed(*changes, 0, i).c_str(),
                         listed(*changes, i, changes->size()).c_str());
        return status;
    }
    return cli::kOk;
}

void declare_move(cli::Declare &d)
{
    d.positional("IFNAME", ifname);
    d.option("--to", target_vrf, "VRF", "the VRF to move the interface into", &to_given);
}

int run_move()
{
    if (!cli::check_ifname("IFNAME", ifname))
        return cli::kUsage;
    // Checked by hand because --to is declared as an option, although the move cannot do without
    // it.
    if (!to_given)
        return cli::bad_argument("--to VRF is missing: the VRF to move %s into", ifname.c_str());
    if (!cli::check_vrf("--to", target_vrf))
        return cli::kUsage;
    const std::string from = cli::vrf_or_default();
    // Asked before the handle is opened, so an unusable target is reported with its own reason and
    // not as a failed move.
    if (const std::string why = tools::vrf_problem(target_vrf); !why.empty())
        return cli::fail("cannot enter VRF %s: %s", target_vrf.c_str(), why.c_str());
    cli::Cache cache;
    nlapi_nliface handle;
    if (const int status = cli::open_handle(cache, handle, ifname, from); status != cli::kOk)
        return status;
    if (nlapi_interface_set_net_namespace(&handle, target_vrf.c_str()) != 0)
        return cli::fail_call("cannot move %s from VRF %s to VRF %s", ifname.c_str(), from.c_str(),
                              target_vrf.c_str());
    // The index comes from the handle after the call, since it can differ in the new namespace.
    std::printf("%s moved to VRF %s: ifindex %d\n", cli::field(handle.ifname).c_str(), cli::field(handle.vrf).c_str(),
                handle.ifindex);
    return cli::kOk;
}

// show comes from shared_verbs.h and del from a shared template; only set and move have their code
// here.
cli::Registrar link_object_registrar{
    {"link",
     "network interfaces: their state, addresses and counters, and their properties",
     {link_object::show_verb,
      {"set", "IFNAME PROPERTY... (mtu N, up, down, group N|NAME, address|mac XX:XX:XX:XX:XX:XX, alias TEXT)",
       "change properties of an interface, in the order given (in the VRF of --vrf, else the default VRF)",
       declare_set, run_set},
      cli::del_verb<kIfname>("remove an interface"),
      {"move", "IFNAME --to VRF", "move an interface from the VRF of --vrf (else the default VRF) into VRF",
       declare_move, run_move}},
     "show"}};
// Each pairs a single word with an object and a verb of the registrar above, so the names must
// match those given there.
cli::ShortForm show_short{"show", "link", "show"};
cli::ShortForm set_short{"set", "link", "set"};
cli::ShortForm move_short{"move", "link", "move"};

} // namespace
