// A QoS report described in a JSON file: reading it into the report record
// that nlapi_get_qos_statistic_from_all_namespaces fills, and the filled
// report as JSON. Used by `nlapi qos report FILE` and by the exporter's
// --qos.report FILE. The format (README, "QoS report files"):
//
//   {"entries": [
//     {"vrf": "1", "ifname": "eth0",
//      "policy": ["1:"],
//      "qos_class": ["1:10", "1:20"],
//      "acl": [{"rules": [{"parent": "1:", "handle": "800::800"}]}],
//      "policer": [{"parent": "1:", "handle": "800::801"}],
//      "dscp": [...], "mpls_exp": [...], "protocol_nhrp": [...], "app": [...]}]}
//
// Handles are written as tc writes them: qdiscs and classes "1:", "1:10",
// "ffff:", "root"; classifiers u32's "800::800" or a number ("0x5", "5").
#ifndef NLAPI_QOS_REPORT_FILE_H
#define NLAPI_QOS_REPORT_FILE_H

#include <nlapi.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qos_report {

// A counter the library has not written since the last reset: the object
// was not found (or its entry not read). No kernel counter reaches it.
inline constexpr uint64_t not_read = UINT64_MAX;

// One object of the description: its handles as the file wrote them, and its record.
struct Object {
    std::string handle;
    std::string parent; // classifiers only
    nlapi_qos_stat *record;
};

// One interface entry: its names, its record and its objects by group.
struct Entry {
    std::string vrf;
    std::string ifname;
    nlapi_qos *record;
    std::vector<Object> policy, qos_class;
    std::vector<std::vector<Object>> acl; // the rules of each access list
    std::vector<Object> policer, dscp, mpls_exp, protocol_nhrp, app;
};

// The groups of an entry other than the access lists, in the record's order.
struct Group {
    const char *name;
    std::vector<Object> Entry::*objects;
    bool classifier; // found by parent and handle; otherwise a qdisc or class handle
    bool drops;      // whether the library writes the drops (not for policers)
};
extern const Group groups[7];

// A report record and everything it points to.
class Report {
public:
    Report();
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    nlapi_all_qos *get() { return all_.get(); }
    const nlapi_all_qos *get() const { return all_.get(); }
    const std::vector<Entry> &entries() const { return entries_; }

    // Every entry unread and every counter not_read, for the next call.
    void reset();

    // Building (the file reader uses these): an entry, then its objects;
    // std::length_error past what the record holds.
    Entry &add_entry(const std::string &vrf, const std::string &ifname);
    void add(Entry &entry, const Group &group, const std::string &handle_text, uint32_t handle,
             const std::string &parent_text = "", uint32_t parent = 0);
    void add_acl(Entry &entry);
    void add_rule(Entry &entry, const std::string &handle_text, uint32_t handle, const std::string &parent_text,
                  uint32_t parent);

private:
    nlapi_qos_stat *new_record(uint32_t handle, uint32_t parent);

    std::unique_ptr<nlapi_all_qos> all_;
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<nlapi_qos>> records_;
    std::vector<std::unique_ptr<nlapi_qos_acl>> acls_;
    std::deque<nlapi_qos_stat> stats_;
};

// Reads a description from a file or from text. Null, with `error` saying
// what and where, when it cannot be read, is not JSON, or does not fit the
// format or the record's capacities.
std::unique_ptr<Report> read_file(const std::string &path, std::string &error);
std::unique_ptr<Report> parse(const std::string &text, std::string &error);

// The filled report: the description with each entry's "done" and each
// object's counters ("found": false and no counters where the library wrote
// none; policers without "drops").
nlohmann::ordered_json to_json(const Report &report);

// Handles as tc writes them. A qdisc or class handle: "MAJ:MIN" or "MAJ:"
// in hexadecimal, "root", "ingress", "none", or a bare hexadecimal number.
std::optional<uint32_t> parse_tc_handle(const std::string &text);
// A classifier handle: u32's "HT:HASH:NODE" (hexadecimal, parts may be
// empty: "800:", "800::800") or a number ("0x5", "5").
std::optional<uint32_t> parse_filter_handle(const std::string &text);
// As tc prints them: "1:", "1:10", "root", "ingress"; u32's "800::800".
std::string tc_handle_text(uint32_t handle);
std::string u32_handle_text(uint32_t handle);

} // namespace qos_report

#endif
