#include "command_words.h"

#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

// iproute2's single-dash spellings of the options the tool shares with it.
const std::map<std::string, std::string> kIpOptions = {
    {"-br", "-b"},       {"-brief", "-b"}, {"-json", "-j"}, {"-stats", "-s"},       {"-statistics", "-s"},
    {"-help", "-h"},     {"-V", "--version"}, {"-Version", "--version"},
};

// The objects ip has under the same name: where a prefix fits several of the
// tool's objects, ip's own takes it, as in ip (`ip a`, `ip l`, `ip n`).
const std::set<std::string> kIpObjects = {"addr", "link", "neigh"};

constexpr const char kDevKeyword[] = "dev";
constexpr const char kIfnameArgument[] = "IFNAME";

bool is_option(const std::string &word)
{
    if (word.size() < 2 || word[0] != '-')
        return false;
    // A negative number is an argument (an MTU of -5 is refused as a number), -4 and -6 options.
    const bool number = word.find_first_not_of("0123456789", 1) == std::string::npos;
    return !number || word == "-4" || word == "-6";
}

// The name `word` stands for among `names`: itself, the one name it begins,
// or the preferred one of several; "" when none fits (the parser names the
// word), none after saying the word is ambiguous.
std::optional<std::string> resolve(const std::string &word, const std::vector<std::string> &names,
                                   const std::set<std::string> &preferred, const std::string &what)
{
    if (std::find(names.begin(), names.end(), word) != names.end())
        return word;
    std::vector<std::string> fits, preferred_fits;
    for (const std::string &name : names) {
        if (name.compare(0, word.size(), word) != 0)
            continue;
        fits.push_back(name);
        if (preferred.count(name) != 0)
            preferred_fits.push_back(name);
    }
    if (fits.size() == 1)
        return fits.front();
    if (preferred_fits.size() == 1)
        return preferred_fits.front();
    if (fits.empty())
        return word;
    std::string list;
    for (const std::string &name : fits)
        list += (list.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "nlapi: '%s' is ambiguous%s: %s\n", word.c_str(), what.c_str(), list.c_str());
    return std::nullopt;
}

// The arguments with `dev X` taken out and X put where IFNAME stands.
std::vector<std::string> place_dev(std::vector<std::string> arguments, const std::vector<std::string> &names)
{
    const auto ifname = std::find(names.begin(), names.end(), kIfnameArgument);
    if (ifname == names.end())
        return arguments;
    const auto dev = std::find(arguments.begin(), arguments.end(), kDevKeyword);
    if (dev == arguments.end() || dev + 1 == arguments.end())
        return arguments;
    const std::string name = *(dev + 1);
    arguments.erase(dev, dev + 2);
    const size_t at = std::min<size_t>(static_cast<size_t>(ifname - names.begin()), arguments.size());
    arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(at), name);
    return arguments;
}

} // namespace

std::optional<std::vector<std::string>> normalise(const std::vector<std::string> &words, const Vocabulary &vocabulary)
{
    std::vector<std::string> out = words;
    std::vector<std::string> objects;
    for (const auto &[name, verbs] : vocabulary.verbs)
        objects.push_back(name);

    std::string object, verb;
    bool verb_done = false;
    std::vector<size_t> argument_slots; // where the verb's arguments stand in `out`
    bool value_next = false;
    for (size_t i = 0; i < out.size(); ++i) {
        std::string &word = out[i];
        if (value_next) {
            value_next = false;
            continue;
        }
        if (is_option(word)) {
            if (const auto ip = kIpOptions.find(word); ip != kIpOptions.end())
                word = ip->second;
            value_next = vocabulary.value_options.count(word) != 0;
            continue;
        }
        if (object.empty()) {
            const auto name = resolve(word, objects, kIpObjects, "");
            if (!name)
                return std::nullopt;
            word = object = *name;
            const auto found = vocabulary.verbs.find(object);
            // `help OBJECT` takes an object's name, abbreviated like any.
            verb_done = object != "help" && (found == vocabulary.verbs.end() || found->second.empty());
            continue;
        }
        if (!verb_done) {
            verb_done = true;
            const std::vector<std::string> &verbs = vocabulary.verbs.at(object);
            const auto name = object == "help" ? resolve(word, objects, kIpObjects, "")
                                               : resolve(word, verbs, {}, " for " + object);
            if (!name)
                return std::nullopt;
            word = *name;
            if (std::find(verbs.begin(), verbs.end(), word) != verbs.end()) {
                verb = word;
                continue;
            }
            // Not a verb: the default verb's argument, or a word the parser refuses.
        }
        argument_slots.push_back(i);
    }

    const auto names = vocabulary.arguments.find({object, verb});
    if (names == vocabulary.arguments.end())
        return out;
    std::vector<std::string> arguments;
    for (size_t slot : argument_slots)
        arguments.push_back(out[slot]);
    arguments = place_dev(arguments, names->second);
    // Without `dev` the arguments fill their slots as they were; with it, one slot fewer.
    for (size_t k = 0; k < arguments.size(); ++k)
        out[argument_slots[k]] = arguments[k];
    for (size_t k = argument_slots.size(); k-- > arguments.size();)
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(argument_slots[k]));
    return out;
}

} // namespace cli
