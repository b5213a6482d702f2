/*
 * Builds the JSON form of a filled Report. to_json goes through the entries and, for each, through
 * the groups in record order; both kinds of group end in object_json, which joins an object's
 * handles with its counters. The Report is only read.
 */
#include "qos_report_write.h"

namespace qos_report {
namespace {

nlohmann::ordered_json counters_json(const nlapi_qos_stat &record, bool drops)
{
    nlohmann::ordered_json out;
    // The byte counter alone decides: 0 is a real reading and is written out, only not_read means
    // not found.
    if (record.bytes == not_read) {
        out["found"] = false;
        return out;
    }
    out["bytes"] = record.bytes;
    out["packets"] = record.packets;
    if (drops)
        out["drops"] = record.drops;
    out["overlimits"] = record.overlimits;
    out["rate_bps"] = record.rate_bps;
    out["rate_pps"] = record.rate_pps;
    return out;
}

nlohmann::ordered_json object_json(const Object &object, bool classifier, bool drops)
{
    nlohmann::ordered_json out;
    if (classifier)
        out["parent"] = object.parent;
    out["handle"] = object.handle;
    // ordered_json keeps insertion order, so the handles come before the counters.
    out.update(counters_json(*object.record, drops));
    return out;
}

nlohmann::ordered_json objects_json(const Entry &entry, const Group &group)
{
    nlohmann::ordered_json objects = nlohmann::ordered_json::array();
    for (const Object &object : entry.*group.objects)
        objects.push_back(object_json(object, group.classifier, group.drops));
    return objects;
}

nlohmann::ordered_json access_lists_json(const Entry &entry)
{
    nlohmann::ordered_json lists = nlohmann::ordered_json::array();
    for (const std::vector<Object> &rules : entry.acl) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Rules are written as classifiers with drops whatever the group's flags say.
        for (const Object &rule : rules)
            list.push_back(object_json(rule, true, true));
        lists.push_back({{"rules", list}});
    }
    return lists;
}

} // namespace

nlohmann::ordered_json to_json(const Report &report)
{
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const Entry &entry : report.entries()) {
        nlohmann::ordered_json out;
        out["vrf"] = entry.vrf;
        out["ifname"] = entry.ifname;
        // A value other than 1 gives false.
        out["done"] = entry.record->done == 1;
        // A group the description left out appears as an empty array.
        for (const Group *group : groups_in_record_order())
            out[group->name] = group->is_access_lists() ? access_lists_json(entry) : objects_json(entry, *group);
        entries.push_back(out);
    }
    return {{"done_count", report.get()->done_count}, {"entries", entries}};
}

} // namespace qos_report
