// File: varnel/chainmonitoring/kzv/prefix.h
//
// Direction prefixes of chain-monitoring titles: the first word of every title tells which
// way the counted traffic goes.
//
//   GetName(Prefix::kFromRS, {"SNMP", "router1"}) == "FromRS_SNMP_router1"
//   GetName(Prefix::kToQUMA, {"DeviceStatus"})    == "ToQUMA_DeviceStatus"
//
// Thread contract: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace varnel::chainmonitoring::kzv {

enum class Prefix : int {
  kFromRS = 0,    // "FromRS"
  kToRS = 1,      // "ToRS"
  kFromQUMA = 2,  // "FromQUMA"
  kToQUMA = 3,    // "ToQUMA"
};

std::string_view ToString(Prefix prefix);

// The prefix's text and the names, joined with "_".
std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names);

}  // namespace varnel::chainmonitoring::kzv
