// The QoS report record that nlapi_get_qos_statistic_from_all_namespaces
// fills, built and owned for the tools: its entries, its objects with the
// handles as a description wrote them, and the table of an entry's groups.
// qos_report_read.h reads a description from JSON (`nlapi qos report FILE`,
// the exporter's --qos.report FILE), qos_report_write.h writes the filled
// report as JSON.
#ifndef NLAPI_QOS_REPORT_H
#define NLAPI_QOS_REPORT_H

#include <nlapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qos_report {

// A counter the library has not written since the last reset: the object
// was not found (or its entry not read). No kernel counter reaches it.
inline constexpr uint64_t not_read = UINT64_MAX;

// One object of the description: its handles as the description wrote them, and its record.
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

// Where a group's object slots are in the library's record, and their count.
struct Slots {
    nlapi_qos_stat **slot;
    int *count;
};

// One group of an entry. The access lists hold lists of rules, not objects:
// their row has neither objects nor slots (Entry::acl, nlapi_qos::acl).
struct Group {
    const char *name;
    bool classifier; // found by parent and handle (the access lists' rules too); otherwise a qdisc or class handle
    bool drops;      // whether the library writes the drops (not for policers)
    int capacity;    // the slots the record has
    std::vector<Object> Entry::*objects;
    Slots (*slots)(nlapi_qos &record);
    size_t field; // where the record holds the group: the order the reports show
    bool is_access_lists() const { return objects == nullptr; }
};

// The eight groups in the order the library reads them: policers fourth,
// although the record holds them last.
extern const Group groups[8];
// The same groups in the record's order, as the reports show them.
const std::array<const Group *, 8> &groups_in_record_order();
// The group of that name; the name is one of the table's.
const Group &group_named(const std::string &name);

// The owner of a report's large records (the report's own and its interface
// entries): when the report goes, they are kept as spares for the process's
// next report (qos_report.cpp).
struct SpareRecord {
    void operator()(nlapi_all_qos *record) const noexcept;
    void operator()(nlapi_qos *record) const noexcept;
};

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

    // Building (the description reader uses these): an entry, then its
    // objects; std::length_error past what the record holds.
    Entry &add_entry(const std::string &vrf, const std::string &ifname);
    void add(Entry &entry, const Group &group, const std::string &handle_text, uint32_t handle,
             const std::string &parent_text = "", uint32_t parent = 0);
    void add_acl(Entry &entry);
    void add_rule(Entry &entry, const std::string &handle_text, uint32_t handle, const std::string &parent_text,
                  uint32_t parent);

private:
    nlapi_qos_stat *new_record(uint32_t handle, uint32_t parent);

    std::unique_ptr<nlapi_all_qos, SpareRecord> all_;
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<nlapi_qos, SpareRecord>> records_;
    std::vector<std::unique_ptr<nlapi_qos_acl>> acls_;
    std::deque<nlapi_qos_stat> stats_;
};

} // namespace qos_report

#endif
