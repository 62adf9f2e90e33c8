/*
 * Checks how one poll's raw SNMP answers become a report with a reason for each unavailable entry.
 * Rig puts a table-driven fake connection under a RecordingConn and builds the device's handler,
 * getter and service on top, so Poll runs the service once and reports from what the recorder
 * kept. A test fills the fake's tables or errors after building the Rig and before calling Poll.
 * The remaining tests skip the Rig: one calls RecordingConn directly over the fake, the other
 * formats a report built by hand.
 */
#include "varnel/depot/once.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/depot/recording_conn.h"
#include "varnel/device/service.h"
#include "varnel/device/snmp_handler.h"
#include "varnel/snmp/engine.h"
#include "varnel/snmp/getter.h"
#include "varnel/snmp/value.h"

namespace varnel::depot {
namespace {

using Rules = service::DeviceProperty;

// The name is stored as given, so callers write the leading dot themselves to match the table
// keys.
snmp::VarBind Str(std::string oid, std::string_view text) {
  return {std::move(oid), snmp::kTagOctetString, snmp::Bytes(text.begin(), text.end())};
}

// A device that answers from tables, or fails as told.
class FakeConn final : public snmp::Conn {
 public:
  std::map<std::string, snmp::VarBind> values;                 // by OID
  std::map<std::string, std::vector<snmp::VarBind>> subtrees;  // by walk root
  // A set error makes its call fail before the tables are consulted; an unset one lets the call
  // succeed.
  std::optional<Error> connect_error, get_error, walk_error;
  uint8_t error_status = 0;

  Result<> Connect() override {
    if (connect_error) return Fail(*connect_error);
    return {};
  }
  Result<snmp::Response> Get(const std::vector<std::string>& oids) override {
    if (get_error) return Fail(*get_error);
    snmp::Response r;
    r.error_status = error_status;
    // An OID without a table row is left out of the response, with no noSuchObject binding in its
    // place. This is how h_unanswered comes to kNoAnswer.
    for (const std::string& oid : oids) {
      if (const auto it = values.find(oid); it != values.end()) r.variables.push_back(it->second);
    }
    return r;
  }
  Result<> Walk(std::stop_token, const std::string& root,
                const std::function<Result<>(const snmp::VarBind&)>& fn) override {
    if (walk_error) return Fail(*walk_error);
    // A root without a subtree gives a successful walk with no bindings. An error from fn ends the
    // walk at once and becomes its result.
    for (const snmp::VarBind& vb : subtrees[root]) {
      if (Result<> r = fn(vb); !r) return r;
    }
    return {};
  }
};

// One device's chain as BuildDevice makes it, over a recorded fake connection.
struct Rig {
  std::unique_ptr<device::DeviceBundle> bundle = std::make_unique<device::DeviceBundle>();
  // Neither pointer owns anything: the bundle owns the recorder and the recorder owns the fake, so
  // both stay valid only as long as the bundle keeps its connection.
  FakeConn* fake = nullptr;
  RecordingConn* recorder = nullptr;

  // The parts are built from the connection upwards, because the handler takes the connection and
  // properties, the getter also takes the handler, and the service takes all but the connection.
  explicit Rig(const std::map<std::string, Rules>& rules) {
    bundle->name = "dev";
    auto props = device::NewProperties("dev", rules);
    EXPECT_TRUE(props) << props.error().Text();
    bundle->properties = std::make_unique<device::Properties>(std::move(*props));
    auto fake_conn = std::make_unique<FakeConn>();
    // Both raw pointers are taken before the std::move that follows them, which leaves the
    // unique_ptr null.
    fake = fake_conn.get();
    auto recording = std::make_unique<RecordingConn>(std::move(fake_conn));
    recorder = recording.get();
    bundle->conn = std::move(recording);
    bundle->handler =
        device::NewHandler("dev", *bundle->conn, *bundle->properties, Duration(0), SystemClock());
    bundle->getter = snmp::NewGetter(*bundle->conn, *bundle->handler,
                                     bundle->properties->PolledOIDs(), snmp::kMaxOIDsPerRequest);
    bundle->service = device::NewService("dev", *bundle->handler, *bundle->getter,
                                         *bundle->properties, Duration(0));
  }
  // The result of Run is dropped because a failed poll is a normal outcome here; tests judge it by
  // the report. The default stop token never asks for a stop.
  DeviceReport Poll() {
    (void)bundle->service->Run(std::stop_token());
    return ReportDevice(*bundle, recorder->recording());
  }
};

struct Want {
  std::string name;
  bool available;
  Why why;
  std::string raw_type;
};

// The size is asserted first so that the loop can index both lists, and a mismatch prints the
// whole report. That assertion ends only this helper, not the calling test. Reasons are compared
// as text to make a failure readable.
void ExpectEntries(const DeviceReport& report, const std::vector<Want>& want) {
  ASSERT_EQ(report.entries.size(), want.size()) << FormatReport({report});
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const EntryReport& e = report.entries[i];
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.available, want[i].available);
    EXPECT_EQ(ToString(e.why), ToString(want[i].why)) << e.detail;
    EXPECT_EQ(e.raw_type, want[i].raw_type);
  }
}

// Nearly every rule leads to a different reason once paired with the answers in the first test. A
// rule with count_regex is walked instead of fetched, so its OID is a subtree root.
const std::map<std::string, Rules> kRules = {
    {"a_ok", Rules{.oid = "1.3.1.1", .default_value = "n/a"}},
    {"b_missing_object", Rules{.oid = "1.3.1.2", .default_value = "n/a"}},
    {"c_default", Rules{.oid = "1.3.1.3", .default_value = "n/a"}},
    {"d_fail", Rules{.oid = "1.3.1.4", .fail_values = {"error"}}},
    {"e_transform", Rules{.oid = "1.3.1.5", .transform_regex = "[0-9]+", .default_value = "n/a"}},
    {"f_split", Rules{.oid = "1.3.1.6",
                      .split_regex = "(?P<cpu>[0-9]+)/(?P<board>[0-9]+)",
                      .split_properties = {"cpu", "board"}}},
    {"g_count", Rules{.oid = "1.3.2", .count_regex = "^1$"}},
    {"h_unanswered", Rules{.oid = "1.3.1.8"}},
    {"i_no_oid", Rules{.oid = "", .default_value = "n/a"}},
};

TEST(ReportDevice, NamesTheRawAnswerAndWhyEachEntryIsUnavailable) {
  Rig rig(kRules);
  // There is deliberately no row for .1.3.1.8. The answer n/a equals c_default's own default
  // value, "no digits" has nothing for [0-9]+ to match, and "hot" lacks the two numbers around a
  // slash that the split needs.
  rig.fake->values = {
      {".1.3.1.1", Str(".1.3.1.1", "up")},
      {".1.3.1.2", {".1.3.1.2", snmp::kTagNoSuchObject, std::monostate()}},
      {".1.3.1.3", Str(".1.3.1.3", "n/a")},
      {".1.3.1.4", Str(".1.3.1.4", "error")},
      {".1.3.1.5", Str(".1.3.1.5", "no digits")},
      {".1.3.1.6", Str(".1.3.1.6", "hot")},
  };
  // Of the values 1 and 2 only the first matches ^1$, so the count is 1 while the raw side shows 2
  // bindings.
  rig.fake->subtrees[".1.3.2"] = {{".1.3.2.1", snmp::kTagInteger, int64_t{1}},
                                  {".1.3.2.2", snmp::kTagInteger, int64_t{2}}};
  const DeviceReport report = rig.Poll();
  EXPECT_TRUE(report.available);
  EXPECT_EQ(report.error_counter, "0");
  EXPECT_EQ(report.status, "1");
  // The expected order is not that of the rule names: the entry without an OID comes first, then
  // the fetched ones, then the walked count. The split parts come as board before cpu, although
  // the rule lists cpu first.
  ExpectEntries(report, {
                            {"i_no_oid", false, Why::kNoOID, ""},
                            {"a_ok", true, Why::kAvailable, "OctetString"},
                            {"b_missing_object", false, Why::kNoSuchObject, "NoSuchObject"},
                            {"c_default", false, Why::kDefaultValue, "OctetString"},
                            {"d_fail", false, Why::kFailValue, "OctetString"},
                            {"e_transform", false, Why::kTransformMiss, "OctetString"},
                            {"f_splitboard", false, Why::kSplitMiss, "OctetString"},
                            {"f_splitcpu", false, Why::kSplitMiss, "OctetString"},
                            {"h_unanswered", false, Why::kNoAnswer, ""},
                            {"g_count", true, Why::kAvailable, "walk"},
                        });
  // Index 1 is a_ok, after i_no_oid. The raw text of a printable string carries its own quotes.
  EXPECT_EQ(report.entries[1].raw_value, "\"up\"");
  EXPECT_EQ(report.entries.back().value, "1");
  EXPECT_EQ(report.entries.back().raw_value, "2 bindings");

  // The reported values are those the service stored for the sender, in its order.
  const status::ReceivedDevice stored = rig.bundle->service->GetReceivedDevice();
  // The two extra properties follow the entries, so the same index fits both lists in the loop
  // below.
  ASSERT_EQ(stored.device_property.size(), report.entries.size() + 2);  // + counter, status
  for (std::size_t i = 0; i < report.entries.size(); ++i) {
    EXPECT_EQ(stored.device_property[i].property_name, report.entries[i].name);
    EXPECT_EQ(stored.device_property[i].property_value, report.entries[i].value);
    EXPECT_EQ(stored.device_property[i].property_is_available, report.entries[i].available);
  }
  // The exit status follows the device, not its entries: eight of the ten entries are unavailable
  // and it is still 0.
  EXPECT_EQ(ExitStatus({report}), 0);
}

TEST(ReportDevice, FailedRequestsAndConnections) {
  // Built from the engine's own time-out text. The second case fails the same calls with other
  // texts and must give kRequestError and kWalkError instead.
  const Error timeout = Errorf("{}", snmp::kErrRequestTimeout);
  const struct {
    std::string name;
    std::optional<Error> connect, get, walk;
    Why get_why, walk_why;
  } cases[] = {
      {"time-outs", std::nullopt, timeout, timeout, Why::kTimeout, Why::kTimeout},
      {"other failures", std::nullopt, Error("send failed"), Error("walk: oid not increasing"),
       Why::kRequestError, Why::kWalkError},
      {"connect error", Error("cannot resolve"), std::nullopt, std::nullopt, Why::kConnectError,
       Why::kConnectError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Property a is fetched and b is walked, so one poll covers both request paths; get_why
    // belongs to a and walk_why to b.
    Rig rig({{"a", Rules{.oid = "1.3.1.1"}}, {"b", Rules{.oid = "1.3.2", .count_regex = "x"}}});
    rig.fake->connect_error = c.connect;
    rig.fake->get_error = c.get;
    rig.fake->walk_error = c.walk;
    const DeviceReport report = rig.Poll();
    EXPECT_FALSE(report.available);
    // A failed walk still has the raw type "walk", as the recorder makes an entry for the root
    // before the walk starts. After a connect error the type is empty.
    ExpectEntries(report,
                  {{"a", false, c.get_why, ""}, {"b", false, c.walk_why, c.connect ? "" : "walk"}});
    EXPECT_FALSE(report.entries[0].detail.empty());
    EXPECT_EQ(ExitStatus({report}), kUnavailableExitStatus);
  }
}

// The fake returns the same binding in both rounds and only the status differs. With 2 the value
// "up" counts; with 5 it is disregarded and the entry has no raw type, even though a binding came
// back.
TEST(ReportDevice, AgentErrorStatusOtherThanNoSuchName) {
  for (const uint8_t status : {uint8_t{2}, uint8_t{5}}) {
    SCOPED_TRACE(static_cast<int>(status));
    Rig rig({{"a", Rules{.oid = "1.3.1.1"}}});
    rig.fake->values = {{".1.3.1.1", Str(".1.3.1.1", "up")}};
    rig.fake->error_status = status;
    const DeviceReport report = rig.Poll();
    if (status == 2) {  // noSuchName: its bindings count like a clean answer's
      ExpectEntries(report, {{"a", true, Why::kAvailable, "OctetString"}});
    } else {
      ExpectEntries(report, {{"a", false, Why::kRequestError, ""}});
      EXPECT_EQ(report.entries[0].detail, "agent error status 5");
    }
  }
}

TEST(RecordingConn, KeepsOnlyWhatWasAskedForAndTheLastAnswer) {
  auto fake = std::make_unique<FakeConn>();
  // Moving the unique_ptr into the recorder does not move the object, so f can still change the
  // fake's behaviour between calls.
  FakeConn& f = *fake;
  RecordingConn conn(std::move(fake));
  f.values = {{".1.1", Str(".1.1", "one")}, {".1.2", Str(".1.2", "two")}};
  ASSERT_TRUE(conn.Get({".1.1", ".1.3"}));
  // A reference to the live recording, so the later checks see what each further call changed.
  const Recording& r = conn.recording();
  ASSERT_TRUE(r.gets.at(".1.1").binding);
  EXPECT_FALSE(r.gets.at(".1.3").binding);  // asked for, left out of the answer
  EXPECT_FALSE(r.gets.contains(".1.2"));
  f.get_error = Error("gone");
  EXPECT_FALSE(conn.Get({".1.1"}));
  EXPECT_FALSE(r.gets.at(".1.1").binding);  // a later failure replaces the earlier answer
  EXPECT_EQ(r.gets.at(".1.1").error, Error("gone"));

  f.subtrees[".1.5"] = {Str(".1.5.1", "a"), Str(".1.5.2", "b")};
  // Counts what reaches the caller's callback; together with the recorded bindings it shows that
  // the recorder both keeps and forwards each one.
  int seen = 0;
  ASSERT_TRUE(conn.Walk({}, ".1.5", [&](const snmp::VarBind&) -> Result<> {
    ++seen;
    return {};
  }));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(r.walks.at(".1.5").bindings.size(), 2U);
  f.connect_error = Error("no route");
  EXPECT_FALSE(conn.Connect());
  EXPECT_EQ(r.connect_error, Error("no route"));
}

// The report is filled in by hand and need not be consistent: the device is unavailable while
// sysName is available, and each field is printed as given.
TEST(FormatReport, OneLinePerDeviceAndEntry) {
  DeviceReport d{"router", false, "1", "1", {}};
  d.entries.push_back({"sysName", "r1", true, "OctetString", "\"r1\"", Why::kAvailable, ""});
  d.entries.push_back({"door", "unknown", false, "", "", Why::kTimeout, "snmp: request timeout"});
  // Values are outside input: control bytes, quotes and backslashes come out escaped.
  d.entries.push_back({"label", "a\"b\\c\x01\n", true, "OctetString", "0x61", Why::kAvailable, ""});
  // The reason and its detail appear only for an unavailable entry, and an empty raw type prints
  // as "none". The newline in the label becomes \x0a, which keeps the entry on one line.
  EXPECT_EQ(FormatReport({d}),
            "router: unavailable, error counter 1, status 1\n"
            "  sysName = \"r1\" available; raw: OctetString \"r1\"\n"
            "  door = \"unknown\" unavailable: time-out (snmp: request timeout); raw: none\n"
            "  label = \"a\\\"b\\\\c\\x01\\x0a\" available; raw: OctetString 0x61\n");
}

}  // namespace
}  // namespace varnel::depot
