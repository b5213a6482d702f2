// The nlapi tool's framework: one grammar for every command, in iproute2's
// spirit,
//
//     nlapi [OPTIONS] OBJECT [VERB] [ARGUMENTS]
//
// with the global options (-j, -s, -b, --vrf VRF, -h) anywhere on the line,
// `nlapi help OBJECT` and `nlapi OBJECT help`, the exit codes (kOk 0, kFailed 1,
// kUsage 2) and every message on standard error opening with "nlapi: ". The
// library's own log lines and check reports are captured (log_capture.cpp) and
// printed below the tool's message by cli::fail().
//
// Adding an object, e.g. `nlapi foo show [IFNAME]` and `nlapi foo set IFNAME N`:
//
//   1. Write tools/nlapi/cmd_foo.cpp (CMake picks every cmd_*.cpp up).
//   2. Keep each verb's arguments in variables of that file, declare them and
//      give the verb a function that runs it:
//
//        namespace {
//        std::string ifname, number;
//        void declare_set(cli::Declare &d) { d.positional("IFNAME", ifname); d.positional("N", number); }
//        int run_set()
//        {
//            uint32_t n;
//            if (!cli::check_ifname("IFNAME", ifname) || !cli::parse_u32("N", number, n, 1, 9))
//                return cli::kUsage;                       // the check printed its one sentence
//            cli::Cache cache;
//            ...
//            if (nlapi_foo_set(...) != 0)
//                return cli::fail("cannot set the foo of %s", ifname.c_str());  // + the library's lines
//            return cli::kOk;
//        }
//        cli::Registrar foo{{"foo", "the foos of an interface",
//                            {{"show", "[IFNAME]", "list the foos of every VRF", declare_show, run_show},
//                             {"set", "IFNAME N", "set the foo", declare_set, run_set}},
//                            "show"}};  // the verb `nlapi foo` runs; nullptr: a verb is required
//        }
//
//      An object without verbs (`nlapi vrfs`) has one verb whose name is "".
//   3. Listings go VRF by VRF with cli::for_each_vrf() (every VRF, or the one of
//      --vrf), so that one broken VRF does not hide the others; changes work in
//      cli::vrf_or_default(). -j output is built as nlohmann::ordered_json and
//      printed with cli::print_json().
#ifndef NLAPI_CLI_H
#define NLAPI_CLI_H

#include <nlapi.h>

#include "vrf_scope.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

// Exit codes.
enum Status : int {
    kOk = 0,     // done
    kFailed = 1, // the operation failed (in at least one VRF)
    kUsage = 2,  // the command line is wrong: nothing was done
};

// The global options.
struct Options {
    bool json = false;              // -j, --json
    int stats = 0;                  // -s, --stats: given twice, the error counters too
    bool brief = false;             // -b, --brief: one line per entry
    std::optional<std::string> vrf; // --vrf VRF, --vrf=VRF: checked before the command runs
};
const Options &options();

// What a verb declares: its positional arguments, in order, and its own options.
class Declare {
public:
    // options_only: the default verb's options, also taken by its object (`nlapi neigh --all`).
    explicit Declare(CLI::App &app, bool options_only = false) : app_(app), options_only_(options_only) {}
    // A required positional argument; the framework names it when it is missing.
    void positional(const char *name, std::string &value);
    // An optional positional argument; `given` (if any) tells whether it was.
    void optional(const char *name, std::string &value, bool *given = nullptr);
    // Optional positional arguments, any number of them ("[link|addr]...").
    void optional_list(const char *name, std::vector<std::string> &values);
    // A flag of this verb alone ("--all").
    void flag(const char *name, bool &value, const char *help);
    // An option with a value ("--to VRF", also "--to=VRF").
    void option(const char *name, std::string &value, const char *type, const char *help, bool *given = nullptr);

private:
    CLI::App &app_;
    bool options_only_;
};

struct Verb {
    const char *name;                // "show"; "" for an object without verbs
    const char *usage;               // the words after the verb, as help shows them: "[IFNAME]"
    const char *summary;             // one line for the help
    void (*declare)(Declare &verb);  // its arguments and options; may be null
    int (*run)();                    // kOk, kFailed or kUsage
};

struct Object {
    const char *name;
    const char *summary;
    std::vector<Verb> verbs;
    const char *default_verb = nullptr; // run for `nlapi OBJECT` alone; nullptr: a verb is required
};

// Registers an object at start-up: `cli::Registrar r{{"vrfs", ...}};`
struct Registrar {
    explicit Registrar(Object object);
};

// A short form: `nlapi NAME ...` is `nlapi OBJECT VERB ...`.
struct ShortForm {
    ShortForm(const char *name, const char *object, const char *verb);
};

// Runs the tool: parses the command line, runs the command, returns the exit code.
int run(int argc, char **argv);

// ------------------------------------------------------------------ messages

// "nlapi: MESSAGE" on standard error, then the library's lines captured since
// the last report, each as "nlapi:   LINE"; returns kFailed.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "nlapi: MESSAGE" for an argument that the tool refuses; returns kUsage.
int bad_argument(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Forgets the library lines captured so far (before a call whose failure is reported on its own).
void discard_library_lines();
// The library's lines captured since the last report or discard.
std::vector<std::string> library_lines();

// Prints JSON on standard output: names that are not UTF-8 keep the output valid JSON.
void print_json(const nlohmann::ordered_json &value);

// ------------------------------------------------------------ argument checks
// Each check prints one sentence that names the argument (`what`) and returns
// false when the text does not fit; the command then returns kUsage.

bool check_ifname(const char *what, const std::string &name);
bool check_vrf(const char *what, const std::string &name);
bool parse_u32(const char *what, const std::string &text, uint32_t &value, uint32_t min, uint32_t max);
bool parse_u64(const char *what, const std::string &text, uint64_t &value);
// XX:XX:XX:XX:XX:XX, unicast and not all zero (what the library sends).
bool parse_mac(const char *what, const std::string &text, uint8_t (&mac)[6]);
// 192.0.2.1/24 or 2001:db8::1/64; without a length, the whole address.
bool parse_prefix(const char *what, const std::string &text, network_ip_prefix &prefix);
bool parse_ip(const char *what, const std::string &text, network_ip_address &ip);
// An address family, "4" or "6", as the library's IP version: 1 for IPv4, 2
// for IPv6. A refusal reads "WHAT: MEANING, not 'TEXT'".
bool parse_family(const char *what, const std::string &text, const char *meaning, int &version);

// Texts of the library's records, which may fill their fields without a terminator.
template <size_t N>
std::string field(const char (&text)[N])
{
    size_t length = 0;
    while (length < N && text[length] != '\0')
        ++length;
    return std::string(text, length);
}

// ---------------------------------------------------------------------- VRFs

// The VRF of --vrf, or the default VRF "1": where changes are made.
std::string vrf_or_default();
// Every VRF: the default first, then the regular files of /var/run/netns/ by
// name (numbers in numeric order).
std::vector<std::string> all_vrfs();

// Runs `list` for the VRF of --vrf, or for every VRF in order. A VRF that
// cannot be entered (tools::vrf_problem) is named with its reason and the
// others still run; `list` reports its own failures with fail() and returns
// false. Returns kOk or kFailed.
int for_each_vrf(const std::function<bool(const std::string &vrf)> &list);
// The same over the VRFs given.
int for_each_vrf(const std::vector<std::string> &vrfs, const std::function<bool(const std::string &vrf)> &list);

// The calling thread in a VRF's network namespace for the scope
// (tools::VrfScope): why() explains a VRF that cannot be entered, and a
// thread that cannot be brought back is said on standard error.
class VrfScope : public tools::VrfScope {
public:
    explicit VrfScope(const std::string &vrf);
};

// A namespace cache for the length of one command.
class Cache {
public:
    Cache() { ok_ = nlapi_cache_init(&cache_) == 0; }
    ~Cache()
    {
        if (ok_)
            nlapi_cache_clear(&cache_);
    }
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;
    bool ok() const { return ok_; }
    nlapi_cache *get() { return &cache_; }

private:
    nlapi_cache cache_{};
    bool ok_ = false;
};

// ----------------------------------------------------------------- interfaces

// Resolves IFNAME in VRF into `handle` (flags as nlapi_nliface_init takes
// them); unless NLAPI_NLIFACE_NO_LOOKUP is given, the interface must exist.
// Reports what failed and returns kFailed; kOk otherwise.
int open_handle(Cache &cache, nlapi_nliface &handle, const std::string &ifname, const std::string &vrf,
                unsigned flags = 0);
// Runs one configuration call on an existing interface: "cannot WHAT IFNAME in VRF VRF" when it fails.
int configure(const std::string &ifname, const std::string &vrf, const char *what,
              const std::function<int(nlapi_nliface *)> &call);

} // namespace cli

#endif
