// nlapi: the command line read against the grammar, then the command it names.
#include "cli.h"
#include "command_line.h"
#include "descriptor_limit.h"

#include <string>
#include <vector>

namespace cli {

int run(int argc, char **argv)
{
    // Every VRF costs descriptors (the namespace caches hold several each):
    // as many as the hard limit allows. A VRF that still cannot be entered
    // is named with its reason by the command.
    tools::raise_descriptor_limit();
    const std::variant<Command, int> line = read_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (const int *status = std::get_if<int>(&line))
        return *status;
    if (options().vrf && !check_vrf("--vrf", *options().vrf))
        return kUsage;
    warn_if_inside_a_vrf();
    return std::get<Command>(line).verb->run();
}

} // namespace cli

int main(int argc, char **argv)
{
    return cli::run(argc, argv);
}
