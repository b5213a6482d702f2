// The grammar: the objects, verbs and short forms the cmd_*.cpp files
// register, what each verb declares, and the help and usage texts.
#include "grammar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

std::vector<Object> &object_table()
{
    static std::vector<Object> table;
    return table;
}

std::vector<ShortFormEntry> &short_form_table()
{
    static std::vector<ShortFormEntry> table;
    return table;
}

std::string usage_line(const Object &object, const Verb &verb)
{
    std::string line = std::string("nlapi [OPTIONS] ") + object.name;
    if (verb.name[0] != '\0')
        line += std::string(" ") + verb.name;
    if (verb.usage[0] != '\0')
        line += std::string(" ") + verb.usage;
    return line;
}

constexpr const char *kOptionsHelp =
    "OPTIONS (anywhere on the line; iproute2's -br, -brief, -json, -stats, -statistics, -help, -V, -Version too):\n"
    "  -j, --json        print JSON\n"
    "  -s, --stats       counters; twice: with the error counters\n"
    "  -b, --brief       one line per interface\n"
    "  -4, -6            only IPv4 or IPv6 addresses and neighbours\n"
    "  --vrf VRF         the VRF to work in (--vrf=VRF too); listings show every VRF\n"
    "                    without it, changes are made in the default VRF \"1\"\n"
    "  -h, --help        this help; `nlapi help OBJECT` or `nlapi OBJECT help` for one object\n"
    "  --version         the tool's version\n";

} // namespace

// --------------------------------------------------------------- registering

Registrar::Registrar(Object object)
{
    object_table().push_back(std::move(object));
}

ShortForm::ShortForm(const char *name, const char *object, const char *verb)
{
    short_form_table().push_back({name, object, verb});
}

void Declare::positional(const char *name, std::string &value)
{
    spec_.arguments.push_back({name, &value, nullptr, nullptr, true});
}

void Declare::optional(const char *name, std::string &value, bool *given)
{
    spec_.arguments.push_back({name, &value, nullptr, given, false});
}

void Declare::optional_list(const char *name, std::vector<std::string> &values)
{
    spec_.arguments.push_back({name, nullptr, &values, nullptr, false});
}

void Declare::flag(const char *name, bool &value, const char *)
{
    spec_.options.push_back({name, &value, nullptr, nullptr});
}

void Declare::option(const char *name, std::string &value, const char *, const char *, bool *given)
{
    spec_.options.push_back({name, nullptr, &value, given});
}

const OptionSpec *VerbSpec::option(const std::string &name) const
{
    for (const OptionSpec &each : options)
        if (each.name == name)
            return &each;
    return nullptr;
}

bool VerbSpec::has_argument(const std::string &name) const
{
    return std::any_of(arguments.begin(), arguments.end(), [&](const ArgumentSpec &a) { return a.name == name; });
}

VerbSpec declared(const Verb &verb)
{
    VerbSpec spec;
    if (verb.declare != nullptr) {
        Declare declare(spec);
        verb.declare(declare);
    }
    return spec;
}

// ------------------------------------------------------------------- looking up

const std::vector<Object> &objects()
{
    // Every registrar has run before main(): sorted on the first look.
    static const bool sorted = [] {
        std::sort(object_table().begin(), object_table().end(),
                  [](const Object &a, const Object &b) { return std::strcmp(a.name, b.name) < 0; });
        return true;
    }();
    (void)sorted;
    return object_table();
}

const std::vector<ShortFormEntry> &short_forms()
{
    return short_form_table();
}

const Object *find_object(const std::string &name)
{
    for (const Object &object : objects())
        if (name == object.name)
            return &object;
    return nullptr;
}

const Verb *find_verb(const Object &object, const std::string &name)
{
    for (const Verb &verb : object.verbs)
        if (name == verb.name)
            return &verb;
    return nullptr;
}

bool has_verbs(const Object &object)
{
    return !(object.verbs.size() == 1 && object.verbs[0].name[0] == '\0');
}

// ----------------------------------------------------------------- help texts

std::string object_help(const Object &object)
{
    std::string text = std::string(object.name) + ": " + object.summary + "\n";
    for (const Verb &verb : object.verbs)
        text += "  " + usage_line(object, verb) + "\n      " + verb.summary + "\n";
    if (object.default_verb != nullptr)
        text += std::string("  `nlapi ") + object.name + "` alone is `nlapi " + object.name + " " + object.default_verb +
                "`.\n";
    for (const ShortFormEntry &form : short_forms())
        if (form.object == object.name)
            text += "  `nlapi " + form.name + "` is short for `nlapi " + form.object + " " + form.verb + "`.\n";
    return text + "\n" + kOptionsHelp;
}

std::string tool_help()
{
    std::string text = "usage: nlapi [OPTIONS] OBJECT [VERB] [ARGUMENTS]\n"
                       "Shows and changes the network state of every VRF through libnlapi.\n\n";
    text += kOptionsHelp;
    text += "\nOBJECTS:\n";
    for (const Object &object : objects()) {
        text += "  " + std::string(object.name) + std::string(12 - std::min<size_t>(11, strlen(object.name)), ' ') +
                object.summary;
        if (has_verbs(object)) {
            text += " (";
            for (size_t i = 0; i < object.verbs.size(); ++i)
                text += std::string(i ? "|" : "") + object.verbs[i].name;
            text += ")";
        }
        text += "\n";
    }
    text += "\nShort forms:";
    for (const ShortFormEntry &form : short_forms())
        text += " " + form.name + " = " + form.object + " " + form.verb + ";";
    text.back() = '\n';
    text += "Objects and verbs may be abbreviated (`nlapi l sh` is `nlapi link show`; `a`, `l`, `n` as in ip), and\n"
            "`dev IFNAME` names the interface anywhere among a verb's arguments.\n";
    text += "Exit status: 0 done, 1 the operation failed (in at least one VRF), 2 a usage error.\n";
    return text;
}

void print_usage(const Object *object, const Verb *verb)
{
    if (object == nullptr) {
        std::fputs("nlapi: usage: nlapi [OPTIONS] OBJECT [VERB] [ARGUMENTS]; `nlapi help` lists the objects\n",
                   stderr);
        return;
    }
    if (verb != nullptr) {
        std::fprintf(stderr, "nlapi: usage: %s\n", usage_line(*object, *verb).c_str());
        return;
    }
    for (const Verb &each : object->verbs)
        std::fprintf(stderr, "nlapi: usage: %s\n", usage_line(*object, each).c_str());
}

} // namespace cli
