// nlapi vlan add|del: VLAN sub-interfaces, under a parent that may live in
// another VRF. The library reads the VLAN id from the name's hexadecimal
// suffix (eth0.64 is VLAN 100); the operator gives it in decimal.
#include "cli.h"
#include "shared_verbs.h"

#include <nlapi.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

// Creates a VLAN sub-interface from either PARENT plus a decimal ID or a ready name such as
// eth0.64, and registers the vlan verbs, with del taken from the shared ones. Both forms end as
// one checked name, and run_add cuts the parent back out of it, so the later steps do not depend
// on which form was typed. The parent must exist in its own VRF before the handle for the new
// interface is opened and the link is created. The parsed arguments sit in file-level variables
// that run_add and its helpers read.
constexpr uint32_t kVlanMax = 4094;
// An array with static storage, because del_verb takes it as a template argument and a string
// literal cannot be one.
constexpr char kName[] = "NAME";
constexpr const char kNoVlanSupport[] = "the kernel has no VLAN support (module 8021q)";

// A kernel without 8021q refuses the link kind "vlan" as unknown.
bool missing_vlan_support(const cli::LibraryReason &library)
{
    // The reason is matched as exact text, so a different wording would only lose the hint about
    // the module; the command fails either way.
    return library.reason == "Unknown device type" || library.reason == "Operation not supported";
}

// first holds PARENT when an ID follows, else the whole name such as eth0.64; id_given tells the
// two apart.
std::string first, id, parent_vrf;
bool id_given = false, parent_vrf_given = false;

void declare_add(cli::Declare &d)
{
    d.positional("PARENT", first);
    d.optional("ID", id, &id_given);
    d.option("--parent-vrf", parent_vrf, "VRF", "the parent's VRF (else the VRF of the new interface)",
             &parent_vrf_given);
}

std::string hex(uint32_t value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// "eth0" and "100" give "eth0.64"; false after saying what is wrong.
bool name_from_parent_and_id(std::string &name)
{
    uint32_t vlan = 0;
    if (!cli::check_ifname("PARENT", first) || !cli::parse_u32("ID", id, vlan, 1, kVlanMax))
        return false;
    name = first + "." + hex(vlan);
    // Linux interface names hold 15 bytes and a closing zero. A 12-byte parent fits with ID 100
    // (12 + 1 + 2 = 15) but not with ID 4094, whose suffix ffe makes 16.
    if (name.size() > 15) {
        cli::bad_argument("PARENT: the VLAN interface %s would be longer than 15 bytes", name.c_str());
        return false;
    }
    return true;
}

// The name form "eth0.64": a parent, a dot, and one to four hexadecimal digits.
bool check_name_form(const std::string &name)
{
    if (!cli::check_ifname("NAME", name))
        return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        cli::bad_argument("ID is missing: give PARENT ID (VLAN id in decimal) or the name form PARENT.HEX");
        return false;
    }
    const std::string suffix = name.substr(dot + 1);
    // Leading zeros pass (0064 is 100). The checks come before std::stoul, which throws on text
    // that starts with no digit and on values out of range.
    bool hex_digits = !suffix.empty() && suffix.size() <= 4;
    for (const char c : suffix)
        hex_digits = hex_digits && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    const unsigned long vlan = hex_digits ? std::stoul(suffix, nullptr, 16) : 0;
    if (!hex_digits || vlan < 1 || vlan > kVlanMax) {
        cli::bad_argument("NAME: the VLAN id after the last dot of %s is hexadecimal, from 1 to %x", name.c_str(),
                          kVlanMax);
        return false;
    }
    return true;
}

int run_add()
{
    std::string name = first;
    if (id_given ? !name_from_parent_and_id(name) : !check_name_form(name))
        return cli::kUsage;
    if (parent_vrf_given && !cli::check_vrf("--parent-vrf", parent_vrf))
        return cli::kUsage;
    const std::string vrf = cli::vrf_or_default();
    const std::string parent_in = parent_vrf_given ? parent_vrf : vrf;
    // The last dot separates the ID, so a parent may contain dots itself: eth0.5.64 gives eth0.5.
    const std::string parent = name.substr(0, name.rfind('.'));
    if (const std::string why = tools::vrf_problem(parent_in); !why.empty())
        return cli::fail("cannot enter VRF %s: %s", parent_in.c_str(), why.c_str());
    cli::Cache cache;
    if (!cache.ok())
        return cli::fail_with(cache.failure(), "", "cannot initialise the namespace cache");
    nlapi_nliface parent_handle;
    if (nlapi_nliface_init(&parent_handle, 0, parent.c_str(), parent_in.c_str(), cache.get()) != 0)
        return cli::fail_call("cannot resolve the parent interface %s in VRF %s", parent.c_str(), parent_in.c_str());
    if (nlapi_nliface_is_exist(&parent_handle) != 1)
        return cli::fail("the parent interface %s does not exist in VRF %s", parent.c_str(), parent_in.c_str());
    nlapi_nliface handle;
    if (const int status = cli::open_handle(cache, handle, name, vrf, NLAPI_NLIFACE_NO_LOOKUP); status != cli::kOk)
        return status;
    if (nlapi_create_interface_sub(&handle, parent_in.c_str()) != 0) {
        const cli::LibraryReason library = cli::library_reason();
        return cli::fail_with(library, missing_vlan_support(library) ? kNoVlanSupport : "",
                              "cannot create %s in VRF %s", name.c_str(), vrf.c_str());
    }
    std::printf("%s created in VRF %s: ifindex %d\n", name.c_str(), vrf.c_str(), handle.ifindex);
    return cli::kOk;
}

cli::Registrar vlan_object{
    {"vlan",
     "VLAN sub-interfaces",
     {{"add", "PARENT ID | PARENT.HEX [--parent-vrf VRF]",
       "create VLAN ID (decimal, 1 to 4094) of PARENT as PARENT.HEX in the VRF of --vrf (else the default VRF); "
       "the parent lives in --parent-vrf (else the same VRF)",
       declare_add, run_add},
      cli::del_verb<kName>("remove a VLAN sub-interface")}}};

} // namespace
