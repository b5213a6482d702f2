// The grammar the cmd_*.cpp files register: the objects with their verbs,
// the short forms, what each verb declares (its arguments and options), and
// the help and usage texts made from them. The command line is read against
// it by command_line.h.
#ifndef NLAPI_GRAMMAR_H
#define NLAPI_GRAMMAR_H

#include "cli.h"

#include <string>
#include <vector>

namespace cli {

// A positional argument of a verb and the variable it fills.
struct ArgumentSpec {
    std::string name;                        // "IFNAME", as help and the messages name it
    std::string *value = nullptr;            // one word ...
    std::vector<std::string> *list = nullptr; // ... or every word left
    bool *given = nullptr;                   // set when the argument is given
    bool required = false;
};

// An option of a verb: a flag, or one that takes a value.
struct OptionSpec {
    std::string name;             // "--all", "--to"
    bool *flag = nullptr;         // a flag ...
    std::string *value = nullptr; // ... or an option with a value
    bool *given = nullptr;        // set when the option is given
};

struct VerbSpec {
    std::vector<ArgumentSpec> arguments;
    std::vector<OptionSpec> options;
    const OptionSpec *option(const std::string &name) const;
    // Whether an argument has this name.
    bool has_argument(const std::string &name) const;
};

// What `verb` declares (nothing for a verb without a declaration).
VerbSpec declared(const Verb &verb);

struct ShortFormEntry {
    std::string name, object, verb;
};

// The objects by name, and the short forms in the order registered.
const std::vector<Object> &objects();
const std::vector<ShortFormEntry> &short_forms();
const Object *find_object(const std::string &name);
const Verb *find_verb(const Object &object, const std::string &name);
// False for an object whose one verb has no name (`nlapi vrfs`).
bool has_verbs(const Object &object);

// The help of the tool, and of one object with the options below it.
std::string tool_help();
std::string object_help(const Object &object);
// The usage lines below a usage error: the verb's, every verb's of the
// object, or the tool's (either may be null).
void print_usage(const Object *object, const Verb *verb);

} // namespace cli

#endif
