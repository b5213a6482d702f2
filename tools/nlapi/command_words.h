// The habits iproute2 taught, turned into the tool's own grammar before the
// command line is parsed:
// - iproute2's spellings of the global options: -br and -brief (-b), -json
//   (-j), -stats and -statistics (-s), -help (-h), -V and -Version (--version);
// - objects and verbs abbreviated to any prefix that names one alone (`l sh`
//   is `link show`); where a prefix fits several objects, the one ip itself
//   has wins (`a` is addr, `l` link, `n` neigh, as in ip), otherwise the word
//   is refused as ambiguous;
// - `dev IFNAME` anywhere among the arguments of a verb that takes IFNAME
//   (`addr add 192.0.2.1/24 dev eth0`, `link set dev eth0 mtu 1400`).
#ifndef NLAPI_COMMAND_WORDS_H
#define NLAPI_COMMAND_WORDS_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cli {

// What the registered objects offer.
struct Vocabulary {
    // Every object and short form ("show"), with the names of its verbs; an
    // object without verbs (or a short form) has none. "help" is one too.
    std::map<std::string, std::vector<std::string>> verbs;
    // The names of the positional arguments of OBJECT VERB ("" for the verb
    // of an object without verbs, and for a short form).
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> arguments;
    // The options that take a value ("--vrf"): the word after one is its value.
    std::set<std::string> value_options;
};

// The words in the tool's grammar; none, after saying why on standard error,
// when an abbreviation is ambiguous.
std::optional<std::vector<std::string>> normalise(const std::vector<std::string> &words, const Vocabulary &vocabulary);

} // namespace cli

#endif
