// nlapi: shows and changes the network state of every VRF through libnlapi.
#include "cli.h"

#include <nlapi.h>

#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <map>

namespace cli {
namespace {

std::map<std::string, Command> &commands()
{
    // Created on first use, because static Registrar objects fill it before main, in an order the
    // language does not fix between source files.
    static std::map<std::string, Command> table;
    return table;
}

void print_usage(FILE *out)
{
    std::fprintf(out, "usage: nlapi [-j] COMMAND [ARGS]\n");
    for (const auto &[name, command] : commands())
        std::fprintf(out, "  nlapi %s\n", command.usage);
}

} // namespace

Registrar::Registrar(Command command)
{
    // emplace keeps an entry that is already there, so a second command of the same name is
    // ignored.
    commands().emplace(command.name, command);
}

// Takes the first name and its value out of words: from "eth0 --vrf blue", option("--vrf", "1")
// returns blue and leaves eth0. A name that stands last has no value, stays in words and yields
// the fallback.
std::string Args::option(const std::string &name, const std::string &fallback)
{
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == name) {
            std::string value = words[i + 1];
            words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
            return value;
        }
    }
    return fallback;
}

bool Args::has_option_value(const std::string &name) const
{
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == name)
            return true;
    return false;
}

// Returns 1, so a caller can report the failure and give its status in one return statement.
int fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("nlapi: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 1;
}

int usage_error(const Args &, const char *usage)
{
    return fail("usage: nlapi %s", usage);
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool is_default_vrf(const std::string &vrf)
{
    return vrf == "1";
}

std::vector<std::string> all_vrfs()
{
    std::vector<std::string> vrfs{"1"};
    DIR *dir = opendir("/var/run/netns/");
    if (dir == nullptr)
        return vrfs;
    while (const struct dirent *entry = readdir(dir))
        if (entry->d_type == DT_REG && !is_default_vrf(entry->d_name))
            vrfs.emplace_back(entry->d_name);
    closedir(dir);
    return vrfs;
}

} // namespace cli

int main(int argc, char **argv)
{
    cli::Args args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-j") == 0 || std::strcmp(argv[i], "--json") == 0)
            args.json = true;
        else
            args.words.emplace_back(argv[i]);
    }
    if (args.words.empty() || args.words[0] == "help" || args.words[0] == "--help") {
        cli::print_usage(args.words.empty() ? stderr : stdout);
        return args.words.empty() ? 2 : 0;
    }
    auto found = cli::commands().find(args.words[0]);
    if (found == cli::commands().end()) {
        cli::print_usage(stderr);
        return 2;
    }
    // With the command's name gone, run finds its own arguments from words[0] on; its result is
    // the exit status.
    args.words.erase(args.words.begin());
    return found->second.run(args);
}
