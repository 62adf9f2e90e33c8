/*
 * Drives a real handler, Getter and property set against a scripted connection and a fake clock,
 * and checks what a poll leaves behind: values, availability, error count with its times, log
 * entries and metrics. The fixture's Build wires these parts together and Poll runs one pass in
 * the order the handler requires. Tests set the connection's tables between polls to choose what
 * fails. Prometheus counters live in a registry of the fixture, while the chain-monitoring rates
 * are looked up by name alone, so every test that reads them needs a device name of its own.
 */
#include "varnel/device/snmp_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include "varnel/chainmonitoring/spooler.h"
#include "varnel/log/log.h"
#include "varnel/metrics/poll_metrics.h"
#include "varnel/service/config.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

using varnel::testing::FakeClock;

namespace varnel::device {
namespace {

using namespace std::chrono_literals;
using Rules = service::DeviceProperty;

constexpr uint8_t kInteger = 0x02, kOctetString = 0x04, kNoSuchInstance = 0x81;
// The two texts have to differ, since the handler recognises a repeated failure by comparing the
// error texts.
constexpr Sentinel kTimeout{"snmp: request timeout"};
constexpr Sentinel kRefused{"snmp: send failed"};

snmp::VarBind Text(const std::string& oid, std::string_view text) {
  return {oid, kOctetString, snmp::Bytes(text.begin(), text.end())};
}

// A scripted device: GETs that contain a failing OID fail as a whole; the other OIDs are
// answered from `answers` (noSuchInstance when absent). Walks answer from `walks`.
class FakeConn final : public snmp::Conn {
 public:
  Result<> Connect() override {
    ++connect_calls;
    // With no scripted result left, a connect succeeds.
    if (connect_results.empty()) return {};
    Result<> r = connect_results.front();
    connect_results.pop_front();
    return r;
  }
  Result<snmp::Response> Get(const std::vector<std::string>& oids) override {
    // Counted before anything can fail, so requests that time out are included.
    ++get_calls;
    snmp::Response response;
    for (const std::string& oid : oids) {
      // Leaving here throws away the bindings collected so far, so one failing OID fails the
      // entire request.
      if (auto f = failing.find(oid); f != failing.end()) return Fail(Error(*f->second));
      auto a = answers.find(oid);
      response.variables.push_back(a != answers.end() ? a->second
                                                      : snmp::VarBind{oid, kNoSuchInstance, {}});
    }
    if (reversed) std::reverse(response.variables.begin(), response.variables.end());
    return response;
  }
  Result<> Walk(std::stop_token /*stop*/, const std::string& root,
                const std::function<Result<>(const snmp::VarBind&)>& fn) override {
    // Recorded before the failure check, so that a failed walk appears in the list as well.
    walked.push_back(root);
    if (auto f = failing.find(root); f != failing.end()) return Fail(Error(*f->second));
    // operator[] adds an empty entry for an unknown root, which makes that walk succeed without
    // rows.
    for (const snmp::VarBind& vb : walks[root]) {
      if (Result<> r = fn(vb); !r) return r;
    }
    return {};
  }

  std::deque<Result<>> connect_results;
  int connect_calls = 0;
  int get_calls = 0;
  // Holds plain pointers: a Sentinel local to a test may be used only while that test body runs.
  std::map<std::string, const Sentinel*> failing;
  std::map<std::string, snmp::VarBind> answers;
  std::map<std::string, std::vector<snmp::VarBind>> walks;
  std::vector<std::string> walked;  // roots in call order
  bool reversed = false;            // answers in the opposite order of the request
};

// The snmp_calls counter of `registry` for a device and result.
double SnmpCalls(prometheus::Registry& registry, const std::string& device,
                 const std::string& result) {
  for (const prometheus::MetricFamily& family : registry.Collect()) {
    if (family.name != "snmp_calls") continue;
    for (const prometheus::ClientMetric& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      // The whole label set is compared, so a counter with an additional label would not be found.
      if (labels == std::map<std::string, std::string>{{"device", device}, {"result", result}}) {
        return m.counter.value;
      }
    }
  }
  // A counter that was never created reads as 0, the same as one never incremented.
  return 0;
}

uint64_t RateValue(const std::string& device, const std::string& result) {
  chainmonitoring::RateMetric* rate =
      chainmonitoring::Rate("FromRS_SNMP_" + device, "device_snmp_properties_fetched_" + result);
  return rate == nullptr ? 0 : rate->GetValue();
}

// The OIDs ascend from kA to kD; the log test expects kA before kB in the batch.
constexpr char kA[] = ".1.3.6.1.4.1.1.1.0";
constexpr char kB[] = ".1.3.6.1.4.1.1.2.0";
constexpr char kC[] = ".1.3.6.1.4.1.1.3.0";
constexpr char kD[] = ".1.3.6.1.4.1.1.4.0";
// The root of a subtree: the tests append ".1", ".2" and so on for its rows.
constexpr char kWalked[] = ".1.3.6.1.4.1.1.9";

class HandlerTest : public ::testing::Test {
 protected:
  // The handler of device `name` with `rules`, one OID per batch unless told otherwise.
  void Build(const std::string& name, const std::map<std::string, Rules>& rules,
             int64_t max_oids = 1) {
    auto props = NewProperties(name, rules);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(props.has_value()) << props.error().Text();
    // Each of the next three objects refers to the ones before it. When a test calls Build again,
    // nothing may be polled until all three are replaced.
    properties_ = std::make_unique<Properties>(std::move(*props));
    handler_ = NewHandler(name, conn_, *properties_, kReconnect, clock_, poll_metrics_);
    // The OIDs come from the same Properties as the handler's list, which is what makes the
    // Getter's positions fit.
    getter_ = snmp::NewGetter(conn_, *handler_, properties_->PolledOIDs(), max_oids);
  }

  // One poll past Connect, as the polling service drives it; the clock first moves 1 s on.
  void Poll() {
    // The clock stands still for the rest of the poll, so every time the poll sets equals
    // clock_.Now() afterwards.
    clock_.Advance(1s);
    // Refresh has to precede the walks, because a successful walk already marks the device
    // available.
    handler_->Refresh();
    ASSERT_TRUE(handler_->FetchCounts(std::stop_token()).has_value());
    ASSERT_TRUE(getter_->FetchItems().has_value());
    handler_->IncrementMetric();
  }

  // A copy: state() builds the entries on request.
  status::ReceivedDeviceProperty Entry(const char* oid) {
    // Takes the first entry only and does not check for null: the OID must belong to a property
    // that was built.
    return properties_->Get(oid)->state().front();
  }

  double SnmpCalls(const std::string& device, const std::string& result) {
    // The qualifier is needed because this member hides the function of the same name. The
    // parameter `device` does not get in the way, as only namespaces, types and templates are
    // looked up before "::".
    return device::SnmpCalls(registry_, device, result);
  }

  static constexpr Duration kReconnect = 7s;
  // The handler's counters, apart from the process-wide registry.
  prometheus::Registry registry_;
  metrics::PollMetrics poll_metrics_{registry_};
  // Captures from debug level on, or the quietly logged repetitions would not be seen.
  testing::LogCapture logs_{log::Level::kDebug};
  FakeClock clock_;
  // Reads clock_, so it has to be declared after it.
  const Time start_ = clock_.Now();
  FakeConn conn_;
  // Members are destroyed in reverse order, so the Getter goes first, then the handler, then the
  // properties and the connection they refer to.
  std::unique_ptr<Properties> properties_;
  std::unique_ptr<SnmpHandler> handler_;
  std::unique_ptr<snmp::Getter> getter_;
};

// Follows the counter through seven polls with two batches of one OID each. The first poll raises
// it to 2; in the second, the first failure reaches 3 and the next changes nothing. A poll with
// one failure still does not reset it; only the fifth, free of errors, does.
TEST_F(HandlerTest, ErrorCounterAndStatusOverPolls) {
  Build("counter-dev", {{"a", Rules{.oid = kA, .default_value = "da"}},
                        {"b", Rules{.oid = kB, .default_value = "db"}}});
  conn_.answers = {{kA, Text(kA, "va")}, {kB, Text(kB, "vb")}};
  EXPECT_EQ(handler_->ErrorCount(), 0);
  EXPECT_EQ(StatusValue(handler_->ErrorCount()), "1");

  // Poll i runs at start + (i+1) s; a time of -1 means the zero time.
  const struct {
    const char* name;
    std::set<std::string> failing;
    int64_t count;
    const char* status;
    bool available;
    // An index into the polls, not a number of seconds. In the first row the count was set in poll
    // 0 while the status has never been set. In the last row the count moves in poll 6, but the
    // status stays "1" and keeps its time from poll 5.
    int count_set_at;
    int status_set_at;
  } steps[] = {
      {"both batches fail", {kA, kB}, 2, "1", false, 0, -1},
      {"third failure reaches 3", {kA, kB}, 3, "0", false, 1, 1},
      {"saturated: counter and times stay", {kA, kB}, 3, "0", false, 1, 1},
      {"one batch answers: still nok", {kA}, 3, "0", true, 1, 1},
      {"error-free poll resets", {}, 0, "1", true, 4, 4},
      {"every error-free poll moves both times", {}, 0, "1", true, 5, 5},
      {"one failure after a reset", {kB}, 1, "1", true, 6, 5},
  };
  // Poll 4, for example, ran at start + 5 s.
  auto at = [&](int poll) { return poll < 0 ? Time() : Time(start_.point() + (poll + 1) * 1s); };
  int poll = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Failures do not carry over from one row to the next; each row names all of its own.
    conn_.failing.clear();
    for (const std::string& oid : s.failing) conn_.failing[oid] = &kTimeout;
    Poll();
    EXPECT_EQ(handler_->ErrorCount(), s.count);
    EXPECT_EQ(StatusValue(handler_->ErrorCount()), s.status);
    EXPECT_EQ(handler_->IsAvailable(), s.available);
    EXPECT_EQ(handler_->GetErrorCountUpdatedAt(), at(s.count_set_at));
    EXPECT_EQ(handler_->GetStatusUpdatedAt(), at(s.status_set_at));
    // A failed batch's property reads its default, unavailable; an answered one its value.
    for (const auto& [oid, value, fallback] : {std::tuple{kA, "va", "da"}, {kB, "vb", "db"}}) {
      const bool failed = s.failing.contains(oid);
      EXPECT_EQ(Entry(oid).property_value, failed ? fallback : value) << oid;
      EXPECT_EQ(Entry(oid).property_is_available, !failed) << oid;
      // A value reset to its default is stamped with the time of the poll too, so the time alone
      // does not show a failure.
      EXPECT_EQ(Entry(oid).time_of_measurement, at(poll)) << oid;
    }
    ++poll;
  }
  // Results are counted per poll and not per batch: two rows are free of errors and five are not,
  // although the first row alone had two failures.
  EXPECT_EQ(SnmpCalls("counter-dev", "ok"), 2);
  EXPECT_EQ(SnmpCalls("counter-dev", "nok"), 5);
  EXPECT_EQ(RateValue("counter-dev", "ok"), 2U);
  EXPECT_EQ(RateValue("counter-dev", "nok"), 5U);
}

TEST_F(HandlerTest, FourFailingBatchesReachStatusZeroInOnePoll) {
  Build("four-dev", {{"a", Rules{.oid = kA}},
                     {"b", Rules{.oid = kB}},
                     {"c", Rules{.oid = kC}},
                     {"d", Rules{.oid = kD}}});
  // One OID per batch, so these are four separate failures within a single poll.
  for (const char* oid : {kA, kB, kC, kD}) conn_.failing[oid] = &kTimeout;
  Poll();
  EXPECT_EQ(conn_.get_calls, 4);  // every batch was tried
  // The fourth failure finds the counter at its limit of 3 and leaves it there.
  EXPECT_EQ(handler_->ErrorCount(), 3);
  EXPECT_EQ(StatusValue(handler_->ErrorCount()), "0");
  EXPECT_EQ(handler_->GetStatusUpdatedAt(), clock_.Now());
  EXPECT_FALSE(handler_->IsAvailable());
  EXPECT_EQ(SnmpCalls("four-dev", "nok"), 1);
}

TEST_F(HandlerTest, RepeatedBatchFailureIsLoggedQuietly) {
  // Two OIDs to a batch put both properties into one request, so a failing poll logs at most one
  // entry.
  Build("log-dev", {{"a", Rules{.oid = kA}}, {"b", Rules{.oid = kB}}}, /*max_oids=*/2);
  const std::string message = "failed to get many oids for updating state";
  const struct {
    const char* name;
    const Sentinel* err;  // nullptr: the batch answers
    std::vector<log::Level> want;
  } steps[] = {
      {"first failure", &kTimeout, {log::Level::kError}},
      {"same failure again", &kTimeout, {log::Level::kDebug}},
      {"another failure", &kRefused, {log::Level::kError}},
      {"success logs nothing", nullptr, {}},
      {"failure after a success", &kRefused, {log::Level::kError}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Only entries of the coming poll may count for this row.
    logs_.Clear();
    conn_.failing.clear();
    if (s.err != nullptr) conn_.failing = {{kA, s.err}, {kB, s.err}};
    Poll();
    std::vector<log::Level> levels;
    for (const log::Entry& e : logs_.EntriesWith(message)) {
      levels.push_back(e.level);
      EXPECT_EQ(testing::LogCapture::Field(e, "deviceName"), "log-dev");
      EXPECT_EQ(testing::LogCapture::Field(e, "oids"), fmt::format("[{} {}]", kA, kB));
      EXPECT_EQ(testing::LogCapture::Field(e, "error"), s.err->text);
    }
    // Comparing the whole list checks the number of entries together with their levels. The last
    // row fails with the same text as the third but is loud again, because the successful poll in
    // between has ended the repetition.
    EXPECT_EQ(levels, s.want);
  }
}

TEST_F(HandlerTest, CountPropertiesAreWalked) {
  Build("count-dev", {{"a", Rules{.oid = kA}},
                      {"n", Rules{.oid = kWalked, .count_regex = "^[12]$", .default_value = "-"}}});
  // Rows 1 and 2 match "^[12]$" and row 3 does not, so the count is 2.
  conn_.walks[kWalked] = {{std::string(kWalked) + ".1", kInteger, int64_t{1}},
                          {std::string(kWalked) + ".2", kInteger, int64_t{2}},
                          {std::string(kWalked) + ".3", kInteger, int64_t{3}}};
  conn_.failing[kA] = &kTimeout;
  Poll();
  // The walk alone makes the device available; the GET failure still counts.
  EXPECT_TRUE(handler_->IsAvailable());
  // The successful walk does not make up for the failed GET: one error is enough to keep the poll
  // from being error-free.
  EXPECT_EQ(handler_->ErrorCount(), 1);
  EXPECT_EQ(Entry(kWalked).property_value, "2");
  EXPECT_TRUE(Entry(kWalked).property_is_available);
  EXPECT_EQ(conn_.get_calls, 1);  // the count property is not part of any GET

  // Assigning replaces the whole map, so kA answers again, with noSuchInstance as no answer is
  // scripted. That is still an answer and makes the device available.
  conn_.failing = {{kWalked, &kRefused}};
  Poll();
  EXPECT_TRUE(handler_->IsAvailable());  // the GET answered
  // One from the previous poll and one from this walk; no error-free poll came between them to
  // reset the count.
  EXPECT_EQ(handler_->ErrorCount(), 2);
  EXPECT_EQ(Entry(kWalked).property_value, "-");
  EXPECT_FALSE(Entry(kWalked).property_is_available);
  EXPECT_EQ(Entry(kWalked).time_of_measurement, clock_.Now());
  const auto logged = logs_.EntriesWith("failed to walk oid for updating count property state");
  // The log was not cleared between the polls, so this also shows that the successful first walk
  // logged nothing.
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].level, log::Level::kError);
  EXPECT_EQ(testing::LogCapture::Field(logged[0], "error"), kRefused.text);
  EXPECT_THAT(testing::LogCapture::Field(logged[0], "property"), ::testing::HasSubstr(kWalked));
}

// A walk ended by shutdown is no failure of the device: nothing is counted, logged or reset,
// and the count properties after it are not walked.
TEST_F(HandlerTest, WalkEndedByShutdownEndsTheCountsUncounted) {
  // The root becomes ".1.3.6.1.4.1.1.99", which sorts after the one ending in 9 both as a number
  // and as text.
  const std::string later = std::string(kWalked) + "9";  // after kWalked in OID order
  Build("stop-dev", {{"n", Rules{.oid = kWalked, .count_regex = "^1$", .default_value = "-"}},
                     {"m", Rules{.oid = later, .count_regex = "^1$", .default_value = "-"}}});
  conn_.walks[kWalked] = {{std::string(kWalked) + ".1", kInteger, int64_t{1}}};
  // An ordinary poll first, so that there is a value and a time which the stopped walk must leave
  // untouched.
  Poll();
  ASSERT_EQ(Entry(kWalked).property_value, "1");
  const Time measured = Entry(kWalked).time_of_measurement;

  conn_.walked.clear();
  // The walk itself reports the stop; the token passed below never requests one. The handler goes
  // by the error alone.
  conn_.failing = {{kWalked, &snmp::kErrWalkStopped}};
  clock_.Advance(1s);
  // The steps are called by hand because Poll asserts that FetchCounts succeeds.
  handler_->Refresh();
  Result<> r = handler_->FetchCounts(std::stop_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(snmp::kErrWalkStopped));
  // Only the first root was walked: the pass ended there and did not go on to `later`.
  EXPECT_EQ(conn_.walked, std::vector<std::string>{kWalked});
  EXPECT_EQ(handler_->ErrorCount(), 0);
  EXPECT_EQ(Entry(kWalked).property_value, "1");
  // The clock has moved on by 1 s since, so a reset of the property would show here.
  EXPECT_EQ(Entry(kWalked).time_of_measurement, measured);
  EXPECT_TRUE(logs_.EntriesWith("failed to walk oid for updating count property state").empty());
}

// Each value reaches the property of its OID whether the agent answers in the order asked (the
// names matched by position), in another order, or in the order asked again after that.
TEST_F(HandlerTest, ValuesReachTheirPropertiesInAnyOrder) {
  Build("order-dev", {{"a", Rules{.oid = kA}}, {"b", Rules{.oid = kB}}, {"c", Rules{.oid = kC}}},
        /*max_oids=*/3);
  // The order changes between some polls and stays between others, so an order remembered from the
  // previous poll is tried both when it still holds and when it no longer does.
  for (const auto& [poll, reversed] :
       {std::pair{"1", false}, {"2", true}, {"3", false}, {"4", false}, {"5", true}, {"6", true}}) {
    SCOPED_TRACE(fmt::format("poll {}{}", poll, reversed ? ", reversed" : ""));
    conn_.reversed = reversed;
    // Each value names its OID and its poll, such as ".1.3.6.1.4.1.1.1.0@2", so a swapped value
    // and one left from an earlier poll both fail the comparison.
    conn_.answers.clear();
    for (const char* oid : {kA, kB, kC})
      conn_.answers[oid] = Text(oid, fmt::format("{}@{}", oid, poll));
    Poll();
    for (const char* oid : {kA, kB, kC}) {
      EXPECT_EQ(Entry(oid).property_value, fmt::format("{}@{}", oid, poll)) << oid;
    }
  }
}

// A property without an OID is neither fetched nor walked: each one keeps its default value,
// unavailable, under its own key, and the other properties of its batch still answer. The
// fake fails any request that names "" or "." as the engine does.
TEST_F(HandlerTest, PropertiesWithoutOIDAreLeftOutOfRequests) {
  const Sentinel invalid{"snmp: invalid oid"};
  Build("nooid-dev",
        {{"a", Rules{.oid = kA}},
         {"b", Rules{.oid = kB}},
         {"empty", Rules{.oid = "", .default_value = "d1"}},
         {"dot", Rules{.oid = ".", .default_value = "d2"}},
         {"tally", Rules{.oid = "", .count_regex = ".", .default_value = "d3"}}},
        /*max_oids=*/50);
  // Were either of these part of a GET, the whole request would fail and take the values of kA and
  // kB with it. A walk of "" would fail as well, which covers the count property "tally".
  for (const char* bad : {"", "."}) conn_.failing[bad] = &invalid;
  conn_.answers = {{kA, Text(kA, "va")}, {kB, Text(kB, "vb")}};
  Poll();
  // All OIDs fit into one batch of 50, so a single request has to do.
  EXPECT_EQ(conn_.get_calls, 1);
  EXPECT_TRUE(handler_->IsAvailable());
  EXPECT_EQ(handler_->ErrorCount(), 0);
  // Properties without an OID are included in the total.
  EXPECT_EQ(handler_->PropertyCount(), 5);
  for (const auto& [oid, value] : {std::pair{kA, "va"}, {kB, "vb"}}) {
    EXPECT_EQ(Entry(oid).property_value, value) << oid;
    EXPECT_TRUE(Entry(oid).property_is_available) << oid;
  }
  for (const auto& [name, fallback] : {std::pair{"dot", "d2"}, {"empty", "d1"}, {"tally", "d3"}}) {
    SCOPED_TRACE(name);
    // Several properties may lack an OID, so each is kept under a prefix plus its own name; the
    // OID could not tell them apart.
    const Property* p = properties_->Get(fmt::format("{}{}", kNoOIDKeyPrefix, name));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->state().size(), 1U);
    EXPECT_EQ(p->state().front().property_name, name);
    EXPECT_EQ(p->state().front().property_value, fallback);
    EXPECT_FALSE(p->state().front().property_is_available);
  }
  EXPECT_EQ(SnmpCalls("nooid-dev", "ok"), 1);
}

TEST_F(HandlerTest, AvailabilityOfErrorFreePolls) {
  // No properties: nothing can fail, nothing can answer.
  Build("empty-dev", {});
  Poll();
  // Nothing was asked, so nothing answered: a poll can be free of errors and still leave the
  // device unavailable.
  EXPECT_FALSE(handler_->IsAvailable());
  EXPECT_EQ(handler_->ErrorCount(), 0);
  // Both times move although the count was 0 already, as an error-free poll sets them anew each
  // time.
  EXPECT_EQ(handler_->GetErrorCountUpdatedAt(), clock_.Now());
  EXPECT_EQ(handler_->GetStatusUpdatedAt(), clock_.Now());
  EXPECT_EQ(handler_->PropertyCount(), 0);
  EXPECT_EQ(SnmpCalls("empty-dev", "ok"), 1);

  // A no-such-instance answer still shows the device is there.
  Build("nosuch-dev", {{"a", Rules{.oid = kA}}});
  Poll();
  // No answer is scripted for kA, so the fake replies noSuchInstance.
  EXPECT_TRUE(handler_->IsAvailable());
  EXPECT_EQ(handler_->ErrorCount(), 0);
  EXPECT_EQ(SnmpCalls("nosuch-dev", "ok"), 1);
}

TEST_F(HandlerTest, FailedConnectPausesAndSuccessIsFinal) {
  Build("conn-dev", {{"a", Rules{.oid = kA}}});
  // The first connect fails and the second succeeds; a third result is not needed, since a
  // connected handler asks no more.
  conn_.connect_results = {Fail(kRefused), Result<>()};

  std::optional<Result<>> first;
  // Connect blocks in its pause until the fake clock moves, so it needs a thread of its own while
  // this one moves the clock.
  std::thread t([&] { first = handler_->Connect(); });
  // Without this wait the clock could advance before the pause has begun, and the pause would then
  // end later than the steps below assume.
  clock_.AwaitSleepers(1);
  clock_.Advance(kReconnect - 1ns);
  EXPECT_EQ(clock_.sleepers(), 1);  // the pause is the whole reconnect time-out
  clock_.Advance(1ns);
  // `first` is written by the other thread and may be read only after the join.
  t.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().Text(), "device 'conn-dev' unable to connect: snmp: send failed");
  // The added text leaves the kind of the error intact, so callers can still test for it.
  EXPECT_TRUE(first->error().Is(kRefused));
  EXPECT_FALSE(handler_->IsConnected());

  EXPECT_TRUE(handler_->Connect().has_value());
  EXPECT_TRUE(handler_->IsConnected());
  EXPECT_TRUE(handler_->Connect().has_value());
  EXPECT_TRUE(handler_->Connect().has_value());
  // One failed and one successful attempt; the last two calls returned without touching the
  // connection.
  EXPECT_EQ(conn_.connect_calls, 2);
}

TEST(SnmpCallsMetric, RegisteredOnceWithItsHelp) {
  // A fresh registry, so that the count of families is not affected by other tests.
  prometheus::Registry registry;
  metrics::PollMetrics poll_metrics(registry);
  recordRate("metric-dev", "device_snmp_properties_fetched", "ok", poll_metrics);
  int families = 0;
  for (const prometheus::MetricFamily& family : registry.Collect()) {
    if (family.name != "snmp_calls") continue;
    // Counts the families of this name, as a second registration would appear as another family.
    ++families;
    EXPECT_EQ(family.help, "Number of snmp calls to devices.");
    EXPECT_EQ(family.type, prometheus::MetricType::Counter);
  }
  EXPECT_EQ(families, 1);
  EXPECT_EQ(SnmpCalls(registry, "metric-dev", "ok"), 1);
}

}  // namespace
}  // namespace varnel::device
