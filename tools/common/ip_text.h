// A network-address record as text, as inet_ntop writes it.
#ifndef NLAPI_TOOLS_IP_TEXT_H
#define NLAPI_TOOLS_IP_TEXT_H

#include <network/network.h>

#include <arpa/inet.h>
#include <string>

namespace tools {

// "" for a record that holds neither an IPv4 nor an IPv6 address.
inline std::string address_text(const network_ip_address &address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.version == NETWORK_IP_VERSION_4)
        inet_ntop(AF_INET, address.addr, text, sizeof(text));
    else if (address.version == NETWORK_IP_VERSION_6)
        inet_ntop(AF_INET6, address.addr, text, sizeof(text));
    return text;
}

} // namespace tools

#endif
