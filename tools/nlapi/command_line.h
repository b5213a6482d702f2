// The command line, read once against the grammar (grammar.h), with the
// habits iproute2 taught:
// - the global options anywhere on the line, also in iproute2's single-dash
//   spellings: -br and -brief (-b), -json (-j), -stats and -statistics (-s),
//   -help (-h), -V and -Version (--version); single-letter ones together
//   ("-sj"); an option's value after it or after "=" ("--vrf=red");
// - objects and verbs abbreviated to any prefix that names one alone (`l sh`
//   is `link show`); where a prefix fits several objects, the one ip itself
//   has wins (`a` is addr, `l` link, `n` neigh, as in ip), otherwise the word
//   is refused as ambiguous;
// - `dev IFNAME` anywhere among the arguments of a verb that takes IFNAME
//   (`addr add 192.0.2.1/24 dev eth0`, `link set dev eth0 mtu 1400`).
// The verb's arguments and options fill the variables it declared, the
// global options cli::options().
#ifndef NLAPI_COMMAND_LINE_H
#define NLAPI_COMMAND_LINE_H

#include "cli.h"

#include <string>
#include <variant>
#include <vector>

namespace cli {

// The command the line names, its arguments in place.
struct Command {
    const Object *object;
    const Verb *verb;
};

// The command, or the exit status once the line's usage error, the help or
// the version asked for is printed.
std::variant<Command, int> read_command_line(const std::vector<std::string> &words);

} // namespace cli

#endif
