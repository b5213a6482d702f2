// The nlapi tool's framework: one grammar for every command, in iproute2's
// spirit,
//
//     nlapi [OPTIONS] OBJECT [VERB] [ARGUMENTS]
//
// with the global options (-j, -s, -b, -4, -6, --vrf VRF, -h, --version)
// anywhere on the line, iproute2's habits (its option spellings, abbreviated
// objects and verbs, `dev IFNAME`), `nlapi help OBJECT` and `nlapi OBJECT
// help`, the exit codes (kOk 0, kFailed 1, kUsage 2) and every message on
// standard error opening with "nlapi: ". A failed call of the library is
// reported with its reason (nlapi_last_failure()) by cli::fail_call(), below.
//
// The framework's files, one job each: grammar.cpp (what the cmd_*.cpp files
// register, the help and usage texts), command_line.cpp (the one reading of
// the command line against it), main.cpp (running the command named),
// messages.cpp (the failure sentences, JSON output), library_reason.cpp (the
// reason from the library's failure fields), checks.cpp (the checks of
// arguments), vrf.cpp and handle.cpp (VRFs and interface handles).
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
//                return cli::fail_call("cannot set the foo of %s", ifname.c_str()); // + the library's reason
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
#include <string_view>
#include <vector>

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
    int family = 0;                 // -4: AF_INET, -6: AF_INET6 (addresses and neighbours of one family)
    std::optional<std::string> vrf; // --vrf VRF, --vrf=VRF: checked before the command runs
};
const Options &options();
// Whether the line named the interface with `dev IFNAME` (`link set dev eth0
// mtu 1400`), where a word of its own could name it too.
bool interface_named_by_dev();

// What a verb declares: its positional arguments, in order, and its own
// options. The parser (command_line.h) fills the variables given here.
struct VerbSpec;
class Declare {
public:
    explicit Declare(VerbSpec &spec) : spec_(spec) {}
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
    VerbSpec &spec_;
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
//
// Every failure is one sentence of the tool's own, "nlapi: SENTENCE", naming
// what failed. After a failed call of the library, the sentence ends with the
// reason, the kernel's own words where it gave them ("nlapi: cannot set the
// MTU of to-red in VRF 1 to 65536: mtu greater than device maximum"), and the
// library's lines follow, indented, as the detail ("nlapi:   LINE"). The
// library's reason (nlapi_last_failure(), nlapi_last_error()) is emptied by
// its next call: read it before calling the library again.

// The reason of the library's call that failed last, as the tool shows it.
struct LibraryReason {
    std::string reason;             // the kernel's words, else the failing step's system error; may be ""
    std::vector<std::string> lines; // nlapi_last_error(), one per line
};
LibraryReason library_reason();
// The same from a failure's fields (nlapi_last_failure) and its text (nlapi_last_error).
LibraryReason reason_of(const nlapi_failure &failure, const std::string &last_error);

// "nlapi: SENTENCE" for a failure the tool found itself; returns kFailed.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Right after a failed call of the library: the sentence with its reason,
// then its lines; returns kFailed.
int fail_call(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same with a reason read earlier; `reason` (if not empty) stands for the
// library's in the sentence ("the kernel has no VLAN support (module 8021q)").
int fail_with(const LibraryReason &library, const std::string &reason, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// "nlapi: MESSAGE" for an argument that the tool refuses; returns kUsage.
int bad_argument(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints JSON on standard output: names that are not UTF-8 keep the output valid JSON.
void print_json(const nlohmann::ordered_json &value);

// ------------------------------------------------------------ argument checks
// Each check prints one sentence that names the argument (`what`) and returns
// false when the text does not fit; the command then returns kUsage.

bool check_ifname(const char *what, const std::string &name);
bool check_vrf(const char *what, const std::string &name);
bool parse_u32(const char *what, const std::string &text, uint32_t &value, uint32_t min, uint32_t max);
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
std::string_view field_view(const char (&text)[N])
{
    size_t length = 0;
    while (length < N && text[length] != '\0')
        ++length;
    return {text, length};
}
template <size_t N>
std::string field(const char (&text)[N])
{
    return std::string(field_view(text));
}

// ---------------------------------------------------------------------- VRFs

// Says on standard error when the tool was started inside the namespace of a
// named VRF (`ip netns exec red nlapi ...`): the library then takes that
// namespace for the default VRF "1", which the listings show twice.
void warn_if_inside_a_vrf();

// The VRF of --vrf, or the default VRF "1": where changes are made.
std::string vrf_or_default();
// Every VRF: the default first, then the regular files of /var/run/netns/ by
// name (numbers in numeric order).
std::vector<std::string> all_vrfs();

// Runs `list` for the VRF of --vrf, or for every VRF in order. A VRF that
// cannot be entered (tools::vrf_problem) is named with its reason and the
// others still run; `list` reports its own failures (fail(), fail_call()) and
// returns false. Returns kOk or kFailed.
int for_each_vrf(const std::function<bool(const std::string &vrf)> &list);
// The same over the VRFs given.
int for_each_vrf(const std::vector<std::string> &vrfs, const std::function<bool(const std::string &vrf)> &list);

// Runs `read` (a dump of the tool's own) inside the VRF: "" when it
// succeeded, else why not: the VRF's reason when it cannot be entered, or
// "WHAT: " and the system's error text.
std::string read_in_vrf(const std::string &vrf, const char *what, const std::function<bool()> &read);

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
    Cache()
    {
        ok_ = nlapi_cache_init(&cache_) == 0;
        if (!ok_)
            failure_ = library_reason();
    }
    ~Cache()
    {
        if (ok_)
            nlapi_cache_clear(&cache_);
    }
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;
    bool ok() const { return ok_; }
    // Why it could not be initialised.
    const LibraryReason &failure() const { return failure_; }
    nlapi_cache *get() { return &cache_; }

private:
    nlapi_cache cache_{};
    bool ok_ = false;
    LibraryReason failure_;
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
// "IFNAME does not exist in VRF VRF", with the VRFs that have an interface of
// that name ("... in VRF 1 (VRF red has one)"); returns kFailed.
int missing_interface(const std::string &ifname, const std::string &vrf);
// For a listing of one interface that found it nowhere: missing_interface()
// in the VRF of --vrf, else "IFNAME does not exist in any VRF that could be
// read"; returns kFailed.
int missing_everywhere(const std::string &ifname);

} // namespace cli

#endif
