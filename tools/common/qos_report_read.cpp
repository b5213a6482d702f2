/*
 * Turns the JSON text of a QoS description into a Report, checking it strictly on the way. parse
 * creates the Report and walks down the document: read_entry takes one entry, and read_objects or
 * read_access_lists fill its groups. The path of the value being read is passed along, so the
 * first fault can be thrown as a Problem that names its place; parse turns that into the error
 * text and a null result. Array sizes are checked before their objects are added, so too many
 * objects are also reported with their place.
 */
#include "qos_report_read.h"
#include "tc_handle.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace qos_report {
namespace {

// Parsing, with the place of each problem in the file ("entries[2].acl[0].rules[3].handle").
struct Problem {
    std::string text;
};

// Never returns, so callers carry on below a check as if it had passed. With where
// "entries[0].ifname" the text reads "entries[0].ifname: a string is expected".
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

// Hands back the same value, not a copy, so the result lives only as long as the parsed document.
const nlohmann::json &array_of(const nlohmann::json &value, const std::string &where)
{
    if (!value.is_array())
        fail(where, "an array is expected");
    return value;
}

// An unknown key is an error, so a misspelt group is not silently left out. This is also where a
// value is proved to be an object, which the callers' later lookups by key rely on.
void only_keys(const nlohmann::json &object, const std::string &where, const std::vector<const char *> &keys)
{
    if (!object.is_object())
        fail(where, "an object is expected");
    // The json type keeps its keys sorted, so of several unknown keys the first in that order is
    // named, not the first in the file.
    for (const auto &[key, value] : object.items()) {
        bool known = false;
        for (const char *k : keys)
            known = known || key == k;
        if (!known)
            fail(where, "unknown key \"" + key + "\"");
    }
}

// Exactly capacity objects still fit; one more fails.
void check_room(size_t count, int capacity, const std::string &where)
{
    if (count > static_cast<size_t>(capacity))
        fail(where, "more than " + std::to_string(capacity) + " objects, what the report holds");
}

uint32_t tc_handle(const std::string &text, const std::string &where)
{
    const std::optional<uint32_t> handle = tools::parse_tc_handle(text);
    if (!handle)
        fail(where, "\"" + text + "\" is not a qdisc or class handle (1:, 1:10, ffff:, root)");
    return *handle;
}

// The texts stay beside the numbers because the report is given both.
struct Classifier {
    std::string parent_text, handle_text;
    uint32_t parent, handle;
};

Classifier classifier(const nlohmann::json &value, const std::string &where)
{
    only_keys(value, where, {"parent", "handle"});
    // Operator [] on a const json needs the key to exist, so presence is checked first.
    if (!value.contains("parent") || !value.contains("handle"))
        fail(where, "a classifier needs \"parent\" and \"handle\"");
    // Both values must be strings before either is parsed: with a malformed parent text and a
    // handle that is a JSON number, the handle is the fault named.
    Classifier c{text_of(value["parent"], where + ".parent"), text_of(value["handle"], where + ".handle"), 0, 0};
    c.parent = tc_handle(c.parent_text, where + ".parent");
    const std::optional<uint32_t> handle = tools::parse_filter_handle(c.handle_text);
    if (!handle)
        fail(where + ".handle", "\"" + c.handle_text + "\" is not a classifier handle (800::800, 0x5, 5)");
    c.handle = *handle;
    return c;
}

// The keys of an entry: its names and its groups.
const std::vector<const char *> &entry_keys()
{
    // Built once, on the first call, from the same table that read_entry walks, so a group added
    // there is accepted as a key too.
    static const std::vector<const char *> keys = [] {
        std::vector<const char *> out{"vrf", "ifname"};
        for (const Group &group : groups)
            out.push_back(group.name);
        return out;
    }();
    return keys;
}

void read_access_lists(Report &report, Entry &entry, const nlohmann::json &value, const std::string &where)
{
    const nlohmann::json &lists = array_of(value, where);
    check_room(lists.size(), NLAPI_QOS_ACL_SIZE, where);
    for (size_t a = 0; a < lists.size(); ++a) {
        const std::string at = where + "[" + std::to_string(a) + "]";
        only_keys(lists[a], at, {"rules"});
        // Added before its rules, since add_rule is given the entry but no list index. A list
        // without "rules" is still added and stays empty, so later lists keep their position.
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

void read_objects(Report &report, Entry &entry, const Group &group, const nlohmann::json &value,
                  const std::string &where)
{
    const nlohmann::json &objects = array_of(value, where);
    check_room(objects.size(), group.capacity, where);
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::string item = where + "[" + std::to_string(i) + "]";
        if (group.classifier) {
            const Classifier c = classifier(objects[i], item);
            report.add(entry, group, c.handle_text, c.handle, c.parent_text, c.parent);
        } else {
            const std::string text = text_of(objects[i], item);
            report.add(entry, group, text, tc_handle(text, item));
        }
    }
}

void read_entry(Report &report, const nlohmann::json &value, const std::string &where)
{
    only_keys(value, where, entry_keys());
    if (!value.contains("ifname"))
        fail(where, "\"ifname\" is missing");
    const std::string ifname = text_of(value["ifname"], where + ".ifname");
    // A missing vrf means "1", but one given as an empty string is refused below.
    const std::string vrf = value.contains("vrf") ? text_of(value["vrf"], where + ".vrf") : "1";
    // The length must stay below the field's size, which leaves a byte for the terminating zero.
    // The limits in the two messages are written out by hand and have to follow the sizes.
    if (ifname.empty() || ifname.size() >= sizeof(nlapi_qos::ifname))
        fail(where + ".ifname", "\"" + ifname + "\" is not an interface name (1 to 19 bytes)");
    if (vrf.empty() || vrf.size() >= NLAPI_VRF_NAME_SIZE)
        fail(where + ".vrf", "\"" + vrf + "\" is not a VRF name (1 to 31 bytes)");
    Entry &entry = report.add_entry(vrf, ifname);
    for (const Group &group : groups) {
        if (!value.contains(group.name))
            continue;
        const std::string at = where + "." + group.name;
        if (group.is_access_lists())
            read_access_lists(report, entry, value[group.name], at);
        else
            read_objects(report, entry, group, value[group.name], at);
    }
}

} // namespace

std::unique_ptr<Report> parse(const std::string &text, std::string &error)
{
    // The last argument turns parse exceptions off; bad text gives a discarded value instead.
    const nlohmann::json description = nlohmann::json::parse(text, nullptr, false);
    if (description.is_discarded()) {
        error = "not JSON";
        return nullptr;
    }
    // Problem does not derive from std::exception and needs its own catch. The second one takes
    // what the library or the Report's add methods throw. Either way the half-built report is
    // freed during unwinding.
    try {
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
    text << in.rdbuf();
    std::unique_ptr<Report> report = parse(text.str(), error);
    // The error already names the place, so only the path goes in front: "q.json: entries: an
    // array is expected".
    if (!report)
        error = path + ": " + error;
    return report;
}

} // namespace qos_report
