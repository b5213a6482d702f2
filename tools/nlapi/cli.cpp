// The grammar: the objects and verbs registered by the cmd_*.cpp files, parsed
// with CLI11; help, usage errors and exit codes.
#include "cli.h"
#include "command_words.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <sys/socket.h>

namespace cli {
namespace {

// Filled by CLI11 during the parse, because build() binds the global flags to these fields. Verbs
// read it through options(), so the values are final only once run() has parsed the line.
Options global_options;

// A local static, so the table exists on first use. Registrars in other source files call this
// during static initialisation, whose order across files is unspecified.
std::vector<Object> &objects()
{
    static std::vector<Object> table;
    return table;
}

struct ShortFormEntry {
    std::string name, object, verb;
};
// Entries hold names, not pointers, so a short form may be registered before its object; build()
// resolves them.
std::vector<ShortFormEntry> &short_forms()
{
    static std::vector<ShortFormEntry> table;
    return table;
}

// The pointer refers into the objects() table, so registering or sorting objects afterwards would
// invalidate it. Returns nullptr for an unknown name.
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

// False only for an object whose single verb has the empty name, such as `nlapi vrfs`; its
// arguments then follow the object directly.
bool has_verbs(const Object &object)
{
    return !(object.verbs.size() == 1 && object.verbs[0].name[0] == '\0');
}

// ----------------------------------------------------------------- help texts

std::string usage_line(const Object &object, const Verb &verb)
{
    // Empty parts add no blank: object "foo" with verb "set" and usage "IFNAME N" gives "nlapi
    // [OPTIONS] foo set IFNAME N", while an unnamed verb without usage gives "nlapi [OPTIONS]
    // foo".
    std::string line = std::string("nlapi [OPTIONS] ") + object.name;
    if (verb.name[0] != '\0')
        line += std::string(" ") + verb.name;
    if (verb.usage[0] != '\0')
        line += std::string(" ") + verb.usage;
    return line;
}

// Kept by hand beside the flags in build(): CLI11's generated help is not printed, so a new global
// option must be added in both places.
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
    return text;
}

std::string tool_help()
{
    std::string text = "usage: nlapi [OPTIONS] OBJECT [VERB] [ARGUMENTS]\n"
                       "Shows and changes the network state of every VRF through libnlapi.\n\n";
    text += kOptionsHelp;
    text += "\nOBJECTS:\n";
    for (const Object &object : objects()) {
        // Pads names to a 12-character column: "vrfs" gets 8 blanks. Capping the length at 11
        // leaves at least one blank after a long name and keeps the unsigned subtraction from
        // wrapping.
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
    // Turns the semicolon after the last short form into the line end.
    text.back() = '\n';
    text += "Objects and verbs may be abbreviated (`nlapi l sh` is `nlapi link show`; `a`, `l`, `n` as in ip), and\n"
            "`dev IFNAME` names the interface anywhere among a verb's arguments.\n";
    text += "Exit status: 0 done, 1 the operation failed (in at least one VRF), 2 a usage error.\n";
    return text;
}

// Prints the usage lines of a verb (or of every verb of the object) below a usage error.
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

// --------------------------------------------------------------------- parsing

// What the command line selected, and the positional arguments that must be given.
struct Selection {
    const Object *object = nullptr;
    const Verb *verb = nullptr;
    bool help = false; // the help verb of an object, or the help object
};

// The parser together with the lookup tables that lead from a parsed CLI11 app back to the
// registered objects and verbs. Options are bound to the addresses of its members, so it must stay
// in place until the parse is over.
struct Grammar {
    CLI::App app{"nlapi", "nlapi"};
    // The CLI11 app of each object and verb, with what it stands for.
    std::map<const CLI::App *, const Object *> object_of;
    // An object with named verbs has its own app in object_of but not here; that absence is how
    // run() notices that no verb was given.
    std::map<const CLI::App *, const Verb *> verb_of;
    // Pairs of name and option in declaration order; run() looks for options with a count of 0
    // after the parse.
    std::map<const CLI::App *, std::vector<std::pair<std::string, CLI::Option *>>> required;
    // The names of each verb's positional arguments, in order.
    std::map<const CLI::App *, std::vector<std::string>> arguments;
    std::string help_topic;
    bool version = false;
};

// Lets Declare, which holds only a CLI11 app, record arguments in the tables. It points at the
// Grammar owned by run(), so it is valid only while run() is active.
Grammar *grammar = nullptr;

// Unknown words are collected instead of thrown, so that unexpected_words() can report them.
// Fallthrough lets global options follow the verb. At most one subcommand per level is accepted,
// which selected_app() relies on, and none is allowed so that a default verb can step in.
void configure(CLI::App &app)
{
    app.allow_extras();
    app.fallthrough();
    app.require_subcommand(0, 1);
}

// With an empty name the verb is declared on the parent app itself. A verb may be declared several
// times, for its own app and for short forms; these declarations share the same variables, and one
// command line selects just one of the apps.
void add_verb(Grammar &g, CLI::App &parent, const Object &object, const Verb &verb, const std::string &name)
{
    CLI::App *app = &parent;
    if (!name.empty()) {
        app = parent.add_subcommand(name, verb.summary);
        configure(*app);
    }
    g.object_of[app] = &object;
    g.verb_of[app] = &verb;
    if (verb.declare != nullptr) {
        Declare declare(*app);
        verb.declare(declare);
    }
}

void build(Grammar &g)
{
    CLI::App &app = g.app;
    configure(app);
    // Must precede the add_subcommand() calls, since a CLI11 subcommand takes over its parent's
    // help flag when it is created. The flag makes parse() throw CallForHelp, which run() catches.
    app.set_help_flag("-h,--help", "help");
    app.add_flag("-j,--json", global_options.json);
    // Bound to an int, so CLI11 counts the occurrences: `-s -s` gives 2.
    app.add_flag("-s,--stats", global_options.stats);
    app.add_flag("-b,--brief", global_options.brief);
    // Both family flags write the same field, so a command filters by one family at most.
    app.add_flag_callback("-4", [] { global_options.family = AF_INET; });
    app.add_flag_callback("-6", [] { global_options.family = AF_INET6; });
    // The optional stays unset without --vrf, which keeps an empty value distinct from no option
    // at all.
    app.add_option("--vrf", global_options.vrf)->type_name("VRF");
    app.add_flag("--version", g.version);

    // Registration order depends on how the source files are linked; sorting makes the help
    // stable. It must happen before the loop below stores the addresses of the objects.
    std::sort(objects().begin(), objects().end(),
              [](const Object &a, const Object &b) { return std::string(a.name) < b.name; });
    CLI::App *help = app.add_subcommand("help", "help on the tool or on one object");
    configure(*help);
    help->add_option("OBJECT", g.help_topic);

    for (const Object &object : objects()) {
        CLI::App *object_app = app.add_subcommand(object.name, object.summary);
        configure(*object_app);
        g.object_of[object_app] = &object;
        for (const Verb &verb : object.verbs) {
            add_verb(g, *object_app, object, verb, verb.name);
            // The default verb's options are declared on the object's app as well, so `nlapi neigh
            // --all` works without the verb. Positional arguments are left out there.
            if (object.default_verb != nullptr && verb.declare != nullptr && std::string(verb.name) == object.default_verb) {
                Declare options(*object_app, true);
                verb.declare(options);
            }
        }
        CLI::App *object_help = object_app->add_subcommand("help", "help on this object");
        configure(*object_help);
        // Recorded as belonging to the object but to no verb; run() recognises this app by its
        // name.
        g.object_of[object_help] = &object;
    }
    // Done after the sort, as find_object() returns addresses in the table. A form whose object or
    // verb is not registered gets no subcommand.
    for (const ShortFormEntry &form : short_forms()) {
        const Object *object = find_object(form.object);
        const Verb *verb = object ? find_verb(*object, form.verb) : nullptr;
        if (verb != nullptr)
            add_verb(g, app, *object, *verb, form.name);
    }
}

// What the normaliser needs to know of the grammar.
Vocabulary vocabulary_of(const Grammar &g)
{
    // Built from the finished grammar, so build() must have run. Words that take no verb (help,
    // short forms, objects without verbs) are entered with an empty verb list.
    Vocabulary v;
    v.verbs["help"] = {};
    for (const Object &object : objects()) {
        std::vector<std::string> &verbs = v.verbs[object.name];
        if (has_verbs(object)) {
            for (const Verb &verb : object.verbs)
                verbs.emplace_back(verb.name);
            verbs.emplace_back("help");
        }
    }
    for (const ShortFormEntry &form : short_forms())
        v.verbs[form.name] = {};
    for (const auto &[app, verb] : g.verb_of) {
        const Object *object = g.object_of.at(app);
        // Apps directly below the root, which are short forms and objects without verbs, are keyed
        // by their own name and "". Others are keyed by object and verb: `foo show` becomes
        // {"foo", "show"}, `vrfs` becomes {"vrfs", ""}.
        const std::string name = app->get_parent() == &g.app ? app->get_name() : object->name;
        const auto arguments = g.arguments.find(app);
        if (arguments != g.arguments.end())
            v.arguments[{name, app->get_parent() == &g.app ? "" : verb->name}] = arguments->second;
    }
    // Walks the whole tree of apps to collect the long options that take a value, such as "--vrf".
    // Flags expect 0 items and are skipped.
    std::vector<const CLI::App *> apps{&g.app};
    while (!apps.empty()) {
        const CLI::App *app = apps.back();
        apps.pop_back();
        for (const CLI::Option *option : app->get_options())
            if (!option->get_positional() && option->get_items_expected_min() > 0)
                for (const std::string &name : option->get_lnames())
                    v.value_options.insert("--" + name);
        // The empty filter asks for every subcommand; without an argument CLI11 returns only those
        // already parsed, and nothing is parsed yet.
        for (const CLI::App *sub : app->get_subcommands(std::function<bool(const CLI::App *)>{}))
            apps.push_back(sub);
    }
    return v;
}

// The deepest parsed app on the command line.
const CLI::App *selected_app(const CLI::App &app)
{
    // Follows the subcommands that CLI11 saw on the line: `nlapi foo show` goes from the root to
    // foo to show. With no object on the line the root itself is returned.
    const CLI::App *at = &app;
    for (;;) {
        const auto subs = at->get_subcommands();
        if (subs.empty())
            return at;
        at = subs.front();
    }
}

// CLI11's messages for options with a wrong number of values, in the tool's words.
int option_error(const CLI::ParseError &error)
{
    std::string text = error.what();
    // Relies on CLI11's wording, where the option's name stands before the first colon: "--vrf:
    // ... missing" becomes "option --vrf needs a value". Text that matches neither word is printed
    // as it is.
    const size_t colon = text.find(':');
    const std::string option = colon == std::string::npos ? text : text.substr(0, colon);
    if (text.find("missing") != std::string::npos)
        std::fprintf(stderr, "nlapi: option %s needs a value\n", option.c_str());
    else if (text.find("received") != std::string::npos)
        std::fprintf(stderr, "nlapi: option %s is given more than once\n", option.c_str());
    else
        std::fprintf(stderr, "nlapi: %s\n", text.c_str());
    print_usage(nullptr, nullptr);
    return kUsage;
}

int unexpected_words(const Grammar &g, const CLI::App *at, const std::vector<std::string> &extras)
{
    // Either lookup may fail: the root and the tool's help app are in neither table, and an
    // object's app may have no verb.
    const auto object = g.object_of.find(at);
    const auto verb = g.verb_of.find(at);
    const Object *obj = object == g.object_of.end() ? nullptr : object->second;
    const Verb *vb = verb == g.verb_of.end() ? nullptr : verb->second;
    // Only the first leftover word is reported; the caller guarantees that there is one. An empty
    // word is fine here, as word[0] then reads the terminator.
    const std::string &word = extras.front();
    if (at == &g.app)
        std::fprintf(stderr, word[0] == '-' ? "nlapi: unknown option '%s'\n" : "nlapi: unknown object '%s'\n",
                     word.c_str());
    else if (word.size() > 1 && word[0] == '-')
        std::fprintf(stderr, "nlapi: unknown option '%s'\n", word.c_str());
    else if (obj != nullptr && vb == nullptr && has_verbs(*obj))
        std::fprintf(stderr, "nlapi: unknown verb '%s' for %s\n", word.c_str(), obj->name);
    else
        std::fprintf(stderr, "nlapi: unexpected argument '%s'\n", word.c_str());
    print_usage(obj, vb);
    return kUsage;
}

int print_help(const Grammar &g, const CLI::App *at)
{
    const Object *object = nullptr;
    // Covers `nlapi help OBJECT`. For `nlapi OBJECT help` and -h, `at` already belongs to an
    // object and is found in object_of; what is left gets the help of the whole tool.
    if (at == g.app.get_subcommand("help") && !g.help_topic.empty()) {
        object = find_object(g.help_topic);
        if (object == nullptr) {
            std::fprintf(stderr, "nlapi: unknown object '%s'\n", g.help_topic.c_str());
            print_usage(nullptr, nullptr);
            return kUsage;
        }
    } else if (const auto found = g.object_of.find(at); found != g.object_of.end()) {
        object = found->second;
    }
    // The temporary strings live until the end of the full expression, so c_str() stays valid
    // throughout fputs().
    std::fputs(object ? object_help(*object).c_str() : tool_help().c_str(), stdout);
    // tool_help() already contains the options, so they are added only to an object's help.
    if (object != nullptr)
        std::fprintf(stdout, "\n%s", kOptionsHelp);
    return kOk;
}

// The global options that every command relies on.
bool check_options()
{
    if (global_options.vrf && !check_vrf("--vrf", *global_options.vrf))
        return false;
    return true;
}

} // namespace

const Options &options()
{
    return global_options;
}

void Declare::positional(const char *name, std::string &value)
{
    // On the object's own app a positional would swallow a mistyped verb as an argument, so only
    // the verb's app and its short forms declare it.
    if (options_only_)
        return;
    CLI::Option *option = app_.add_option(name, value);
    // CLI11 is not told that the argument is required; run() checks the count itself, so that it
    // can name the argument and print the verb's usage.
    grammar->required[&app_].emplace_back(name, option);
    grammar->arguments[&app_].emplace_back(name);
}

void Declare::optional(const char *name, std::string &value, bool *given)
{
    if (options_only_)
        return;
    CLI::Option *option = app_.add_option(name, value);
    grammar->arguments[&app_].emplace_back(name);
    // The flag tells an empty argument from an absent one, which the value alone cannot do. The
    // pointer is kept in the callback and must outlive the parse.
    if (given != nullptr)
        option->each([given](const std::string &) { *given = true; });
}

void Declare::optional_list(const char *name, std::vector<std::string> &values)
{
    if (options_only_)
        return;
    // The vector lets CLI11 take any number of words; the argument still has a single entry in the
    // list of names.
    app_.add_option(name, values);
    grammar->arguments[&app_].emplace_back(name);
}

void Declare::flag(const char *name, bool &value, const char *help)
{
    // Made regardless of options_only_, unlike the positionals: this is how the object's app gets
    // the default verb's flags.
    app_.add_flag(name, value, help);
}

void Declare::option(const char *name, std::string &value, const char *type, const char *help, bool *given)
{
    CLI::Option *option = app_.add_option(name, value, help)->type_name(type);
    if (given != nullptr)
        option->each([given](const std::string &) { *given = true; });
}

Registrar::Registrar(Object object)
{
    // Runs before main() for static Registrars, so the table is complete when build() reads it.
    objects().push_back(std::move(object));
}

ShortForm::ShortForm(const char *name, const char *object, const char *verb)
{
    short_forms().push_back({name, object, verb});
}

int run(int argc, char **argv)
{
    auto owned = std::make_unique<Grammar>();
    Grammar &g = *owned;
    // Must be set before build(), because the verbs' declare functions write through this pointer.
    grammar = &g;
    build(g);
    // The program name is dropped. No result means that the words could not be normalised, which
    // ends the run as a usage error.
    const std::optional<std::vector<std::string>> given =
        normalise(std::vector<std::string>(argv + 1, argv + argc), vocabulary_of(g));
    if (!given) {
        print_usage(nullptr, nullptr);
        return kUsage;
    }
    // CLI11 reads "--vrf=" as a missing value; it is an empty one, which the checks refuse by name.
    std::vector<std::string> words;
    // Walks backwards because CLI11 takes its words from the end of the vector.
    for (auto it = given->rbegin(); it != given->rend(); ++it) {
        const std::string &word = *it;
        // True when the only '=' is the last character. "--vrf=" becomes an empty word followed by
        // "--vrf"; read from the end, that is the option and then its empty value. "--to=a=" is
        // passed on unchanged.
        if (word.size() > 3 && word.compare(0, 2, "--") == 0 && word.find('=') == word.size() - 1) {
            words.emplace_back();
            words.push_back(word.substr(0, word.size() - 1));
        } else {
            words.push_back(word);
        }
    }
    try {
        g.app.parse(words); // the words in reverse order, as CLI11 takes them
    } catch (const CLI::CallForHelp &) {
        return print_help(g, selected_app(g.app));
    } catch (const CLI::ParseError &error) {
        return option_error(error);
    }
    // Comes before the checks for leftover words and for an object, so `nlapi --version` needs
    // neither.
    if (g.version) {
        std::printf("nlapi (libnlapi) %s\n", NLAPI_VERSION);
        return kOk;
    }
    const CLI::App *at = selected_app(g.app);
    // The argument true includes words left over in the subcommands, not just those of the root.
    const std::vector<std::string> extras = g.app.remaining(true);
    if (!extras.empty())
        return unexpected_words(g, at, extras);
    if (at == &g.app) {
        std::fputs("nlapi: no object given\n", stderr);
        print_usage(nullptr, nullptr);
        return kUsage;
    }
    // An object's help app is replaced by its parent, the object's app; the tool's help app is
    // passed itself, so that print_help() looks at its topic.
    if (at->get_name() == "help")
        return print_help(g, at->get_parent() == &g.app ? at : at->get_parent());

    // at() cannot throw here: the only apps without an object are the root and the tool's help,
    // and both were handled above.
    const Object *object = g.object_of.at(at);
    const auto verb_found = g.verb_of.find(at);
    const Verb *verb = verb_found == g.verb_of.end() ? nullptr : verb_found->second;
    // The object's app has no required arguments recorded for its default verb, so a verb chosen
    // as default must be able to run without any.
    if (verb == nullptr && object->default_verb != nullptr)
        verb = find_verb(*object, object->default_verb);
    if (verb == nullptr) {
        std::fprintf(stderr, "nlapi: %s needs a verb\n", object->name);
        print_usage(object, nullptr);
        return kUsage;
    }
    // Declaration order decides which missing argument is named first. Indexing adds an empty list
    // for a verb that requires nothing.
    for (const auto &[name, option] : g.required[at]) {
        if (option->count() == 0) {
            std::fprintf(stderr, "nlapi: %s is missing\n", name.c_str());
            print_usage(object, verb);
            return kUsage;
        }
    }
    // The grammar is settled by now, so a malformed line is reported before a bad VRF name.
    // check_vrf() is left to print the message.
    if (!check_options())
        return kUsage;
    warn_if_inside_a_vrf();
    return verb->run();
}

// ------------------------------------------------------------------- messages

namespace {

// library_reason() matches this prefix and kernel_text() cuts it off, so both must use the same
// text.
constexpr const char kKernelLine[] = "kernel: ";

// A check report ("<nlapi(42):func:551> PTR_IS_NULL: nliface"): the detail
// may show it, the sentence never.
bool is_check_report(const std::string &line)
{
    if (line.empty() || line[0] != '<')
        return false;
    const size_t end = line.find("> ");
    if (end == std::string::npos)
        return false;
    // The position end + 2 is at most the line's length, since "> " was found there, so compare()
    // cannot throw.
    for (const char *name : {"PTR_IS_NULL: ", "IS_LT: ", "IS_EQ: ", "IS_LE: "})
        if (line.compare(end + 2, std::strlen(name), name) == 0)
            return true;
    return false;
}

// The kernel's text of a "kernel: TEXT (attribute NAME)" line: TEXT, or the
// whole when the kernel only named an attribute ("refused (attribute IFLA_MTU)").
std::string kernel_text(const std::string &line)
{
    // Expects a line that starts with kKernelLine. "kernel: invalid mtu (attribute IFLA_MTU)"
    // gives "invalid mtu"; after a bare "refused" the parenthesis stays, as it holds the only
    // information.
    std::string text = line.substr(std::strlen(kKernelLine));
    const size_t attribute = text.find(" (");
    if (attribute != std::string::npos && text.compare(0, attribute, "refused") != 0)
        text.erase(attribute);
    return text;
}

// The system's error text a log line ends with ("... failed: File exists"),
// libnl's "err_code = -12 - 'Object not found'" as its quoted text.
std::string error_text(const std::string &line)
{
    // The last "failed: " counts, so a nested message yields its innermost cause. An empty result
    // makes library_reason() try the line before.
    const size_t failed = line.rfind("failed: ");
    if (failed == std::string::npos || is_check_report(line))
        return "";
    std::string text = line.substr(failed + std::strlen("failed: "));
    const size_t quote = text.find(" - '");
    // Skips the 4 characters of " - '" and drops the closing quote: in "err_code = -12 - 'Object
    // not found'" the separator is at 14 and the length 35, so 16 characters are taken from
    // position 18.
    if (text.rfind("err_code = ", 0) == 0 && quote != std::string::npos && text.back() == '\'')
        text = text.substr(quote + 4, text.size() - quote - 5);
    return text;
}

std::string format_text(const char *format, va_list args)
{
    // vsnprintf() terminates the text and cuts it after 1023 characters. The argument list is used
    // up here; the caller still has to call va_end().
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    return text;
}

void print_failure(const std::string &sentence, const std::string &reason, const std::vector<std::string> &lines)
{
    std::fprintf(stderr, "nlapi: %s%s%s\n", sentence.c_str(), reason.empty() ? "" : ": ", reason.c_str());
    for (const std::string &line : lines)
        std::fprintf(stderr, "nlapi:   %s\n", line.c_str());
}

} // namespace

LibraryReason library_reason()
{
    LibraryReason out;
    std::istringstream text(nlapi_last_error());
    // Blank lines are dropped, so the detail below a failure has no empty entries.
    for (std::string line; std::getline(text, line);)
        if (!line.empty())
            out.lines.push_back(line);
    // Kernel lines take precedence over log lines wherever they stand; among several, the last one
    // wins.
    for (const std::string &line : out.lines)
        if (line.rfind(kKernelLine, 0) == 0)
            out.reason = kernel_text(line);
    // Without a kernel text, searches from the newest line back and stops at the first that yields
    // an error text: "... failed: File exists" gives "File exists". If none does, the reason stays
    // empty.
    for (auto line = out.lines.rbegin(); out.reason.empty() && line != out.lines.rend(); ++line)
        out.reason = error_text(*line);
    return out;
}

int fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, "", {});
    return kFailed;
}

int fail_call(const char *format, ...)
{
    const LibraryReason library = library_reason(); // before anything else can call the library
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, library.reason, library.lines);
    return kFailed;
}

// The caller's reason replaces the library's in the sentence only; the library's lines are still
// printed as the detail.
int fail_with(const LibraryReason &library, const std::string &reason, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, reason.empty() ? library.reason : reason, library.lines);
    return kFailed;
}

// Prints like fail() but returns kUsage, so the exit status tells a refused argument from a failed
// operation.
int bad_argument(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string sentence = format_text(format, args);
    va_end(args);
    print_failure(sentence, "", {});
    return kUsage;
}

void print_json(const nlohmann::ordered_json &value)
{
    // With the default handler dump() throws on invalid UTF-8; replace substitutes the bad bytes
    // instead. The indent of -1 keeps the output on one line.
    std::fputs(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str(), stdout);
    std::fputc('\n', stdout);
}

} // namespace cli

int main(int argc, char **argv)
{
    return cli::run(argc, argv);
}
