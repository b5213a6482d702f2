// The command line read once against the grammar: options anywhere,
// abbreviated objects and verbs, `dev IFNAME`, the verb's arguments; then
// what it asks for that is no command (help, the version) and its usage
// errors, each in one sentence with the usage below it.
#include "command_line.h"
#include "grammar.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sys/socket.h>

namespace cli {
namespace {

Options global_options;
bool named_by_dev = false;

// iproute2's single-dash spellings of the options the tool shares with it.
const std::map<std::string, std::string> kIpOptions = {
    {"-br", "-b"},       {"-brief", "-b"}, {"-json", "-j"}, {"-stats", "-s"},       {"-statistics", "-s"},
    {"-help", "-h"},     {"-V", "--version"}, {"-Version", "--version"},
};

// The objects ip has under the same name: where a prefix fits several of the
// tool's objects, ip's own takes it, as in ip (`ip a`, `ip l`, `ip n`).
const std::set<std::string> kIpObjects = {"addr", "link", "neigh"};

enum class Flag { json, stats, brief, help, version, inet, inet6 };
const std::map<std::string, Flag> kFlags = {
    {"-j", Flag::json},  {"--json", Flag::json},   {"-s", Flag::stats},       {"--stats", Flag::stats},
    {"-b", Flag::brief}, {"--brief", Flag::brief}, {"-h", Flag::help},        {"--help", Flag::help},
    {"-4", Flag::inet},  {"-6", Flag::inet6},      {"--version", Flag::version},
};

constexpr char kVrfOption[] = "--vrf";
constexpr char kHelpWord[] = "help";
constexpr char kDevKeyword[] = "dev";
constexpr char kIfnameArgument[] = "IFNAME";
constexpr char kEndOfOptions[] = "--";

bool is_option(const std::string &word)
{
    if (word.size() < 2 || word[0] != '-')
        return false;
    // A negative number is an argument (an MTU of -5 is refused as a number), -4 and -6 options.
    const bool number = word.find_first_not_of("0123456789", 1) == std::string::npos;
    return !number || word == "-4" || word == "-6";
}

// The name `word` stands for among `names`: itself, the one name it begins,
// or the preferred one of several; the word itself when none fits (it is
// then named as unknown), none after saying the word is ambiguous.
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

// The edits (a letter added, dropped, changed, or two swapped) that make a into b.
size_t edit_distance(const std::string &a, const std::string &b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// ": did you mean 'link'?" for the name closest to a mistyped word, where
// one is close (one edit in a short word, two in a longer one); "" otherwise.
std::string nearest(const std::string &word, const std::vector<std::string> &names)
{
    const size_t allowed = std::min<size_t>(word.size() <= 4 ? 1 : 2, word.size() - std::min<size_t>(word.size(), 1));
    const std::string *best = nullptr;
    size_t best_distance = allowed + 1;
    for (const std::string &name : names)
        if (const size_t distance = edit_distance(word, name); distance < best_distance) {
            best = &name;
            best_distance = distance;
        }
    return best != nullptr ? ": did you mean '" + *best + "'?" : "";
}

// What every verb declares, and the options that take a value (the word
// after one is its value, whatever verb the line names).
class Specs {
public:
    Specs()
    {
        for (const Object &object : objects())
            for (const Verb &verb : object.verbs) {
                const VerbSpec &spec = specs_[&verb] = declared(verb);
                for (const OptionSpec &option : spec.options)
                    if (option.value != nullptr)
                        value_options_.insert(option.name);
            }
    }
    const VerbSpec &of(const Verb &verb) const { return specs_.at(&verb); }
    bool takes_value(const std::string &option) const
    {
        return option == kVrfOption || value_options_.count(option) != 0;
    }

private:
    std::map<const Verb *, VerbSpec> specs_;
    std::set<std::string> value_options_;
};

// Every name the first word may stand for: the objects, the short forms and
// "help", in byte order.
std::vector<std::string> first_words()
{
    std::set<std::string> names{kHelpWord};
    for (const Object &object : objects())
        names.insert(object.name);
    for (const ShortFormEntry &form : short_forms())
        names.insert(form.name);
    return {names.begin(), names.end()};
}

// The names `nlapi help` takes: the objects.
std::vector<std::string> object_names()
{
    std::vector<std::string> names;
    for (const Object &object : objects())
        names.emplace_back(object.name);
    return names;
}

// The words that may follow an object: its verbs and help.
std::vector<std::string> verb_words(const Object &object)
{
    std::vector<std::string> names;
    for (const Verb &verb : object.verbs)
        names.emplace_back(verb.name);
    names.emplace_back(kHelpWord);
    return names;
}

// A word of the line and where it stood, which orders the words that fit nowhere.
struct Word {
    std::string text;
    size_t at;
};

// An option of a verb as given; the verb's declaration says whether it has one.
struct GivenOption {
    Word word;                       // as written
    std::string name;                // "--to"
    std::optional<std::string> value;
};

// The line as read so far.
struct Reading {
    const Object *object = nullptr;
    const Verb *verb = nullptr;  // named, or the one of an object without verbs
    bool tool_help = false;      // `nlapi help [OBJECT]`
    std::string help_topic;
    bool object_help = false;    // `nlapi OBJECT help`
    bool verb_word_due = false;  // the next word names the verb (or help's object)
    bool no_object = false;      // the first word named no object: the others are not read
    bool only_arguments = false; // after "--"
    bool help_flag = false;
    bool version = false;
    std::vector<Word> arguments;
    std::vector<Word> unplaced; // words that fit nowhere
    std::vector<GivenOption> verb_options;
    std::string option_error; // the first
};

void apply_flag(Flag flag, Reading &r)
{
    switch (flag) {
    case Flag::json:
        global_options.json = true;
        break;
    case Flag::stats:
        ++global_options.stats;
        break;
    case Flag::brief:
        global_options.brief = true;
        break;
    case Flag::help:
        r.help_flag = true;
        break;
    case Flag::version:
        r.version = true;
        break;
    case Flag::inet:
        global_options.family = AF_INET;
        break;
    case Flag::inet6:
        global_options.family = AF_INET6;
        break;
    }
}

void option_error(Reading &r, const std::string &text)
{
    if (r.option_error.empty())
        r.option_error = text;
}

// Reads the option at words[i] (and its value, which may be the next word).
void read_option(const std::vector<std::string> &words, size_t &i, const Specs &specs, Reading &r)
{
    const Word given{words[i], i};
    std::string word = words[i];
    if (const auto ip = kIpOptions.find(word); ip != kIpOptions.end())
        word = ip->second;
    std::optional<std::string> value;
    if (word.compare(0, 2, "--") == 0)
        if (const size_t equals = word.find('='); equals != std::string::npos) {
            value = word.substr(equals + 1);
            word.erase(equals);
        }
    if (const auto flag = kFlags.find(word); flag != kFlags.end()) {
        if (value)
            option_error(r, "option " + word + " takes no value");
        else
            apply_flag(flag->second, r);
        return;
    }
    if (specs.takes_value(word)) {
        if (!value && i + 1 < words.size() && !is_option(words[i + 1]))
            value = words[++i];
        if (!value) {
            option_error(r, "option " + word + " needs a value");
            return;
        }
        if (word == kVrfOption) {
            if (global_options.vrf)
                option_error(r, "option " + word + " is given more than once");
            global_options.vrf = *value;
            return;
        }
        for (const GivenOption &earlier : r.verb_options)
            if (earlier.name == word)
                option_error(r, "option " + word + " is given more than once");
        r.verb_options.push_back({given, word, value});
        return;
    }
    if (word.compare(0, 2, "--") == 0) {
        r.verb_options.push_back({given, word, value}); // a flag of the verb, or none
        return;
    }
    // Single-letter flags together ("-sj").
    for (size_t k = 1; k < word.size(); ++k) {
        const std::string letter = std::string("-") + word[k];
        if (const auto flag = kFlags.find(letter); flag != kFlags.end())
            apply_flag(flag->second, r);
        else
            r.unplaced.push_back({letter, i});
    }
}

// The first positional word: the object, a short form or help. False after
// saying that the word is ambiguous.
bool read_first_word(const Word &word, Reading &r)
{
    static const std::vector<std::string> names = first_words();
    const std::optional<std::string> resolved = resolve(word.text, names, kIpObjects, "");
    if (!resolved)
        return false;
    const std::string &name = *resolved;
    if (name == kHelpWord) {
        r.tool_help = r.verb_word_due = true;
        return true;
    }
    for (const ShortFormEntry &form : short_forms())
        if (form.name == name) {
            r.object = find_object(form.object);
            r.verb = r.object ? find_verb(*r.object, form.verb) : nullptr;
            return true;
        }
    r.object = find_object(name);
    if (r.object == nullptr) {
        r.unplaced.push_back(word);
        r.no_object = true;
        return true;
    }
    if (has_verbs(*r.object))
        r.verb_word_due = true;
    else
        r.verb = &r.object->verbs.front();
    return true;
}

// The word after the object: its verb or help (or, after help, the object
// help is asked for). False after saying that the word is ambiguous.
bool read_verb_word(const Word &word, Reading &r)
{
    r.verb_word_due = false;
    static const std::vector<std::string> objects_and_forms = first_words();
    if (r.tool_help) {
        const std::optional<std::string> topic = resolve(word.text, objects_and_forms, kIpObjects, "");
        if (!topic)
            return false;
        r.help_topic = *topic;
        return true;
    }
    const std::vector<std::string> names = verb_words(*r.object);
    const std::optional<std::string> name = resolve(word.text, names, {}, std::string(" for ") + r.object->name);
    if (!name)
        return false;
    if (*name == kHelpWord)
        r.object_help = true;
    else if ((r.verb = find_verb(*r.object, *name)) == nullptr)
        r.unplaced.push_back({*name, word.at});
    return true;
}

void read_positional(const Word &word, Reading &r)
{
    const bool verb_named = r.verb != nullptr;
    if (r.no_object || (r.tool_help ? !r.help_topic.empty() : r.object_help || !verb_named)) {
        r.unplaced.push_back(word);
        return;
    }
    // `nlapi vrfs help`: the help of an object without verbs.
    if (!has_verbs(*r.object) && r.arguments.empty() && word.text == kHelpWord) {
        r.object_help = true;
        return;
    }
    r.arguments.push_back(word);
}

// The arguments with `dev X` taken out and X put where IFNAME stands; each
// keeps the place of the word it replaces.
void place_dev(std::vector<Word> &arguments, const VerbSpec &spec)
{
    const auto ifname = std::find_if(spec.arguments.begin(), spec.arguments.end(),
                                     [](const ArgumentSpec &a) { return a.name == kIfnameArgument; });
    if (ifname == spec.arguments.end())
        return;
    std::vector<size_t> places;
    std::vector<std::string> texts;
    for (const Word &word : arguments) {
        places.push_back(word.at);
        texts.push_back(word.text);
    }
    const auto dev = std::find(texts.begin(), texts.end(), kDevKeyword);
    if (dev == texts.end() || dev + 1 == texts.end())
        return;
    const std::string name = *(dev + 1);
    named_by_dev = true;
    texts.erase(dev, dev + 2);
    const size_t at = std::min<size_t>(static_cast<size_t>(ifname - spec.arguments.begin()), texts.size());
    texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(at), name);
    arguments.clear();
    for (size_t k = 0; k < texts.size(); ++k)
        arguments.push_back({texts[k], places[k]});
}

// Puts the arguments into the verb's variables, in order; the words left
// over fit nowhere. The first required argument not given, or null.
const ArgumentSpec *fill_arguments(const VerbSpec &spec, Reading &r)
{
    size_t next = 0;
    const ArgumentSpec *missing = nullptr;
    for (const ArgumentSpec &argument : spec.arguments) {
        if (argument.list != nullptr) {
            for (; next < r.arguments.size(); ++next)
                argument.list->push_back(r.arguments[next].text);
        } else if (next < r.arguments.size()) {
            *argument.value = r.arguments[next++].text;
            if (argument.given != nullptr)
                *argument.given = true;
        } else if (argument.required && missing == nullptr) {
            missing = &argument;
        }
    }
    r.unplaced.insert(r.unplaced.end(), r.arguments.begin() + static_cast<std::ptrdiff_t>(next), r.arguments.end());
    return missing;
}

// The verb's options into its variables; those it does not have fit nowhere.
void fill_options(const VerbSpec *spec, Reading &r)
{
    for (const GivenOption &given : r.verb_options) {
        const OptionSpec *option = spec != nullptr ? spec->option(given.name) : nullptr;
        if (option == nullptr) {
            r.unplaced.push_back(given.word);
            continue;
        }
        if (option->flag != nullptr && given.value) {
            option_error(r, "option " + given.name + " takes no value");
            continue;
        }
        if (option->flag != nullptr)
            *option->flag = true;
        else
            *option->value = *given.value;
        if (option->given != nullptr)
            *option->given = true;
    }
}

int print_help(const Reading &r)
{
    const Object *object = r.object;
    if (r.tool_help && !r.help_topic.empty()) {
        object = find_object(r.help_topic);
        if (object == nullptr) {
            std::fprintf(stderr, "nlapi: unknown object '%s'%s\n", r.help_topic.c_str(),
                         nearest(r.help_topic, object_names()).c_str());
            print_usage(nullptr, nullptr);
            return kUsage;
        }
    }
    std::fputs(object ? object_help(*object).c_str() : tool_help().c_str(), stdout);
    return kOk;
}

// The first word that fits nowhere, named for what it is taken for.
int unplaced_word(const Reading &r)
{
    const std::string &word = r.unplaced.front().text;
    const Object *object = r.tool_help ? nullptr : r.object;
    const Verb *verb = r.object_help ? nullptr : r.verb;
    if (word.size() > 1 && word[0] == '-')
        std::fprintf(stderr, "nlapi: unknown option '%s'\n", word.c_str());
    else if (r.object == nullptr && !r.tool_help)
        std::fprintf(stderr, "nlapi: unknown object '%s'%s\n", word.c_str(), nearest(word, first_words()).c_str());
    else if (object != nullptr && verb == nullptr && has_verbs(*object))
        std::fprintf(stderr, "nlapi: unknown verb '%s' for %s%s\n", word.c_str(), object->name,
                     nearest(word, verb_words(*object)).c_str());
    else
        std::fprintf(stderr, "nlapi: unexpected argument '%s'\n", word.c_str());
    print_usage(object, verb);
    return kUsage;
}

} // namespace

const Options &options()
{
    return global_options;
}

bool interface_named_by_dev()
{
    return named_by_dev;
}

std::variant<Command, int> read_command_line(const std::vector<std::string> &words)
{
    static const Specs specs;
    Reading r;
    for (size_t i = 0; i < words.size(); ++i) {
        const Word word{words[i], i};
        if (!r.only_arguments && word.text == kEndOfOptions) {
            r.only_arguments = true;
            continue;
        }
        if (!r.only_arguments && is_option(word.text)) {
            read_option(words, i, specs, r);
            continue;
        }
        bool read = true;
        if (r.object == nullptr && !r.tool_help && !r.no_object)
            read = read_first_word(word, r);
        else if (r.verb_word_due)
            read = read_verb_word(word, r);
        else
            read_positional(word, r);
        if (!read) {
            print_usage(nullptr, nullptr);
            return kUsage;
        }
    }
    // The verb the line runs: the one named, else the object's default.
    const Verb *verb = r.verb;
    if (verb == nullptr && r.object != nullptr && !r.object_help && r.object->default_verb != nullptr)
        verb = find_verb(*r.object, r.object->default_verb);
    const VerbSpec *spec = verb != nullptr ? &specs.of(*verb) : nullptr;
    const ArgumentSpec *missing = nullptr;
    if (r.verb != nullptr && !r.object_help) {
        place_dev(r.arguments, *spec);
        missing = fill_arguments(*spec, r);
    }
    fill_options(spec, r);
    std::stable_sort(r.unplaced.begin(), r.unplaced.end(), [](const Word &a, const Word &b) { return a.at < b.at; });

    if (!r.option_error.empty()) {
        std::fprintf(stderr, "nlapi: %s\n", r.option_error.c_str());
        print_usage(nullptr, nullptr);
        return kUsage;
    }
    if (r.help_flag)
        return print_help(r);
    if (r.version) {
        std::printf("nlapi (libnlapi) %s\n", NLAPI_VERSION);
        return kOk;
    }
    if (!r.unplaced.empty())
        return unplaced_word(r);
    if (r.object == nullptr && !r.tool_help) {
        std::fputs("nlapi: no object given\n", stderr);
        print_usage(nullptr, nullptr);
        return kUsage;
    }
    if (r.tool_help || r.object_help)
        return print_help(r);
    if (verb == nullptr) {
        std::fprintf(stderr, "nlapi: %s needs a verb\n", r.object->name);
        print_usage(r.object, nullptr);
        return kUsage;
    }
    if (missing != nullptr) {
        std::fprintf(stderr, "nlapi: %s is missing\n", missing->name.c_str());
        print_usage(r.object, verb);
        return kUsage;
    }
    return Command{r.object, verb};
}

} // namespace cli
