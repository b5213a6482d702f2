// Verbs that more than one object offers.
#ifndef NLAPI_SHARED_VERBS_H
#define NLAPI_SHARED_VERBS_H

#include "cli.h"

#include <string>

namespace link_object {
// `link show` (cmd_show.cpp), which is also the short form `show`.
extern const cli::Verb show_verb;
// `addr show`: the same listing; with -4 or -6 only the interfaces with an address of that family.
extern const cli::Verb addr_show_verb;
} // namespace link_object

namespace cli {

// Removes the interface `name` in the VRF of --vrf (else the default VRF),
// after checking the name as the argument `what`.
int remove_interface(const char *what, const std::string &name);

// `OBJECT del ARGUMENT` (`link del IFNAME`, `vlan del NAME`): removes the
// interface the argument names. Argument is the argument's name in the help
// and the messages: `constexpr char kName[] = "NAME";`.
template <const char *Argument>
Verb del_verb(const char *summary)
{
    static std::string name;
    return {"del", Argument, summary, [](Declare &d) { d.positional(Argument, name); },
            [] { return remove_interface(Argument, name); }};
}

} // namespace cli

#endif
