// The nlapi tool's command table: each command file registers its commands.
#ifndef NLAPI_CLI_H
#define NLAPI_CLI_H

#include <nlapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

struct Args {
    std::vector<std::string> words; // the command's arguments, options removed
    bool json = false;              // -j: print listings as JSON
    // The value of "--name VALUE", removed from words; fallback when absent.
    std::string option(const std::string &name, const std::string &fallback);
    bool has_option_value(const std::string &name) const;
};

using Handler = int (*)(Args &args);

struct Command {
    const char *name;  // first word, e.g. "vrfs" or "addr"
    const char *usage; // shown by "nlapi help"
    Handler run;
};

// Registers a command at start-up: `static cli::Registrar r{{"vrfs", "...", run_vrfs}};`
struct Registrar {
    explicit Registrar(Command command);
};

// Prints the message on standard error and returns the tool's failure status.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
int usage_error(const Args &args, const char *usage);

// JSON helpers for the -j listings (iproute2's key style: lower case, underscores).
std::string json_string(const std::string &text);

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

// Whether a name is the default VRF ("1").
bool is_default_vrf(const std::string &vrf);
// Every VRF: the default first, then the regular files of /var/run/netns/ in directory order.
std::vector<std::string> all_vrfs();

} // namespace cli

#endif
