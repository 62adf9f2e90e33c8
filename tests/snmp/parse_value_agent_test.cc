// Values of every type fetched from real agents over v2c and turned into typed values.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/client.h"
#include "varnel/snmp/getter.h"
#include "varnel/snmp/value.h"

#include "tests/snmp/agent_fixture.h"

namespace varnel::snmp {
namespace {

using testing::AgentKind;
using testing::AgentProcess;

// Starts a real agent of each kind, reads its fixture OIDs over one v2c connection, and checks
// both the raw binding (name and tag) and the typed value made from it. A table of expectations
// drives the first test, through a single GetValues call; the fixture list drives the second,
// through the batching getter and a subtree walk. The agent kind is the test parameter and decides
// which rows are left out. The fixture connects before a test body runs and drops the connection
// before it stops the agent.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

std::string OID(const char* suffix) { return std::string(testing::kRootOID) + suffix; }

// One row of the table. An OID may appear in several rows with different formats, so a row is
// identified by OID and format together.
struct Expectation {
  std::string oid;
  uint8_t tag;  // as received
  // Goes through ParseStrFormat first. If that fails, its error becomes the row's result and
  // ParseValue isn't called.
  std::string_view format;
  std::optional<TypedValue> want;  // none: ParseValue fails with `error_text`
  std::string error_text;
  bool snmpd_serves = true;
};

// Literals carry explicit types, so a row states the wanted type as well as the number. The three
// rows for .1.11.0 read the same four bytes, 00 01 fe ff: "hex" gives "00:01:fe:ff", "string"
// keeps 00 and 01 and turns the pair fe ff into a single kFFFD, and "base64" is refused. The `s`
// suffix matters there, since it keeps the leading NUL that a plain C string would end at.
std::vector<Expectation> Expectations() {
  using std::string_literals::operator""s;
  return {
      {OID(".1.1.0"), 0x02, "", int64_t{-42}, ""},
      {OID(".1.2.0"), 0x04, "", "hello"s, ""},
      {OID(".1.3.0"), 0x40, "", "10.1.2.3"s, ""},
      {OID(".1.4.0"), 0x41, "", uint64_t{4294967295}, ""},
      {OID(".1.5.0"), 0x42, "", uint64_t{123456}, ""},
      {OID(".1.6.0"), 0x43, "", uint64_t{8640000}, ""},
      {OID(".1.7.0"), 0x46, "", std::numeric_limits<uint64_t>::max(), ""},
      {OID(".1.8.0"), 0x06, "", std::nullopt,
       "snmp: unexpected error from snmp call: ObjectIdentifier"},
      {OID(".1.9.0"), 0x78, "", 10.0F, ""},
      {OID(".1.10.0"), 0x79, "", 3.141592653589793, ""},
      {OID(".1.11.0"), 0x04, "hex", "00:01:fe:ff"s, ""},
      {OID(".1.11.0"), 0x04, "string", "\0\x01"s + std::string(kFFFD), ""},
      {OID(".1.11.0"), 0x04, "base64", std::nullopt, "snmp: unknown string format: base64"},
      {OID(".1.12.0"), 0x04, "string", "a"s + std::string(kFFFD) + "b" + std::string(kFFFD) + "(",
       ""},
      {OID(".1.13.0"), 0x05, "", std::nullopt, "snmp: unexpected error from snmp call: Null",
       false},
  };
}

class ParseValueAgentTest : public ::testing::TestWithParam<AgentKind> {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, which is why
  // TearDown checks `agent_` for null.
  void SetUp() override {
    auto agent = AgentProcess::Start(GetParam());
    ASSERT_TRUE(agent.has_value()) << agent.error().Text();
    agent_ = std::move(*agent);

    Config config;
    // Fields are positional: version first, community last, and the six v3 fields between them
    // stay empty.
    config.credentials["default"] = Credential{"2", "", "", "", "", "", "", testing::kCommunity};
    auto conn = GetConn(config, "default", agent_->Address(), std::chrono::seconds(2), 50);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    conn_ = std::move(*conn);
    Result<> connected = conn_->Connect();
    ASSERT_TRUE(connected.has_value()) << connected.error().Text();
  }

  void TearDown() override {
    conn_.reset();
    if (agent_) agent_->Stop();
  }

  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<Conn> conn_;
};

TEST_P(ParseValueAgentTest, EveryTypeThroughParseValue) {
  const bool snmpd = GetParam() == AgentKind::kSnmpd;
  std::vector<Expectation> expectations;
  std::vector<std::string> oids;
  // Keeps `oids` and `expectations` parallel, so one index serves both and the answer. The OID has
  // to be copied before the row is moved from.
  for (Expectation& e : Expectations()) {
    if (snmpd && !e.snmpd_serves) continue;
    oids.push_back(e.oid);
    expectations.push_back(std::move(e));
  }
  // Goes last because it has no row in the table: the loop below stops one short of the answer,
  // and back() is this binding.
  oids.push_back(testing::kMissingOID);

  Result<std::vector<VarBind>> got = GetValues(*conn_, oids);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Repeated OIDs count too: .1.11.0 is asked for three times and needs three bindings, or the
  // rows after it would be matched with the wrong ones.
  ASSERT_EQ(got->size(), oids.size());

  for (std::size_t i = 0; i < expectations.size(); ++i) {
    const Expectation& e = expectations[i];
    const VarBind& vb = (*got)[i];
    SCOPED_TRACE(e.oid + " format '" + std::string(e.format) + "'");
    ASSERT_EQ(vb.name, e.oid);
    EXPECT_EQ(vb.type, e.tag) << TypeName(vb.type);
    const Result<StrParseFormat> format = ParseStrFormat(e.format);
    Result<TypedValue> parsed =
        format ? ParseValue(vb, *format) : Result<TypedValue>(Fail(format.error()));
    if (e.want) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      EXPECT_EQ(*parsed, *e.want);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Text(), e.error_text);
    }
  }

  // The missing instance: not found, told apart from every other failure.
  const VarBind& missing = got->back();
  EXPECT_EQ(missing.name, testing::kMissingOID);
  Result<TypedValue> parsed = ParseValue(missing);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().Is(kErrOIDNotFound)) << parsed.error().Text();
  // The expected text is built from the tag received, because the test doesn't fix which one the
  // agent answers with.
  EXPECT_EQ(parsed.error().Text(),
            std::string("snmp: oid property not found: ") + std::string(TypeName(missing.type)));
}

TEST_P(ParseValueAgentTest, GetterDeliversEveryBatchAndWalkCollectsTheSubtree) {
  // OIDs in batches of 4 over the real connection: every served OID arrives once, at its
  // position; the missing instance arrives too, as a not-found binding.
  struct Collect : BatchHandler {
    bool HandleError(OIDBatch& batch) override {
      failed.push_back(batch.CurrentErr->Text());
      return false;
    }
    Result<> HandleValue(std::size_t position, const VarBind& vb) override {
      // Keyed by position in the whole OID list, not within a batch: with batches of 4, the fifth
      // OID must arrive as position 4.
      received[position] = vb;
      return {};
    }
    std::vector<std::string> failed;
    std::map<std::size_t, VarBind> received;
  } handler;
  std::vector<std::string> oids;
  std::map<std::string, std::size_t> position;  // of each served OID
  for (const testing::FixtureValue& v : testing::FixtureValues()) {
    if (GetParam() == AgentKind::kSnmpd && !v.snmpd_serves) continue;
    position[v.oid] = oids.size();
    oids.push_back(v.oid);
  }
  oids.push_back(testing::kMissingOID);
  auto getter = NewGetter(*conn_, handler, oids, 4);
  Result<> fetched = getter->FetchItems();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  // The message is evaluated only when the check fails, so front() isn't reached on an empty
  // vector.
  EXPECT_TRUE(handler.failed.empty()) << handler.failed.front();
  // The missing OID is counted here, so it has to come through HandleValue and not HandleError.
  ASSERT_EQ(handler.received.size(), oids.size());
  for (const testing::FixtureValue& v : testing::FixtureValues()) {
    if (!position.contains(v.oid)) continue;
    EXPECT_EQ(handler.received.at(position.at(v.oid)).name, v.oid);
    EXPECT_EQ(handler.received.at(position.at(v.oid)).type, v.type) << v.oid;
  }

  // A default-constructed stop_token can never request a stop, so the walk runs to its end.
  Result<std::vector<VarBind>> walked = WalkValue(*conn_, std::stop_token(), testing::kWalkRootOID);
  ASSERT_TRUE(walked.has_value()) << walked.error().Text();
  ASSERT_EQ(walked->size(), static_cast<std::size_t>(testing::kWalkSize));
  // Instances are numbered from 1 and hold their own number: index 0 is the root plus ".1" with
  // value 1.
  for (int i = 0; i < testing::kWalkSize; ++i) {
    const VarBind& vb = (*walked)[static_cast<std::size_t>(i)];
    EXPECT_EQ(vb.name, std::string(testing::kWalkRootOID) + "." + std::to_string(i + 1));
    Result<TypedValue> parsed = ParseValue(vb);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(*parsed, TypedValue(int64_t{i + 1}));
  }
}

INSTANTIATE_TEST_SUITE_P(Agents, ParseValueAgentTest,
                         ::testing::Values(AgentKind::kSnmpsim, AgentKind::kSnmpd),
                         [](const ::testing::TestParamInfo<AgentKind>& param) {
                           // Becomes part of the test name, so it must be unique per kind and free
                           // of punctuation.
                           return param.param == AgentKind::kSnmpsim ? "snmpsim" : "snmpd";
                         });

}  // namespace
}  // namespace varnel::snmp
