// The switchport records against iproute2's view of the same bridge: each
// port's PVID and VLAN sets as `bridge -j vlan show` lists them, and the same
// read back from a record's bit sets.
#ifndef NLAPI_SWITCHPORT_ORACLE_H
#define NLAPI_SWITCHPORT_ORACLE_H

#include "nlapi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

namespace nt {

// What a caller left in every byte of its list before the call; as a PVID,
// no VLAN id.
constexpr uint8_t caller_byte = 0xa5;
constexpr uint32_t unset_pvid = 0xa5a5a5a5;

// A list as a caller hands it over: every byte set, `count` records in use.
// On the heap, so that the sanitizers see a write past it.
inline std::unique_ptr<nlapi_switchports> caller_switchports(int count)
{
    auto list = std::make_unique<nlapi_switchports>();
    std::memset(list.get(), caller_byte, sizeof(*list));
    list->count = count;
    return list;
}

// Whether the call left these bytes as the caller set them.
inline bool untouched(const void *bytes, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    return std::all_of(p, p + size, [](uint8_t b) { return b == caller_byte; });
}

struct PortVlans {
    std::optional<uint32_t> pvid; // the VLAN flagged PVID, if one is
    std::set<unsigned> tagged;
    std::set<unsigned> untagged;
    bool operator==(const PortVlans &other) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const std::set<unsigned> &vlans)
{
    const char *sep = "";
    for (unsigned vlan : vlans) {
        out << sep << vlan;
        sep = ",";
    }
    return out;
}

inline std::ostream &operator<<(std::ostream &out, const PortVlans &vlans)
{
    out << "{pvid ";
    if (vlans.pvid)
        out << *vlans.pvid;
    else
        out << "none";
    return out << ", tagged " << vlans.tagged << ", untagged " << vlans.untagged << "}";
}

// Each port of `bridge -j vlan show`, its entries single VLANs or ranges
// ("vlanEnd").
inline std::map<std::string, PortVlans> bridge_vlan_table(const nlohmann::json &show)
{
    std::map<std::string, PortVlans> table;
    for (const nlohmann::json &port : show) {
        PortVlans &vlans = table[port.at("ifname").get<std::string>()];
        for (const nlohmann::json &entry : port.value("vlans", nlohmann::json::array())) {
            const unsigned first = entry.at("vlan").get<unsigned>();
            const unsigned last = entry.value("vlanEnd", first);
            const nlohmann::json flags = entry.value("flags", nlohmann::json::array());
            const bool untagged = std::find(flags.begin(), flags.end(), "Egress Untagged") != flags.end();
            for (unsigned vlan = first; vlan <= last; ++vlan) {
                if (std::find(flags.begin(), flags.end(), "PVID") != flags.end())
                    vlans.pvid = vlan;
                (untagged ? vlans.untagged : vlans.tagged).insert(vlan);
            }
        }
    }
    return table;
}

inline std::set<unsigned> vlans_of(const Kovrconfig_bf_base &set)
{
    std::set<unsigned> vlans;
    for (unsigned bit = 0; bit < 8 * sizeof(set.bits); ++bit)
        if ((set.bits[bit / 8] >> (bit % 8) & 1) != 0)
            vlans.insert(bit + 1);
    return vlans;
}

// A record's VLANs; a `pvid` still holding the caller's unset_pvid means
// that no VLAN carried the PVID flag.
inline PortVlans record_vlans(const nlapi_switchport &record)
{
    PortVlans vlans{std::nullopt, vlans_of(record.tagged), vlans_of(record.untagged)};
    if (record.pvid != unset_pvid)
        vlans.pvid = record.pvid;
    return vlans;
}

// The interface a record stands for, named as the configuration names it.
inline std::string switchport_name(const Kovrconfig_iface_desc &desc)
{
    const char *prefix = desc.type == KOVRCONFIG_IFACE_TYPE_PORT           ? "swp"
                         : desc.type == KOVRCONFIG_IFACE_TYPE_PORT_CHANNEL ? "po"
                                                                           : "?";
    return prefix + std::to_string(desc.number);
}

// What every filled record shows: in use, sub-number 0, and two sets of 4094
// bits, none beyond.
inline void expect_filled(const nlapi_switchport &record)
{
    const std::string name = switchport_name(record.desc);
    EXPECT_EQ(record.in_use, 1u) << name;
    EXPECT_EQ(record.in_use_flag, 1u) << name;
    EXPECT_EQ(record.desc.sub, 0u) << name;
    for (const Kovrconfig_bf_base *set : {&record.tagged, &record.untagged}) {
        EXPECT_EQ(set->size, NLAPI_SWITCHPORT_VLAN_BITS) << name;
        EXPECT_EQ(set->bits[511] & 0xc0, 0) << name << ": bits beyond VLAN 4094";
    }
}

} // namespace nt

#endif
