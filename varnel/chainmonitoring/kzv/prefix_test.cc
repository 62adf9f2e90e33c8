/*
 * Checks the joined title for all four prefixes, with two names, one name and none.
 */
#include "varnel/chainmonitoring/kzv/prefix.h"

#include <gtest/gtest.h>

namespace varnel::chainmonitoring::kzv {
namespace {

TEST(PrefixTest, Names) {
  EXPECT_EQ(GetName(Prefix::kFromRS, {"SNMP", "router1"}), "FromRS_SNMP_router1");
  EXPECT_EQ(GetName(Prefix::kToRS, {"X", "Y"}), "ToRS_X_Y");
  // With no names the loop adds nothing, so no trailing underscore appears.
  EXPECT_EQ(GetName(Prefix::kFromQUMA, {}), "FromQUMA");
  EXPECT_EQ(GetName(Prefix::kToQUMA, {"HTTP"}), "ToQUMA_HTTP");
  EXPECT_EQ(GetName(Prefix::kToQUMA, {"DeviceStatus"}), "ToQUMA_DeviceStatus");
}

}  // namespace
}  // namespace varnel::chainmonitoring::kzv
