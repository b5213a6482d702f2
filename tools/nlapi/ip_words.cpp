// iproute2's words for link flags and neighbour states.
#include "ip_words.h"

#include <linux/if.h>
#include <linux/neighbour.h>
#include <utility>

namespace cli {

std::vector<std::string> link_flag_words(unsigned flags)
{
    // iproute2's order and names; RUNNING shows as the absence of NO-CARRIER.
    static const std::pair<unsigned, const char *> names[] = {
        {IFF_LOOPBACK, "LOOPBACK"}, {IFF_BROADCAST, "BROADCAST"}, {IFF_POINTOPOINT, "POINTOPOINT"},
        {IFF_MULTICAST, "MULTICAST"}, {IFF_NOARP, "NOARP"},       {IFF_ALLMULTI, "ALLMULTI"},
        {IFF_PROMISC, "PROMISC"},   {IFF_MASTER, "MASTER"},       {IFF_SLAVE, "SLAVE"},
        {IFF_DEBUG, "DEBUG"},       {IFF_DYNAMIC, "DYNAMIC"},     {IFF_AUTOMEDIA, "AUTOMEDIA"},
        {IFF_PORTSEL, "PORTSEL"},   {IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_UP, "UP"},
        {IFF_LOWER_UP, "LOWER_UP"}, {IFF_DORMANT, "DORMANT"},     {IFF_ECHO, "ECHO"},
    };
    std::vector<std::string> words;
    // Comes first, and only for a link that is up: UP, BROADCAST and MULTICAST without RUNNING
    // give NO-CARRIER, BROADCAST, MULTICAST, UP.
    if ((flags & IFF_UP) && !(flags & IFF_RUNNING))
        words.emplace_back("NO-CARRIER");
    // The order of the table is the order of the words; a bit without an entry adds nothing.
    for (const auto &[bit, name] : names)
        if (flags & bit)
            words.emplace_back(name);
    return words;
}

// The state is read as a mask, so several bits give several words, in table order.
std::vector<std::string> neigh_state_words(uint32_t state)
{
    static const std::pair<uint32_t, const char *> names[] = {
        {NUD_INCOMPLETE, "INCOMPLETE"}, {NUD_REACHABLE, "REACHABLE"}, {NUD_STALE, "STALE"},
        {NUD_DELAY, "DELAY"},           {NUD_PROBE, "PROBE"},         {NUD_FAILED, "FAILED"},
        {NUD_NOARP, "NOARP"},           {NUD_PERMANENT, "PERMANENT"},
    };
    std::vector<std::string> words;
    for (const auto &[bit, name] : names)
        if (state & bit)
            words.emplace_back(name);
    // Reached for state 0 and also when none of the set bits is in the table, so the result is
    // never empty, unlike that of link_flag_words.
    if (words.empty())
        words.emplace_back("NONE");
    return words;
}

} // namespace cli
