// Traffic-control handles as tc writes them, read and written. A qdisc or
// class handle: "MAJ:MIN" or "MAJ:" in hexadecimal, "root", "ingress",
// "none", or a bare hexadecimal number; a classifier's: u32's "HT:HASH:NODE"
// (hexadecimal, parts may be empty: "800:", "800::800") or a number ("0x5",
// "5").
#ifndef NLAPI_TOOLS_TC_HANDLE_H
#define NLAPI_TOOLS_TC_HANDLE_H

#include <cstdint>
#include <optional>
#include <string>

namespace tools {

std::optional<uint32_t> parse_tc_handle(const std::string &text);
std::optional<uint32_t> parse_filter_handle(const std::string &text);
// As tc prints them: "1:", "1:10", "root", "ingress"; u32's "800::800".
std::string tc_handle_text(uint32_t handle);
std::string u32_handle_text(uint32_t handle);

} // namespace tools

#endif
