// The 23 counters of nlapi_if_netstat with the libnl statistic each is read
// from, in the record's order (the order of the kernel's rtnl_link_stats64).
#ifndef NLAPI_NETSTAT_FIELDS_H
#define NLAPI_NETSTAT_FIELDS_H

#include "nlapi.h"

#include <netlink/route/link.h>

#include <array>
#include <cstdint>

namespace netstat {

// Ties each counter of the record, through a pointer to member, to a libnl statistic id, so that
// code can walk the counters by index instead of naming them. The sums and differences in
// netstat.cpp expand over these indexes at compile time and use only the member half.
struct Field {
    uint64_t nlapi_if_netstat::*member;
    rtnl_link_stat_id_t stat;
};

// Must stay constexpr, since its size() is a template argument in netstat.cpp. A new counter needs
// both a row and a larger size: rows short of the size would become null member pointers.
inline constexpr std::array<Field, 23> fields{{
    {&nlapi_if_netstat::rx_packets, RTNL_LINK_RX_PACKETS},
    {&nlapi_if_netstat::tx_packets, RTNL_LINK_TX_PACKETS},
    {&nlapi_if_netstat::rx_bytes, RTNL_LINK_RX_BYTES},
    {&nlapi_if_netstat::tx_bytes, RTNL_LINK_TX_BYTES},
    {&nlapi_if_netstat::rx_errors, RTNL_LINK_RX_ERRORS},
    {&nlapi_if_netstat::tx_errors, RTNL_LINK_TX_ERRORS},
    {&nlapi_if_netstat::rx_dropped, RTNL_LINK_RX_DROPPED},
    {&nlapi_if_netstat::tx_dropped, RTNL_LINK_TX_DROPPED},
    {&nlapi_if_netstat::multicast, RTNL_LINK_MULTICAST},
    {&nlapi_if_netstat::collisions, RTNL_LINK_COLLISIONS},
    {&nlapi_if_netstat::rx_length_errors, RTNL_LINK_RX_LEN_ERR},
    {&nlapi_if_netstat::rx_over_errors, RTNL_LINK_RX_OVER_ERR},
    {&nlapi_if_netstat::rx_crc_errors, RTNL_LINK_RX_CRC_ERR},
    {&nlapi_if_netstat::rx_frame_errors, RTNL_LINK_RX_FRAME_ERR},
    {&nlapi_if_netstat::rx_fifo_errors, RTNL_LINK_RX_FIFO_ERR},
    {&nlapi_if_netstat::rx_missed_errors, RTNL_LINK_RX_MISSED_ERR},
    {&nlapi_if_netstat::tx_aborted_errors, RTNL_LINK_TX_ABORT_ERR},
    {&nlapi_if_netstat::tx_carrier_errors, RTNL_LINK_TX_CARRIER_ERR},
    {&nlapi_if_netstat::tx_fifo_errors, RTNL_LINK_TX_FIFO_ERR},
    {&nlapi_if_netstat::tx_heartbeat_errors, RTNL_LINK_TX_HBEAT_ERR},
    {&nlapi_if_netstat::tx_window_errors, RTNL_LINK_TX_WIN_ERR},
    {&nlapi_if_netstat::rx_compressed, RTNL_LINK_RX_COMPRESSED},
    {&nlapi_if_netstat::tx_compressed, RTNL_LINK_TX_COMPRESSED},
}};
// 23 counters of 8 bytes make 184, so a counter added to the record alone stops the build. Only
// sizes are compared, not the pairing in the rows.
static_assert(sizeof(nlapi_if_netstat) == fields.size() * sizeof(uint64_t), "one table row per counter");

} // namespace netstat

#endif
