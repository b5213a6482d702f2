// The lines `nlapi monitor` prints for the library's events: one in the
// manner of `ip -o monitor`, with the VRF in front ("[vrf red] 2: r0: <...>
// mtu 1500 state UP kind veth"), or one JSON object (-j) with ip's keys.
// Events that carry only an interface's index are given its name, asked of
// the VRF's kernel when the event is printed.
#ifndef NLAPI_TOOL_EVENT_LINES_H
#define NLAPI_TOOL_EVENT_LINES_H

#include <nlapi.h>

#include <map>
#include <string>
#include <string_view>

namespace cli {

// Interface names by index, asked of the VRF's kernel (SIOCGIFNAME on a
// socket made inside the VRF). A VRF's socket goes when the VRF goes
// (forget()): a VRF made again under the same name is another namespace.
class InterfaceNames {
public:
    InterfaceNames() = default;
    ~InterfaceNames();
    InterfaceNames(const InterfaceNames &) = delete;
    InterfaceNames &operator=(const InterfaceNames &) = delete;

    // "" when the interface is gone already.
    std::string name(std::string_view vrf, int ifindex);
    void forget(std::string_view vrf);

private:
    int socket_of(std::string_view vrf);
    std::map<std::string, int, std::less<>> sockets_;
};

// Appends the event's line, without its end.
void append_text_line(std::string &out, const nlapi_event &event, InterfaceNames &names);
void append_json_line(std::string &out, const nlapi_event &event, InterfaceNames &names);
// The VRF an event names.
std::string_view event_vrf(const nlapi_event &event);

} // namespace cli

#endif
