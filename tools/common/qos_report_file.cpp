/*
 * Turns a JSON description into a Report and a filled Report back into JSON, and converts traffic
 * control handles between text and numbers. parse checks the outer object and gives each element
 * to read_entry, which checks it and adds its objects through the Report's add methods. Every
 * checking helper is given the place of its value in the document, and fail throws that place with
 * the message for parse to catch. The library writes its counters into records that the Report
 * owns, and to_json reads them through the same Objects that hold the handle texts.
 */
#include "qos_report_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace qos_report {

// Row order matters twice: slots_of uses it to find the matching accessor, and to_json writes the
// groups in it. The access lists have no row, as they hold lists of rules and are handled apart.
const Group groups[7] = {
    {"policy", &Entry::policy, false, true},
    {"qos_class", &Entry::qos_class, false, true},
    {"dscp", &Entry::dscp, true, true},
    {"mpls_exp", &Entry::mpls_exp, true, true},
    {"protocol_nhrp", &Entry::protocol_nhrp, true, true},
    {"app", &Entry::app, true, true},
    {"policer", &Entry::policer, true, false},
};

namespace {

// Where each group's slots are in the library's record, and how many it
// holds: in the order of `groups`.
struct Slots {
    nlapi_qos_stat **slot;
    // Points at the record's own counter, so an increment through it changes the record.
    int *count;
    int capacity;
};
using SlotsOf = Slots (*)(nlapi_qos &record);
// Must be kept in the order of the groups table; a swapped pair would put objects into another
// group's slots.
constexpr SlotsOf slot_accessors[] = {
    [](nlapi_qos &r) { return Slots{r.policy, &r.policy_count, NLAPI_QOS_POLICY_SIZE}; },
    [](nlapi_qos &r) { return Slots{r.qos_class, &r.qos_class_count, NLAPI_QOS_CLASS_SIZE}; },
    [](nlapi_qos &r) { return Slots{r.dscp, &r.dscp_count, NLAPI_QOS_DSCP_SIZE}; },
    [](nlapi_qos &r) { return Slots{r.mpls_exp, &r.mpls_exp_count, NLAPI_QOS_MPLS_EXP_SIZE}; },
    [](nlapi_qos &r) { return Slots{r.protocol_nhrp, &r.protocol_nhrp_count, NLAPI_QOS_PROTOCOL_NHRP_SIZE}; },
    [](nlapi_qos &r) { return Slots{r.app, &r.app_count, NLAPI_QOS_APP_SIZE}; },
    [](nlapi_qos &r) { return Slots{r.policer, &r.policer_count, NLAPI_QOS_POLICER_SIZE}; },
};
// Compares the lengths only; the order of the two tables has to be kept by hand.
static_assert(std::size(slot_accessors) == std::size(groups));

// The index comes from the group's address, so the argument must be an element of the table
// itself, never a copy.
Slots slots_of(nlapi_qos &record, const Group &group)
{
    return slot_accessors[&group - groups](record);
}

// A slot beyond what the record holds is refused (the parser says where first).
void make_room(int count, int capacity)
{
    if (count >= capacity)
        throw std::length_error("the report holds " + std::to_string(capacity) + " of these");
}

// Marks all six counters; counters_json later looks at bytes alone to tell whether the object was
// read.
void set_not_read(nlapi_qos_stat &record)
{
    record.bytes = record.packets = record.drops = not_read;
    record.overlimits = record.rate_bps = record.rate_pps = not_read;
}

// Parsing, with the place of each problem in the file ("entries[2].acl[0].rules[3].handle").
struct Problem {
    // Does not derive from std::exception, which is why parse has a separate handler for it.
    std::string text;
};

[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    throw Problem{where + ": " + what};
}

std::string text_of(const nlohmann::json &value, const std::string &where)
{
    if (!value.is_string())
        fail(where, "a string is expected");
    return value.get<std::string>();
}

// Returns a reference into the parsed document, so it is good only as long as that document.
const nlohmann::json &array_of(const nlohmann::json &value, const std::string &where)
{
    if (!value.is_array())
        fail(where, "an array is expected");
    return value;
}

// Also checks that the value is an object, so callers may use contains() and look up keys
// afterwards. Refusing unknown keys makes a misspelt one an error instead of a group silently left
// out.
void only_keys(const nlohmann::json &object, const std::string &where, std::initializer_list<const char *> keys)
{
    if (!object.is_object())
        fail(where, "an object is expected");
    for (const auto &[key, value] : object.items()) {
        bool known = false;
        // key is a std::string, so this compares the characters, not the pointers.
        for (const char *k : keys)
            known = known || key == k;
        if (!known)
            fail(where, "unknown key \"" + key + "\"");
    }
}

// Checks a whole array before its objects are added, so the message names the array. make_room
// would also refuse the surplus, but without a place. A count equal to the capacity is allowed.
void check_room(size_t count, int capacity, const std::string &where)
{
    if (count > static_cast<size_t>(capacity))
        fail(where, "more than " + std::to_string(capacity) + " objects, what the report holds");
}

uint32_t tc_handle(const std::string &text, const std::string &where)
{
    const std::optional<uint32_t> handle = parse_tc_handle(text);
    if (!handle)
        fail(where, "\"" + text + "\" is not a qdisc or class handle (1:, 1:10, ffff:, root)");
    return *handle;
}

// Keeps the texts beside the numbers because the written report shows handles as the description
// spelled them.
struct Classifier {
    std::string parent_text, handle_text;
    uint32_t parent, handle;
};

// The two handles have different grammars: the parent is a qdisc or class such as "1:", the handle
// a filter's such as "800::800", so each has its own parser.
Classifier classifier(const nlohmann::json &value, const std::string &where)
{
    only_keys(value, where, {"parent", "handle"});
    if (!value.contains("parent") || !value.contains("handle"))
        fail(where, "a classifier needs \"parent\" and \"handle\"");
    Classifier c{text_of(value["parent"], where + ".parent"), text_of(value["handle"], where + ".handle"), 0, 0};
    c.parent = tc_handle(c.parent_text, where + ".parent");
    const std::optional<uint32_t> handle = parse_filter_handle(c.handle_text);
    if (!handle)
        fail(where + ".handle", "\"" + c.handle_text + "\" is not a classifier handle (800::800, 0x5, 5)");
    c.handle = *handle;
    return c;
}

void read_entry(Report &report, const nlohmann::json &value, const std::string &where)
{
    only_keys(value, where,
              {"vrf", "ifname", "policy", "qos_class", "acl", "policer", "dscp", "mpls_exp", "protocol_nhrp", "app"});
    if (!value.contains("ifname"))
        fail(where, "\"ifname\" is missing");
    const std::string ifname = text_of(value["ifname"], where + ".ifname");
    // An entry without "vrf" belongs to the VRF named "1"; an empty name is refused below, not
    // defaulted.
    const std::string vrf = value.contains("vrf") ? text_of(value["vrf"], where + ".vrf") : "1";
    // The size must stay below the field's, leaving a byte for the terminator, so that add_entry
    // does not cut the name for its length.
    if (ifname.empty() || ifname.size() >= sizeof(nlapi_qos::ifname))
        fail(where + ".ifname", "\"" + ifname + "\" is not an interface name (1 to 19 bytes)");
    if (vrf.empty() || vrf.size() >= NLAPI_VRF_NAME_SIZE)
        fail(where + ".vrf", "\"" + vrf + "\" is not a VRF name (1 to 31 bytes)");
    // The reference points into the report's vector of entries; it holds through this function
    // because no other entry is added meanwhile.
    Entry &entry = report.add_entry(vrf, ifname);
    for (const Group &group : groups) {
        // A group that is left out counts as empty.
        if (!value.contains(group.name))
            continue;
        const std::string at = where + "." + group.name;
        const nlohmann::json &objects = array_of(value[group.name], at);
        check_room(objects.size(), slots_of(*entry.record, group).capacity, at);
        for (size_t i = 0; i < objects.size(); ++i) {
            const std::string item = at + "[" + std::to_string(i) + "]";
            // Classifiers are objects with a parent and a handle, while qdiscs, classes and
            // policers chosen here by the flag are told apart by it: without the flag an item is a
            // plain handle string.
            if (group.classifier) {
                const Classifier c = classifier(objects[i], item);
                report.add(entry, group, c.handle_text, c.handle, c.parent_text, c.parent);
            } else {
                const std::string text = text_of(objects[i], item);
                report.add(entry, group, text, tc_handle(text, item));
            }
        }
    }
    if (!value.contains("acl"))
        return;
    const nlohmann::json &lists = array_of(value["acl"], where + ".acl");
    check_room(lists.size(), NLAPI_QOS_ACL_SIZE, where + ".acl");
    for (size_t a = 0; a < lists.size(); ++a) {
        const std::string at = where + ".acl[" + std::to_string(a) + "]";
        only_keys(lists[a], at, {"rules"});
        // Done before looking for "rules", so a list without any still takes its slot and the
        // later lists keep their positions.
        report.add_acl(entry);
        if (!lists[a].contains("rules"))
            continue;
        const nlohmann::json &rules = array_of(lists[a]["rules"], at + ".rules");
        check_room(rules.size(), NLAPI_QOS_ACL_RULE_SIZE, at + ".rules");
        for (size_t r = 0; r < rules.size(); ++r) {
            const Classifier c = classifier(rules[r], at + ".rules[" + std::to_string(r) + "]");
            report.add_rule(entry, c.handle_text, c.handle, c.parent_text, c.parent);
        }
    }
}

// A number of up to `max` in base 16 (or in base 0: 0x.. hexadecimal,
// others decimal), all of the text; the empty text is 0 where allowed.
std::optional<uint32_t> number(const std::string &text, int base, uint64_t max, bool empty_is_zero)
{
    if (text.empty())
        return empty_is_zero ? std::optional<uint32_t>(0) : std::nullopt;
    // strtoull by itself would skip a leading space and take a sign.
    if (text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    // Refuses, in turn, overflow, text without digits, leftovers as in "10x", and values that do
    // not fit the caller's field.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

nlohmann::ordered_json counters_json(const nlapi_qos_stat &record, bool drops)
{
    nlohmann::ordered_json out;
    // One marked counter stands for the whole record: the object then shows only "found": false,
    // and no huge placeholder numbers.
    if (record.bytes == not_read) {
        out["found"] = false;
        return out;
    }
    out["bytes"] = record.bytes;
    out["packets"] = record.packets;
    // Left out where the library does not write drops, since the field would still hold the
    // not_read mark.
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
    // Merges the counters in after the handles; the ordered type keeps that sequence in the
    // output.
    out.update(counters_json(*object.record, drops));
    return out;
}

} // namespace

// make_unique value-initialises the record, so the counts that the add methods raise start at
// zero.
Report::Report() : all_(std::make_unique<nlapi_all_qos>()) {}

// Needed before each new fill: an object that the library does not find the next time would
// otherwise keep its old counters and look found. The objects and their slots stay.
void Report::reset()
{
    all_->done_count = 0;
    for (Entry &entry : entries_) {
        entry.record->done = 0;
        for (const Group &group : groups)
            for (Object &object : entry.*group.objects)
                set_not_read(*object.record);
        for (std::vector<Object> &rules : entry.acl)
            for (Object &rule : rules)
                set_not_read(*rule.record);
    }
}

Entry &Report::add_entry(const std::string &vrf, const std::string &ifname)
{
    // Throws before anything has changed, so a refused entry leaves the report as it was.
    make_room(all_->count, NLAPI_QOS_SIZE);
    records_.push_back(std::make_unique<nlapi_qos>());
    nlapi_qos &record = *records_.back();
    std::snprintf(record.vrf, sizeof(record.vrf), "%s", vrf.c_str());
    std::snprintf(record.ifname, sizeof(record.ifname), "%s", ifname.c_str());
    // records_ may move its unique_ptrs as it grows, but not the records they own, so this pointer
    // stays good. The Entry returned below does move when entries_ grows.
    all_->qos[all_->count++] = &record;
    return entries_.emplace_back(Entry{vrf, ifname, &record, {}, {}, {}, {}, {}, {}, {}, {}});
}

nlapi_qos_stat *Report::new_record(uint32_t handle, uint32_t parent)
{
    // A deque keeps its elements in place when one is added at the end; a vector would leave the
    // slots and Objects pointing at freed memory.
    nlapi_qos_stat &record = stats_.emplace_back();
    record.handle = handle;
    record.parent = parent;
    set_not_read(record);
    return &record;
}

void Report::add(Entry &entry, const Group &group, const std::string &handle_text, uint32_t handle,
                 const std::string &parent_text, uint32_t parent)
{
    const Slots slots = slots_of(*entry.record, group);
    make_room(*slots.count, slots.capacity);
    nlapi_qos_stat *record = new_record(handle, parent);
    // The slot and the Object below share one record, so counters that the library writes through
    // the slot show up in to_json.
    slots.slot[(*slots.count)++] = record;
    (entry.*group.objects).push_back({handle_text, parent_text, record});
}

void Report::add_acl(Entry &entry)
{
    make_room(entry.record->acl_count, NLAPI_QOS_ACL_SIZE);
    acls_.push_back(std::make_unique<nlapi_qos_acl>());
    entry.record->acl[entry.record->acl_count++] = acls_.back().get();
    // Keeps entry.acl as long as the record's acl array, so the same index means the same list in
    // both.
    entry.acl.emplace_back();
}

void Report::add_rule(Entry &entry, const std::string &handle_text, uint32_t handle, const std::string &parent_text,
                      uint32_t parent)
{
    if (entry.acl.empty())
        throw std::logic_error("a rule before its access list");
    // Rules always join the newest list, so one list has to be finished before the next is added.
    nlapi_qos_acl &acl = *entry.record->acl[entry.record->acl_count - 1];
    make_room(acl.rule_count, NLAPI_QOS_ACL_RULE_SIZE);
    nlapi_qos_stat *record = new_record(handle, parent);
    acl.rule[acl.rule_count++] = record;
    entry.acl.back().push_back({handle_text, parent_text, record});
}

std::unique_ptr<Report> parse(const std::string &text, std::string &error)
{
    // The false turns exceptions off: bad syntax gives a discarded value, tested next.
    const nlohmann::json description = nlohmann::json::parse(text, nullptr, false);
    if (description.is_discarded()) {
        error = "not JSON";
        return nullptr;
    }
    try {
        // Owned locally until it is complete, so a throw halfway frees the part that was built.
        auto report = std::make_unique<Report>();
        only_keys(description, "the report", {"entries"});
        if (!description.contains("entries"))
            fail("the report", "\"entries\" is missing");
        const nlohmann::json &entries = array_of(description["entries"], "entries");
        check_room(entries.size(), NLAPI_QOS_SIZE, "entries");
        for (size_t i = 0; i < entries.size(); ++i)
            read_entry(*report, entries[i], "entries[" + std::to_string(i) + "]");
        return report;
    } catch (const Problem &problem) {
        error = problem.text;
    } catch (const std::exception &e) {
        // Takes the remaining standard exceptions, such as the length_error from make_room, so
        // these too end as a null result with a message.
        error = e.what();
    }
    return nullptr;
}

std::unique_ptr<Report> read_file(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::ostringstream text;
    // Inserting an empty file's buffer adds nothing, so the text stays empty and parse answers
    // "not JSON".
    text << in.rdbuf();
    std::unique_ptr<Report> report = parse(text.str(), error);
    // Puts the path before the place, as in "qos.json: entries[0].ifname: a string is expected".
    if (!report)
        error = path + ": " + error;
    return report;
}

nlohmann::ordered_json to_json(const Report &report)
{
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const Entry &entry : report.entries()) {
        nlohmann::ordered_json out;
        out["vrf"] = entry.vrf;
        out["ifname"] = entry.ifname;
        // Any value of done other than 1 is shown as false.
        out["done"] = entry.record->done == 1;
        // Each group is written even without objects, as an empty array, so entries have the same
        // keys throughout.
        for (const Group &group : groups) {
            nlohmann::ordered_json objects = nlohmann::ordered_json::array();
            for (const Object &object : entry.*group.objects)
                objects.push_back(object_json(object, group.classifier, group.drops));
            out[group.name] = objects;
            // The access lists are put in here by name, right after the classes, because the table
            // has no row for them.
            if (std::string(group.name) == "qos_class") {
                nlohmann::ordered_json lists = nlohmann::ordered_json::array();
                for (const std::vector<Object> &rules : entry.acl) {
                    nlohmann::ordered_json list = nlohmann::ordered_json::array();
                    // Rules are classifiers whose drops are shown, the two flags that a table row
                    // would otherwise supply.
                    for (const Object &rule : rules)
                        list.push_back(object_json(rule, true, true));
                    lists.push_back({{"rules", list}});
                }
                out["acl"] = lists;
            }
        }
        entries.push_back(out);
    }
    return {{"done_count", report.get()->done_count}, {"entries", entries}};
}

// Reads a handle as major and minor, both hexadecimal 16-bit halves: "1:10" gives 0x00010010 and
// "ffff:" gives 0xffff0000. The minor may be empty, the major may not, so ":10" is refused.
std::optional<uint32_t> parse_tc_handle(const std::string &text)
{
    if (text == "root")
        return 0xffffffffu;
    if (text == "ingress")
        return 0xfffffff1u;
    if (text == "none")
        return 0u;
    const size_t colon = text.find(':');
    // Without a colon the text is the whole 32-bit handle in hexadecimal: "10010" means the same
    // as "1:10".
    if (colon == std::string::npos)
        return number(text, 16, 0xffffffffu, false);
    const std::optional<uint32_t> major = number(text.substr(0, colon), 16, 0xffff, false);
    const std::optional<uint32_t> minor = number(text.substr(colon + 1), 16, 0xffff, true);
    if (!major || !minor)
        return std::nullopt;
    return *major << 16 | *minor;
}

// Reads either a plain number, as "0x5", or the table:bucket:node form of u32 filters. In
// "800::800" the bucket is empty and counts as 0, so the result is 0x800 << 20 | 0x800, or
// 0x80000800.
std::optional<uint32_t> parse_filter_handle(const std::string &text)
{
    if (text.find(':') == std::string::npos)
        return number(text, 0, 0xffffffffu, false);
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    // getline yields no last part after a final ':', so "800:" would count as one part and be
    // refused below.
    if (text.back() == ':')
        parts.emplace_back();
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    // Two parts leave the node out; the empty string added here is read as 0.
    parts.resize(3);
    const std::optional<uint32_t> table = number(parts[0], 16, 0xfff, true);
    const std::optional<uint32_t> bucket = number(parts[1], 16, 0xff, true);
    const std::optional<uint32_t> node = number(parts[2], 16, 0xfff, true);
    if (!table || !bucket || !node)
        return std::nullopt;
    // The limits above, 12, 8 and 12 bits, keep the three fields from overlapping.
    return *table << 20 | *bucket << 12 | *node;
}

// Writes the form that parse_tc_handle reads: 0x00010010 becomes "1:10", and a zero minor is left
// out, so 0xffff0000 becomes "ffff:". The two special values come first, as they would otherwise
// print as plain numbers.
std::string tc_handle_text(uint32_t handle)
{
    if (handle == 0xffffffffu)
        return "root";
    if (handle == 0xfffffff1u)
        return "ingress";
    char text[16];
    if ((handle & 0xffff) == 0)
        std::snprintf(text, sizeof(text), "%x:", handle >> 16);
    else
        std::snprintf(text, sizeof(text), "%x:%x", handle >> 16, handle & 0xffff);
    return text;
}

// Writes only the fields that are not zero: 0x80000800 has table 800, no bucket and node 800,
// giving "800::800"; with bucket 1 it is "800:1:800". A handle of 0 gives the empty string.
std::string u32_handle_text(uint32_t handle)
{
    const uint32_t table = handle >> 20, bucket = (handle >> 12) & 0xff, node = handle & 0xfff;
    char text[32] = "";
    size_t at = 0;
    if (table != 0)
        at += static_cast<size_t>(std::snprintf(text + at, sizeof(text) - at, "%x:", table));
    if (bucket != 0 || node != 0) {
        if (bucket != 0)
            at += static_cast<size_t>(std::snprintf(text + at, sizeof(text) - at, "%x", bucket));
        // The node brings its own colon, so an empty bucket shows as two colons in a row.
        if (node != 0)
            std::snprintf(text + at, sizeof(text) - at, ":%x", node);
    }
    return text;
}

} // namespace qos_report
