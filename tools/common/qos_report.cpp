#include "qos_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace qos_report {

// The acl row has null for both objects and slots, so code that walks the table must test
// is_access_lists() before using either.
const Group groups[8] = {
    {"policy", false, true, NLAPI_QOS_POLICY_SIZE, &Entry::policy,
     [](nlapi_qos &r) { return Slots{r.policy, &r.policy_count}; }, offsetof(nlapi_qos, policy)},
    {"qos_class", false, true, NLAPI_QOS_CLASS_SIZE, &Entry::qos_class,
     [](nlapi_qos &r) { return Slots{r.qos_class, &r.qos_class_count}; }, offsetof(nlapi_qos, qos_class)},
    {"acl", true, true, NLAPI_QOS_ACL_SIZE, nullptr, nullptr, offsetof(nlapi_qos, acl)},
    {"policer", true, false, NLAPI_QOS_POLICER_SIZE, &Entry::policer,
     [](nlapi_qos &r) { return Slots{r.policer, &r.policer_count}; }, offsetof(nlapi_qos, policer)},
    {"dscp", true, true, NLAPI_QOS_DSCP_SIZE, &Entry::dscp, [](nlapi_qos &r) { return Slots{r.dscp, &r.dscp_count}; },
     offsetof(nlapi_qos, dscp)},
    {"mpls_exp", true, true, NLAPI_QOS_MPLS_EXP_SIZE, &Entry::mpls_exp,
     [](nlapi_qos &r) { return Slots{r.mpls_exp, &r.mpls_exp_count}; }, offsetof(nlapi_qos, mpls_exp)},
    {"protocol_nhrp", true, true, NLAPI_QOS_PROTOCOL_NHRP_SIZE, &Entry::protocol_nhrp,
     [](nlapi_qos &r) { return Slots{r.protocol_nhrp, &r.protocol_nhrp_count}; }, offsetof(nlapi_qos, protocol_nhrp)},
    {"app", true, true, NLAPI_QOS_APP_SIZE, &Entry::app, [](nlapi_qos &r) { return Slots{r.app, &r.app_count}; },
     offsetof(nlapi_qos, app)},
};

// Sorts pointers into the table by each group's offset in nlapi_qos, once, on the first call; the
// table keeps its own order.
const std::array<const Group *, 8> &groups_in_record_order()
{
    static const std::array<const Group *, 8> ordered = [] {
        std::array<const Group *, 8> out{};
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = &groups[i];
        std::sort(out.begin(), out.end(), [](const Group *a, const Group *b) { return a->field < b->field; });
        return out;
    }();
    return ordered;
}

const Group &group_named(const std::string &name)
{
    for (const Group &group : groups)
        if (name == group.name)
            return group;
    // An unknown name is a mistake in the calling code, not bad input, so it ends the program.
    std::abort();
}

namespace {

// A slot beyond what the record holds is refused (the reader says where first).
void make_room(int count, int capacity)
{
    if (count >= capacity)
        throw std::length_error("the report holds " + std::to_string(capacity) + " of these");
}

// The records' arrays of slots are large (an interface entry's 680 KiB, the
// report's 256 KiB), and the library reads a slot only below its count:
// they are left unwritten, so that a record costs only the pages of the
// slots in use. And the records of a report that is gone are kept, a few of
// each kind, for the next report. `nlapi qos show` builds a report per VRF:
// zeroing each entry made every VRF fault in megabytes it never used, and
// freeing them let glibc give the heap's end back to the kernel after each
// VRF once the heap's layout allowed it (from some hundreds of VRFs on), so
// that a link cost more the more VRFs there were.
template <class Record, size_t Keep>
class Spares {
public:
    // Reachable until the process ends: a report may outlive static objects.
    static Spares &instance()
    {
        static Spares &spares = *new Spares;
        return spares;
    }

    // A spare or a new record, its slots as they are.
    Record *take()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (count_ > 0)
                return spare_[--count_];
        }
        return new Record;
    }

    void give(Record *record) noexcept
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (count_ < Keep) {
                spare_[count_++] = record;
                return;
            }
        }
        delete record;
    }

private:
    std::mutex mutex_;
    std::array<Record *, Keep> spare_{};
    size_t count_ = 0;
};

// As many entries as a VRF of a router has interfaces with QoS, and more:
// address space, of which each spare keeps resident the few pages it used.
using SpareReports = Spares<nlapi_all_qos, 2>;
using SpareEntries = Spares<nlapi_qos, 64>;

std::unique_ptr<nlapi_all_qos, SpareRecord> new_report_record()
{
    std::unique_ptr<nlapi_all_qos, SpareRecord> record(SpareReports::instance().take());
    record->count = 0;
    record->done_count = 0;
    return record;
}

std::unique_ptr<nlapi_qos, SpareRecord> new_entry_record()
{
    std::unique_ptr<nlapi_qos, SpareRecord> record(SpareEntries::instance().take());
    record->done = 0;
    for (const Group &group : groups)
        if (!group.is_access_lists())
            *group.slots(*record).count = 0;
    record->acl_count = 0;
    return record;
}

std::unique_ptr<nlapi_qos_acl> new_acl_record()
{
    std::unique_ptr<nlapi_qos_acl> record(new nlapi_qos_acl);
    record->rule_count = 0;
    return record;
}

void set_not_read(nlapi_qos_stat &record)
{
    record.bytes = record.packets = record.drops = not_read;
    record.overlimits = record.rate_bps = record.rate_pps = not_read;
}

} // namespace

void SpareRecord::operator()(nlapi_all_qos *record) const noexcept
{
    SpareReports::instance().give(record);
}

void SpareRecord::operator()(nlapi_qos *record) const noexcept
{
    SpareEntries::instance().give(record);
}

Report::Report() : all_(new_report_record()) {}

// Clears results but keeps objects, handles and counts, so the same report can be filled again.
void Report::reset()
{
    all_->done_count = 0;
    for (Entry &entry : entries_) {
        entry.record->done = 0;
        for (const Group &group : groups)
            if (!group.is_access_lists())
                for (Object &object : entry.*group.objects)
                    set_not_read(*object.record);
        for (std::vector<Object> &rules : entry.acl)
            for (Object &rule : rules)
                set_not_read(*rule.record);
    }
}

Entry &Report::add_entry(const std::string &vrf, const std::string &ifname)
{
    make_room(all_->count, NLAPI_QOS_SIZE);
    records_.push_back(new_entry_record());
    nlapi_qos &record = *records_.back();
    std::snprintf(record.vrf, sizeof(record.vrf), "%s", vrf.c_str());
    std::snprintf(record.ifname, sizeof(record.ifname), "%s", ifname.c_str());
    all_->qos[all_->count++] = &record;
    return entries_.emplace_back(Entry{vrf, ifname, &record, {}, {}, {}, {}, {}, {}, {}, {}});
}

nlapi_qos_stat *Report::new_record(uint32_t handle, uint32_t parent)
{
    // Adding at the end of a deque does not move its elements, which matters because slots and
    // Objects keep pointers to them.
    nlapi_qos_stat &record = stats_.emplace_back();
    record.handle = handle;
    record.parent = parent;
    set_not_read(record);
    return &record;
}

void Report::add(Entry &entry, const Group &group, const std::string &handle_text, uint32_t handle,
                 const std::string &parent_text, uint32_t parent)
{
    if (group.is_access_lists())
        throw std::logic_error("access lists are added with add_acl");
    // The slots refer to the record's own count, so raising it below updates the record itself.
    const Slots slots = group.slots(*entry.record);
    make_room(*slots.count, group.capacity);
    nlapi_qos_stat *record = new_record(handle, parent);
    slots.slot[(*slots.count)++] = record;
    (entry.*group.objects).push_back({handle_text, parent_text, record});
}

void Report::add_acl(Entry &entry)
{
    make_room(entry.record->acl_count, NLAPI_QOS_ACL_SIZE);
    acls_.push_back(new_acl_record());
    entry.record->acl[entry.record->acl_count++] = acls_.back().get();
    entry.acl.emplace_back();
}

void Report::add_rule(Entry &entry, const std::string &handle_text, uint32_t handle, const std::string &parent_text,
                      uint32_t parent)
{
    if (entry.acl.empty())
        throw std::logic_error("a rule before its access list");
    // A rule goes to the list added last; earlier lists cannot be extended.
    nlapi_qos_acl &acl = *entry.record->acl[entry.record->acl_count - 1];
    make_room(acl.rule_count, NLAPI_QOS_ACL_RULE_SIZE);
    nlapi_qos_stat *record = new_record(handle, parent);
    acl.rule[acl.rule_count++] = record;
    entry.acl.back().push_back({handle_text, parent_text, record});
}

} // namespace qos_report
