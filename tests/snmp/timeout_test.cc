// Time-outs at the edges of the duration range: a request still waits for its answer, and
// every deadline and wait derived from the time-out stays representable.
#include <chrono>

#include <gtest/gtest.h>

#include "varnel/snmp/client.h"

#include "tests/snmp/agent_fixture.h"

namespace varnel::snmp {
namespace {

using namespace std::chrono_literals;
using Mode = testing::FakeAgent::Mode;

TEST(TimeOut, ExtremeValuesStillWaitForTheAnswer) {
  const struct {
    const char* name;
    Duration timeout;
  } cases[] = {
      {"largest duration", Duration::max()},
      {"doubled beyond the range", Duration::max() / 2 + 1s},
  };
  Config cfg;
  cfg.credentials["default"].version = "2";
  auto agent = testing::FakeAgent::Start(Mode::kValid);
  ASSERT_TRUE(agent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = GetConn(cfg, "default", (*agent)->Address(), c.timeout, 50);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Connect());
    auto r = (*conn)->Get({".1.3.6.1.2.1.1.1.0"});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->variables.size(), 1U);
    EXPECT_EQ(r->variables[0].value, Value(int64_t{7}));
  }
}

}  // namespace
}  // namespace varnel::snmp
