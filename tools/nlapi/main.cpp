// nlapi: the command line read against the grammar, then the command it names.
#include "cli.h"
#include "command_line.h"

#include <string>
#include <vector>

namespace cli {

int run(int argc, char **argv)
{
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
