// The grammar: the objects and verbs registered by the cmd_*.cpp files, parsed
// with CLI11; help, usage errors and exit codes.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace cli {
namespace {

Options global_options;

std::vector<Object> &objects()
{
    static std::vector<Object> table;
    return table;
}

struct ShortFormEntry {
    std::string name, object, verb;
};
std::vector<ShortFormEntry> &short_forms()
{
    static std::vector<ShortFormEntry> table;
    return table;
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

std::string usage_line(const Object &object, const Verb &verb)
{
    std::string line = std::string("nlapi [OPTIONS] ") + object.name;
    if (verb.name[0] != '\0')
        line += std::string(" ") + verb.name;
    if (verb.usage[0] != '\0')
        line += std::string(" ") + verb.usage;
    return line;
}

constexpr const char *kOptionsHelp = "OPTIONS (anywhere on the line):\n"
                                     "  -j, --json        print JSON\n"
                                     "  -s, --stats       counters; twice: with the error counters\n"
                                     "  -b, --brief       one line per interface\n"
                                     "  --vrf VRF         the VRF to work in (--vrf=VRF too); listings show every VRF\n"
                                     "                    without it, changes are made in the default VRF \"1\"\n"
                                     "  -h, --help        this help; `nlapi help OBJECT` or `nlapi OBJECT help` for one object\n";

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

struct Grammar {
    CLI::App app{"nlapi", "nlapi"};
    // The CLI11 app of each object and verb, with what it stands for.
    std::map<const CLI::App *, const Object *> object_of;
    std::map<const CLI::App *, const Verb *> verb_of;
    std::map<const CLI::App *, std::vector<std::pair<std::string, CLI::Option *>>> required;
    std::string help_topic;
};

Grammar *grammar = nullptr;

void configure(CLI::App &app)
{
    app.allow_extras();
    app.fallthrough();
    app.require_subcommand(0, 1);
}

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
    app.set_help_flag("-h,--help", "help");
    app.add_flag("-j,--json", global_options.json);
    app.add_flag("-s,--stats", global_options.stats);
    app.add_flag("-b,--brief", global_options.brief);
    app.add_option("--vrf", global_options.vrf)->type_name("VRF");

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
            if (object.default_verb != nullptr && verb.declare != nullptr && std::string(verb.name) == object.default_verb) {
                Declare options(*object_app, true);
                verb.declare(options);
            }
        }
        CLI::App *object_help = object_app->add_subcommand("help", "help on this object");
        configure(*object_help);
        g.object_of[object_help] = &object;
    }
    for (const ShortFormEntry &form : short_forms()) {
        const Object *object = find_object(form.object);
        const Verb *verb = object ? find_verb(*object, form.verb) : nullptr;
        if (verb != nullptr)
            add_verb(g, app, *object, *verb, form.name);
    }
}

// The deepest parsed app on the command line.
const CLI::App *selected_app(const CLI::App &app)
{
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
    const auto object = g.object_of.find(at);
    const auto verb = g.verb_of.find(at);
    const Object *obj = object == g.object_of.end() ? nullptr : object->second;
    const Verb *vb = verb == g.verb_of.end() ? nullptr : verb->second;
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
    std::fputs(object ? object_help(*object).c_str() : tool_help().c_str(), stdout);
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
    if (options_only_)
        return;
    CLI::Option *option = app_.add_option(name, value);
    grammar->required[&app_].emplace_back(name, option);
}

void Declare::optional(const char *name, std::string &value, bool *given)
{
    if (options_only_)
        return;
    CLI::Option *option = app_.add_option(name, value);
    if (given != nullptr)
        option->each([given](const std::string &) { *given = true; });
}

void Declare::optional_list(const char *name, std::vector<std::string> &values)
{
    if (!options_only_)
        app_.add_option(name, values);
}

void Declare::flag(const char *name, bool &value, const char *help)
{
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
    grammar = &g;
    build(g);
    // CLI11 reads "--vrf=" as a missing value; it is an empty one, which the checks refuse by name.
    std::vector<std::string> words;
    for (int i = argc - 1; i > 0; --i) {
        const std::string word = argv[i];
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
    const CLI::App *at = selected_app(g.app);
    const std::vector<std::string> extras = g.app.remaining(true);
    if (!extras.empty())
        return unexpected_words(g, at, extras);
    if (at == &g.app) {
        std::fputs("nlapi: no object given\n", stderr);
        print_usage(nullptr, nullptr);
        return kUsage;
    }
    if (at->get_name() == "help")
        return print_help(g, at->get_parent() == &g.app ? at : at->get_parent());

    const Object *object = g.object_of.at(at);
    const auto verb_found = g.verb_of.find(at);
    const Verb *verb = verb_found == g.verb_of.end() ? nullptr : verb_found->second;
    if (verb == nullptr && object->default_verb != nullptr)
        verb = find_verb(*object, object->default_verb);
    if (verb == nullptr) {
        std::fprintf(stderr, "nlapi: %s needs a verb\n", object->name);
        print_usage(object, nullptr);
        return kUsage;
    }
    for (const auto &[name, option] : g.required[at]) {
        if (option->count() == 0) {
            std::fprintf(stderr, "nlapi: %s is missing\n", name.c_str());
            print_usage(object, verb);
            return kUsage;
        }
    }
    if (!check_options())
        return kUsage;
    return verb->run();
}

// ------------------------------------------------------------------- messages

namespace {

void print_line(const char *format, va_list args)
{
    std::fputs("nlapi: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

} // namespace

int fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_line(format, args);
    va_end(args);
    for (const std::string &line : library_lines())
        std::fprintf(stderr, "nlapi:   %s\n", line.c_str());
    discard_library_lines();
    return kFailed;
}

int bad_argument(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_line(format, args);
    va_end(args);
    return kUsage;
}

void print_json(const nlohmann::ordered_json &value)
{
    std::fputs(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str(), stdout);
    std::fputc('\n', stdout);
}

} // namespace cli

int main(int argc, char **argv)
{
    return cli::run(argc, argv);
}
