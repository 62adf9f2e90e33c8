#include "varnel/device/service.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/async/periodic_task.h"
#include "varnel/base/wait_group.h"
#include "varnel/device/properties.h"
#include "varnel/device/snmp_handler.h"
#include "varnel/log/log.h"
#include "varnel/sender/message.h"
#include "varnel/sender/sender.h"
#include "varnel/service/config.h"
#include "varnel/snmp/getter.h"
#include "varnel/status/snapshot.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

namespace varnel::device {
namespace {

using namespace std::chrono_literals;
using status::ReceivedDeviceProperty;
using testing::FakeClock;

constexpr Sentinel kRefused{"snmp: send failed"};
const Time kT0 = Time::FromUnixNanos(1'750'000'000'000'000'000);

// The handler side of a device, scripted by the test. Values come from the FakeGetter.
class FakeHandler final : public Handler {
 public:
  explicit FakeHandler(Properties& properties) : properties_(properties) {}

  Result<> Connect() override {
    calls.push_back("Connect");
    if (connect_results.empty()) return {};
    Result<> r = connect_results.front();
    connect_results.pop_front();
    return r;
  }
  // A walk ends early only when the poll's stop token is triggered.
  Result<> FetchCounts(std::stop_token stop) override {
    calls.push_back("FetchCounts");
    if (stop.stop_requested()) return Fail(snmp::kErrWalkStopped);
    return {};
  }
  Time GetErrorCountUpdatedAt() const override { return count_time; }
  int64_t ErrorCount() const override { return count; }
  Time GetStatusUpdatedAt() const override { return status_time; }
  void IncrementMetric() override {
    calls.push_back("IncrementMetric");
    count = count_after_poll;
  }
  bool IsAvailable() const override { return available.load(); }
  bool IsConnected() const override { return true; }
  int64_t PropertyCount() const override { return static_cast<int64_t>(properties_.size()); }
  void Refresh() override {
    calls.push_back("Refresh");
    available = false;
  }

  std::deque<Result<>> connect_results;
  std::vector<std::string> calls;
  std::atomic<bool> available{false};
  int64_t count = -1;  // never reported: every poll sets it first
  int64_t count_after_poll = 2;
  Time count_time, status_time;

 private:
  Properties& properties_;
};

// Runs `fetch` as the poll's batched GET; the handler's calls log records it.
class FakeGetter final : public snmp::Getter {
 public:
  explicit FakeGetter(FakeHandler& handler) : handler_(handler) {}
  Result<> FetchItems() override {
    handler_.calls.push_back("FetchItems");
    if (fetch) fetch();
    return Fail(kRefused);  // ignored by the service
  }
  std::function<void()> fetch;

 private:
  FakeHandler& handler_;
};

snmp::VarBind Text(std::string_view oid, std::string_view text) {
  return {std::string(oid), 0x04, snmp::Bytes(text.begin(), text.end())};
}

constexpr char kTen[] = ".1.3.6.1.4.1.5.10";
constexpr char kTwo[] = ".1.3.6.1.4.1.5.2";
constexpr char kSplit[] = ".1.3.6.1.4.1.5.3";

Properties Build(const std::map<std::string, service::DeviceProperty>& rules) {
  auto props = NewProperties("dev", rules);
  EXPECT_TRUE(props.has_value()) << props.error().Text();
  return props ? std::move(*props) : Properties();
}

// Two plain properties and one split into two entries, with OIDs whose byte order differs
// from their numeric order.
Properties TwoPlainAndASplit() {
  return Build({{"ten", {.oid = kTen}},
                {"two", {.oid = kTwo}},
                {"link",
                 {.oid = kSplit,
                  .split_regex = "(?P<Speed>[a-z0-9]+)-(?P<Duplex>[a-z0-9]+)",
                  .split_properties = {"Speed", "Duplex"}}}});
}

// Every value of every property of `props` set from `value` (split ones as "<value>-<value>").
void SetAll(Properties& props, const std::string& value, Time t) {
  for (Property& p : props) {
    const std::string text = p.GetType() == kTypeSplit ? value + "-" + value : value;
    const snmp::VarBind vb = Text(p.oid(), text);
    p.UpdateState(std::span<const snmp::VarBind>(&vb, 1), t);
  }
}

TEST(DeviceService, StoresPropertiesInOidOrderWithSyntheticEntriesLast) {
  Properties props = TwoPlainAndASplit();
  FakeHandler handler(props);
  FakeGetter getter(handler);
  const Time t1 = Time::FromUnixNanos(1'000), t2 = Time::FromUnixNanos(2'000),
             t3 = Time::FromUnixNanos(3'000);
  getter.fetch = [&] {
    SetAll(props, "v", t1);
    handler.available = true;
  };
  handler.count_time = t2;
  handler.status_time = t3;
  FakeClock clock;
  clock.ReturnFromSleeps();
  auto service = NewService("router1", handler, getter, props, 1min, clock);

  status::ReceivedDevice before = service->GetReceivedDevice();
  EXPECT_EQ(before.device_identification, "router1");
  EXPECT_TRUE(before.device_property.empty());
  EXPECT_FALSE(before.device_is_available);
  EXPECT_TRUE(service->GetPolledState().polled_at.IsZero());

  ASSERT_TRUE(service->Run(std::stop_token()).has_value());
  status::ReceivedDevice got = service->GetReceivedDevice();
  // The polled state is the stored state plus the time the poll finished.
  const Service::PolledState polled = service->GetPolledState();
  EXPECT_EQ(polled.polled_at, kT0);
  EXPECT_EQ(polled.device.device_property, got.device_property);
  EXPECT_EQ(polled.device.device_identification, "router1");
  EXPECT_TRUE(polled.device.device_is_available);
  EXPECT_EQ(polled.error_count, 2);
  EXPECT_EQ(got.device_identification, "router1");
  EXPECT_TRUE(got.device_is_available);
  // The synthetic entries carry the counter and status as IncrementMetric left them.
  EXPECT_EQ(got.device_property, (std::vector<ReceivedDeviceProperty>{
                                     // byte-wise: 10 before 2
                                     {"ten", "v", true, t1},
                                     {"two", "v", true, t1},
                                     {"linkDuplex", "v", true, t1},
                                     {"linkSpeed", "v", true, t1},
                                     {"SNMPErrorCounter", "2", true, t2},
                                     {"SNMPStatus", "1", true, t3},
                                 }));
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"Connect", "Refresh", "FetchCounts",
                                                     "FetchItems", "IncrementMetric"}));
  EXPECT_TRUE(clock.Pauses().empty());
}

TEST(DeviceService, DeviceWithoutPropertiesStoresTheSyntheticEntriesOnly) {
  Properties props;
  FakeHandler handler(props);
  FakeGetter getter(handler);
  FakeClock clock;
  clock.ReturnFromSleeps();
  auto service = NewService("dead", handler, getter, props, 1min, clock);
  ASSERT_TRUE(service->Run(std::stop_token()).has_value());
  status::ReceivedDevice got = service->GetReceivedDevice();
  // Marked available and passed on with the zero time, whatever the device's state.
  EXPECT_FALSE(got.device_is_available);
  EXPECT_EQ(got.device_property, (std::vector<ReceivedDeviceProperty>{
                                     {"SNMPErrorCounter", "2", true, Time()},
                                     {"SNMPStatus", "1", true, Time()},
                                 }));
}

TEST(DeviceService, OfflineBackoff) {
  Properties props = Build({{"a", {.oid = kTwo, .default_value = "none"}}});
  FakeHandler handler(props);
  FakeGetter getter(handler);
  FakeClock clock;
  clock.ReturnFromSleeps();
  constexpr Duration kBackoff = 3min;
  auto service = NewService("r1", handler, getter, props, kBackoff, clock);

  enum Outcome { kAvailable, kUnavailable, kConnectFails };
  int poll = 0;
  // During a pause the sender already sees the poll's state.
  clock.ReturnFromSleeps([&] {
    status::ReceivedDevice d = service->GetReceivedDevice();
    ASSERT_FALSE(d.device_property.empty());
    EXPECT_EQ(d.device_property.front().property_value, "p" + std::to_string(poll));
  });
  const struct {
    const char* name;
    Outcome outcome;
    int times;
    bool pause;
  } steps[] = {
      {"unavailable polls 1-5", kUnavailable, 5, false},
      {"a connect failure inside the streak", kConnectFails, 1, false},
      {"unavailable polls 6-9", kUnavailable, 4, false},
      {"the 10th unavailable poll", kUnavailable, 1, true},
      {"every further unavailable poll", kUnavailable, 5, true},
      {"a connect failure during back-off", kConnectFails, 1, false},
      {"still in back-off", kUnavailable, 1, true},
      {"available again", kAvailable, 1, false},
      {"a new streak, 9 polls", kUnavailable, 9, false},
      {"its 10th poll", kUnavailable, 1, true},
      {"available", kAvailable, 1, false},
  };
  Time since;
  for (const auto& s : steps) {
    for (int i = 0; i < s.times; ++i) {
      SCOPED_TRACE(fmt::format("{} (#{})", s.name, i + 1));
      ++poll;
      clock.ClearPauses();
      getter.fetch = [&, available = s.outcome == kAvailable] {
        SetAll(props, "p" + std::to_string(poll), kT0);
        handler.available = available;
      };
      const status::ReceivedDevice before = service->GetReceivedDevice();
      if (s.outcome == kConnectFails) handler.connect_results.push_back(Fail(kRefused));
      Result<> r = service->Run(std::stop_token());
      if (s.outcome == kConnectFails) {
        // The error comes back unchanged and nothing is fetched or stored.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), kRefused.text);
        EXPECT_TRUE(r.error().Is(kRefused));
        EXPECT_EQ(handler.calls.back(), "Connect");
        EXPECT_EQ(service->GetReceivedDevice().device_property, before.device_property);
      } else {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(service->GetReceivedDevice().device_is_available, s.outcome == kAvailable);
      }
      EXPECT_EQ(clock.Pauses(),
                s.pause ? std::vector<Duration>{kBackoff} : std::vector<Duration>{});
      // The health beside the state: why, since when, and the end of a back-off pause.
      const Service::Health health = service->GetPolledState().health;
      if (s.outcome == kAvailable) {
        EXPECT_EQ(health.failure_reason, "");
        EXPECT_TRUE(health.unavailable_since.IsZero());
        since = Time();
      } else {
        EXPECT_EQ(health.failure_reason, s.outcome == kConnectFails
                                             ? "connect error: " + std::string(kRefused.text)
                                             : "no answer");
        EXPECT_FALSE(health.unavailable_since.IsZero());
        if (since.IsZero()) since = health.unavailable_since;
        EXPECT_EQ(health.unavailable_since, since);  // kept through the streak
      }
      EXPECT_EQ(health.backoff_until.IsZero(), !s.pause);
    }
  }
}

// One information line when a device becomes unavailable (also at its first poll) and one when
// it is available again; polls that change nothing, and failed connects, log nothing.
TEST(DeviceService, AvailabilityChangesAreLoggedOnceEach) {
  testing::LogCapture logs(log::Level::kInfo);
  enum Outcome { kAvailable, kUnavailable, kConnectFails };
  const struct {
    const char* name;
    std::vector<Outcome> polls;
    std::vector<std::string> want;  // the messages about availability, in order
  } cases[] = {
      {"available from the start", {kAvailable, kAvailable}, {}},
      {"unavailable from the start", {kUnavailable, kUnavailable}, {"device unavailable"}},
      {"down and up again",
       {kAvailable, kUnavailable, kUnavailable, kConnectFails, kUnavailable, kAvailable,
        kAvailable},
       {"device unavailable", "device available again"}},
      {"down twice",
       {kUnavailable, kAvailable, kUnavailable, kAvailable},
       {"device unavailable", "device available again", "device unavailable",
        "device available again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    Properties props = Build({{"a", {.oid = kTwo, .default_value = "none"}}});
    FakeHandler handler(props);
    FakeGetter getter(handler);
    FakeClock clock;
    clock.ReturnFromSleeps();
    auto service = NewService("r1", handler, getter, props, 1min, clock);
    for (const Outcome outcome : c.polls) {
      getter.fetch = [&handler, available = outcome == kAvailable] {
        handler.available = available;
      };
      if (outcome == kConnectFails) handler.connect_results.push_back(Fail(kRefused));
      (void)service->Run(std::stop_token());
    }
    std::vector<std::string> got;
    for (const log::Entry& e : logs.Entries()) {
      if (!e.message.starts_with("device ")) continue;
      got.push_back(e.message);
      EXPECT_EQ(e.level, log::Level::kInfo);
      ASSERT_FALSE(e.fields.empty());
      EXPECT_EQ(e.fields[0].key, "deviceName");
      EXPECT_EQ(std::get<std::string>(e.fields[0].value), "r1");
      if (e.message == "device available again") {
        ASSERT_EQ(e.fields.size(), 3U);
        EXPECT_EQ(e.fields[1].key, "unavailableSince");
        EXPECT_EQ(e.fields[2].key, "unavailableFor");
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// Shutdown during a count walk drops the poll: no GETs, nothing counted, nothing stored, no
// back-off pause; the state of the poll before stays as it was.
TEST(DeviceService, PollEndedByShutdownDuringAWalkIsDropped) {
  Properties props = Build({{"a", {.oid = kTwo, .default_value = "none"}}});
  FakeHandler handler(props);
  FakeGetter getter(handler);
  FakeClock clock;
  clock.ReturnFromSleeps();
  auto service = NewService("r1", handler, getter, props, 1min, clock);
  getter.fetch = [&] { SetAll(props, "first", kT0); };
  // Unavailable polls up to the back-off threshold: the next poll would pause.
  for (int64_t i = 0; i < kOfflineBackoffThreshold; ++i) {
    ASSERT_TRUE(service->Run(std::stop_token()).has_value());
  }
  ASSERT_EQ(clock.Pauses().size(), 1U);
  const status::ReceivedDevice before = service->GetReceivedDevice();
  ASSERT_FALSE(before.device_property.empty());

  handler.calls.clear();
  clock.ClearPauses();
  handler.count_after_poll = 3;
  std::stop_source shutdown;
  shutdown.request_stop();
  EXPECT_TRUE(service->Run(shutdown.get_token()).has_value());
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"Connect", "Refresh", "FetchCounts"}));
  EXPECT_EQ(service->GetReceivedDevice().device_property, before.device_property);
  EXPECT_TRUE(clock.Pauses().empty());
}

// The sender reads while the device polls: every copy is one whole poll's list, and a read
// never waits for the SNMP work of a poll.
TEST(DeviceServiceThreads, ReadersSeeWholePollsAndNeverWaitForOne) {
  Properties props = TwoPlainAndASplit();
  FakeHandler handler(props);
  FakeGetter getter(handler);
  FakeClock clock;
  clock.ReturnFromSleeps();
  auto service = NewService("r1", handler, getter, props, 1min, clock);
  constexpr int kPolls = 2000;
  constexpr std::size_t kEntries = 4 + 2;

  std::atomic<int> poll{0};
  getter.fetch = [&] {
    const int n = poll.fetch_add(1) + 1;
    SetAll(props, "p" + std::to_string(n), kT0);
    handler.available = n % 2 == 0;
  };
  std::atomic<bool> done{false};
  auto reader = [&] {
    int last = 0;
    int reads = 0;
    while (!done.load() && reads < 10 * kPolls) {
      ++reads;
      status::ReceivedDevice d = service->GetReceivedDevice();
      if (d.device_property.empty()) continue;
      ASSERT_EQ(d.device_property.size(), kEntries);
      const std::string& first = d.device_property.front().property_value;
      for (std::size_t i = 0; i + 2 < kEntries; ++i) {
        ASSERT_EQ(d.device_property[i].property_value, first);
      }
      const int n = std::stoi(first.substr(1));
      ASSERT_GE(n, last);                            // never an older state after a newer one
      ASSERT_EQ(d.device_is_available, n % 2 == 0);  // flag and list swapped together
      last = n;
    }
  };
  {
    std::jthread r1(reader), r2(reader);
    std::jthread poller([&] {
      for (int i = 0; i < kPolls; ++i) ASSERT_TRUE(service->Run(std::stop_token()).has_value());
      done = true;
    });
  }
  EXPECT_EQ(service->GetReceivedDevice().device_property.front().property_value,
            "p" + std::to_string(kPolls));

  // A poll stuck in its GETs: the sender still gets the previous state at once.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  getter.fetch = [&] {
    entered.set_value();
    released.wait();
  };
  std::jthread stuck([&] { ASSERT_TRUE(service->Run(std::stop_token()).has_value()); });
  entered.get_future().wait();
  auto read = std::async(std::launch::async, [&] { return service->GetReceivedDevice(); });
  // Generous bound: this only turns a blocked reader into a failure instead of a hang.
  const bool returned = read.wait_for(60s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned);
  EXPECT_EQ(read.get().device_property.front().property_value, "p" + std::to_string(kPolls));
}

// Readers pin snapshots and keep them across polls: a pinned snapshot never changes, a poll
// writes one that no reader holds (a new one only while readers hold the others, and not one
// per poll while a reader holds on), and once readers let go the device is back to two
// snapshots that it rewrites in place.
TEST(DeviceServiceSnapshots, PinnedSnapshotsNeverChangeAndThePoolShrinksBack) {
  Properties props = TwoPlainAndASplit();
  FakeHandler handler(props);
  FakeGetter getter(handler);
  FakeClock clock;
  clock.ReturnFromSleeps();
  auto service = NewService("r1", handler, getter, props, 1min, clock);

  const Service::PinnedState none = service->PinState();
  EXPECT_EQ(none.snapshot, nullptr);
  EXPECT_EQ(service->Pin(), nullptr);
  EXPECT_TRUE(none.polled_at.IsZero());
  EXPECT_EQ(none.error_count, 0);

  int poll = 0;
  // Values of one length, longer than a string keeps in place: a rewrite that reallocated
  // would show in the bytes.
  const auto valueOf = [](int n) { return fmt::format("poll{:04}", n); };
  getter.fetch = [&] {
    SetAll(props, valueOf(poll), kT0);
    handler.available = poll % 2 == 0;
  };
  const auto run = [&] {
    ++poll;
    clock.Advance(1s);
    ASSERT_TRUE(service->Run(std::stop_token()).has_value());
  };
  // Every value of a snapshot from one poll, and the device fields of the same poll.
  const auto expect_poll = [&](const status::DeviceSnapshot& s, int n) {
    SCOPED_TRACE(fmt::format("snapshot of poll {}", n));
    ASSERT_EQ(s.size(), 6U);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.value(i), valueOf(n));
    EXPECT_EQ(s.name(4), kErrorCounterPropertyName);
    EXPECT_EQ(s.value(4), "2");
    EXPECT_EQ(s.name(5), kStatusPropertyName);
    EXPECT_EQ(s.available(), n % 2 == 0);
    EXPECT_EQ(s.identification(), "r1");
  };

  run();
  std::shared_ptr<const status::DeviceSnapshot> first = service->Pin();
  ASSERT_NE(first, nullptr);
  {
    const Service::PinnedState pinned = service->PinState();
    EXPECT_EQ(pinned.snapshot, first);
    EXPECT_EQ(pinned.polled_at, first->polled_at());
    EXPECT_EQ(pinned.error_count, 2);
    EXPECT_EQ(pinned.health.failure_reason, "no answer");  // poll 1 found the device unavailable
  }
  run();
  std::shared_ptr<const status::DeviceSnapshot> second = service->Pin();
  ASSERT_NE(second, first);
  // Both pinned: the next poll needs a third snapshot and leaves the pinned ones as they were.
  run();
  EXPECT_EQ(service->SnapshotPoolSize(), 3U);
  EXPECT_EQ(service->SnapshotsMade(), 3);
  expect_poll(*first, 1);
  expect_poll(*second, 2);
  expect_poll(*service->Pin(), 3);
  EXPECT_LT(first->polled_at().point(), second->polled_at().point());

  // The copies read from the current snapshot.
  const Service::PolledState polled = service->GetPolledState();
  EXPECT_EQ(polled.device.device_property, service->Pin()->ToReceivedDevice().device_property);
  EXPECT_EQ(polled.polled_at, service->Pin()->polled_at());

  // One reader holds on for long: one snapshot more, and none made poll after poll.
  second.reset();
  for (int i = 0; i < 4; ++i) run();
  EXPECT_EQ(service->SnapshotPoolSize(), 3U);
  EXPECT_EQ(service->SnapshotsMade(), 3);
  expect_poll(*first, 1);

  // Readers let go: back to two, rewritten in turn, with no new snapshot and no growth.
  first.reset();
  run();
  EXPECT_EQ(service->SnapshotPoolSize(), 2U);
  run();
  const size_t bytes = service->SnapshotBytes();
  std::set<const status::DeviceSnapshot*> seen;
  for (int i = 0; i < 6; ++i) {
    run();
    const std::shared_ptr<const status::DeviceSnapshot> now = service->Pin();
    expect_poll(*now, poll);
    seen.insert(now.get());
  }
  EXPECT_EQ(seen.size(), 2U);
  EXPECT_EQ(service->SnapshotPoolSize(), 2U);
  EXPECT_EQ(service->SnapshotsMade(), 3);
  EXPECT_EQ(service->SnapshotBytes(), bytes);
}

// Devices with the same property configuration share one list of entry names.
TEST(DeviceServiceSnapshots, DevicesOfOneConfigurationShareTheirEntryNames) {
  Properties a = TwoPlainAndASplit(), b = TwoPlainAndASplit();
  Properties other = Build({{"ten", {.oid = kTen}}});
  FakeHandler ha(a), hb(b), ho(other);
  FakeGetter ga(ha), gb(hb), go(ho);
  FakeClock clock;
  clock.ReturnFromSleeps();
  auto sa = NewService("a", ha, ga, a, 1min, clock);
  auto sb = NewService("b", hb, gb, b, 1min, clock);
  auto so = NewService("o", ho, go, other, 1min, clock);
  for (Service* s : {sa.get(), sb.get(), so.get()}) {
    ASSERT_TRUE(s->Run(std::stop_token()).has_value());
  }
  EXPECT_EQ(sa->Pin()->names(), sb->Pin()->names());
  EXPECT_NE(sa->Pin()->names(), so->Pin()->names());
  EXPECT_EQ(*so->Pin()->names(), (status::EntryNames{"ten", "SNMPErrorCounter", "SNMPStatus"}));
  EXPECT_EQ(sa->Pin()->identification(), "a");
  EXPECT_EQ(sb->Pin()->identification(), "b");
}

// A device whose every GET answers all its OIDs with the number of that GET: with one batch
// per poll, all values of one poll carry the poll's number. Records when each GET began.
class CountingConn final : public snmp::Conn {
 public:
  static constexpr size_t kMaxRecorded = 100'000;

  Result<> Connect() override { return {}; }
  Result<snmp::Response> Get(const std::vector<std::string>& oids) override {
    const int64_t n = gets.fetch_add(1) + 1;
    {
      std::lock_guard lock(mu_);
      if (starts_.size() < kMaxRecorded) starts_.push_back(std::chrono::steady_clock::now());
    }
    snmp::Response response;
    const std::string text = std::to_string(n);
    for (const std::string& oid : oids) response.variables.push_back(Text(oid, text));
    return response;
  }
  Result<> Walk(std::stop_token /*stop*/, const std::string& /*root*/,
                const std::function<Result<>(const snmp::VarBind&)>& /*fn*/) override {
    return {};
  }
  // The longest time between the starts of two GETs, both within [from, to].
  std::chrono::steady_clock::duration LongestGap(std::chrono::steady_clock::time_point from,
                                                 std::chrono::steady_clock::time_point to) {
    std::lock_guard lock(mu_);
    std::chrono::steady_clock::duration longest{};
    for (size_t i = 1; i < starts_.size(); ++i) {
      if (starts_[i - 1] < from || starts_[i] > to) continue;
      longest = std::max(longest, starts_[i] - starts_[i - 1]);
    }
    return longest;
  }

  std::atomic<int64_t> gets{0};

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

// A receiver that takes its time over every message: it reads the body in slices with a pause
// after each, and checks that every device value in it is of one poll.
class SlowClient final : public sender::Client {
 public:
  static constexpr size_t kSlices = 4;
  static constexpr auto kPause = 40ms;

  void SendEncoded(std::string_view body) override {
    const size_t slice = body.size() / kSlices + 1;
    for (size_t at = 0; at < body.size(); at += slice) std::this_thread::sleep_for(kPause);
    // The values of the polled properties ("p<index>"): all the number of one poll.
    static constexpr std::string_view kName = R"("propertyName":"p)";
    static constexpr std::string_view kValue = R"("propertyValue":")";
    std::set<std::string, std::less<>> values;
    for (size_t i = 0; (i = body.find(kName, i)) != std::string_view::npos;) {
      i = body.find(kValue, i);
      if (i == std::string_view::npos) break;
      i += kValue.size();
      values.emplace(body.substr(i, body.find('"', i) - i));
    }
    if (values.size() != 1) mixed = true;
    ++messages;
  }

  std::atomic<int> messages{0};
  std::atomic<bool> mixed{false};
};

// `count` plain properties p000, p001, ... on the OIDs .1.3.6.1.4.1.9.<i>.0.
std::map<std::string, service::DeviceProperty> NumberedRules(size_t count) {
  std::map<std::string, service::DeviceProperty> rules;
  for (size_t i = 0; i < count; ++i) {
    rules.emplace(fmt::format("p{:03}", i),
                  service::DeviceProperty{.oid = fmt::format(".1.3.6.1.4.1.9.{}.0", i)});
  }
  return rules;
}

// Readers that hold pinned snapshots for long and read them slowly, and a sender whose receiver
// consumes each message slowly, do not hold up the device's polls on its periodic task; every
// reader sees whole snapshots, each of one poll.
TEST(DeviceServiceThreads, SlowReadersAndASlowReceiverDoNotHoldUpPolls) {
  constexpr int kProperties = 20;
  auto props = NewProperties("slow", NumberedRules(static_cast<size_t>(kProperties)));
  ASSERT_TRUE(props.has_value());
  CountingConn conn;
  auto handler = NewHandler("slow", conn, *props, 1s);
  auto getter = snmp::NewGetter(conn, *handler, props->PolledOIDs(), snmp::kMaxOIDsPerRequest);
  auto service = NewService("slow", *handler, *getter, *props, 1min);
  constexpr auto kInterval = 10ms;
  auto task = async::NewPeriodicTask("slow", *service, kInterval, std::nullopt, false, true, 60);
  SlowClient client;
  sender::Service sender("4711", {service.get()}, client);

  std::stop_source stop;
  WaitGroup wg;
  task->Start(stop.get_token(), wg);

  // Each reader pins a snapshot, reads one entry at a time with a pause after each, holds it
  // for kHold in all, and checks at the end that it reads as it did at the start.
  constexpr auto kHold = 600ms;
  constexpr int kRounds = 3;
  std::atomic<int> checked{0};
  const auto reader = [&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::shared_ptr<const status::DeviceSnapshot> s = service->Pin();
      if (s == nullptr) {
        std::this_thread::sleep_for(kInterval);
        continue;
      }
      ASSERT_EQ(s->size(), static_cast<size_t>(kProperties) + 2);
      const status::ReceivedDevice at_start = s->ToReceivedDevice();
      const std::string poll(s->value(0));
      for (size_t i = 0; i < s->size() - 2; ++i) {
        std::this_thread::sleep_for(kHold / kProperties);
        ASSERT_EQ(s->value(i), poll) << "entry " << i;
      }
      EXPECT_EQ(s->ToReceivedDevice().device_property, at_start.device_property);
      ++checked;
    }
  };
  const auto from = std::chrono::steady_clock::now();
  const int64_t gets_before = conn.gets.load();
  {
    std::jthread r1(reader), r2(reader);
    std::jthread sending([&] {
      for (int i = 0; i < 10; ++i) (void)sender.Run(std::stop_token());
    });
  }
  const auto to = std::chrono::steady_clock::now();
  const int64_t polls = conn.gets.load() - gets_before;
  // Two more polls with no reader left (bounded wait), then the task ends.
  const int64_t after_readers = conn.gets.load();
  for (int i = 0; i < 500 && conn.gets.load() < after_readers + 2; ++i) {
    std::this_thread::sleep_for(kInterval);
  }
  stop.request_stop();
  wg.Wait();

  EXPECT_GE(checked.load(), 2 * (kRounds - 1));
  EXPECT_GE(client.messages.load(), 1);
  EXPECT_FALSE(client.mixed.load());
  // At a 10 ms interval the window of more than a second holds about a hundred polls; a poll
  // held up by a reader would wait at least one hold time. Margins for a loaded machine.
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
  EXPECT_GE(polls, window / kInterval / 10) << "polls in " << window.count() << " ms";
  EXPECT_LT(conn.LongestGap(from, to), kHold / 2);
  // Readers gone: the next poll took the pool back to two.
  ASSERT_GE(conn.gets.load(), after_readers + 2);
  EXPECT_LE(service->SnapshotPoolSize(), 2U);
}

// What one device of 100 OIDs with short values holds for its state, stated per property and
// per device (printed, and in the test's XML record): the property objects (one array, no
// index beside it), the handler's list of polled properties, the working values' text beyond
// the entries' own room, and the published snapshots. The SNMP session and the getter's
// batches are not counted.
TEST(DeviceFootprint, BytesPerPropertyAndPerDevice) {
  constexpr size_t kOIDs = 100;
  auto props = NewProperties("footprint", NumberedRules(kOIDs));
  ASSERT_TRUE(props.has_value());
  CountingConn conn;
  auto handler = NewHandler("footprint", conn, *props, 1s);
  auto getter = snmp::NewGetter(conn, *handler, props->PolledOIDs(), snmp::kMaxOIDsPerRequest);
  auto service = NewService("footprint", *handler, *getter, *props, 1min);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(service->Run(std::stop_token()).has_value());
  const std::shared_ptr<const status::DeviceSnapshot> current = service->Pin();
  ASSERT_EQ(current->size(), kOIDs + 2);
  ASSERT_TRUE(current->available());

  size_t value_heap = 0;
  for (const Property& property : *props) {
    for (size_t i = 0; i < property.entry_count(); ++i) {
      value_heap += property.entry(i).heap_bytes();
    }
  }
  // Short values are kept in the entries themselves; a property is its object in the array
  // (its description shared, one entry of 32 bytes in place) and its place in the handler's
  // list.
  EXPECT_EQ(value_heap, 0U);
  EXPECT_LE(sizeof(Property) + sizeof(Property*), 72U);
  // Per property: the object in the device's array, its place in the handler's list.
  const size_t objects = kOIDs * (sizeof(Property) + sizeof(Property*));
  const size_t snapshots = service->SnapshotBytes();
  const size_t per_property = (objects + value_heap + snapshots) / kOIDs;
  const size_t per_device = sizeof(Service) + sizeof(Properties) + objects + value_heap + snapshots;
  const std::string figures = fmt::format(
      "{} OIDs, values of {} bytes: property {} B (entry {} B) + handler {} B, value text {} B, "
      "snapshots {} B ({} in the pool, {} B per entry): {} B per property, {} B per device",
      kOIDs, current->value(0).size(), sizeof(Property), sizeof(WorkingEntry), sizeof(Property*),
      value_heap, snapshots, service->SnapshotPoolSize(), snapshots / current->size(), per_property,
      per_device);
  std::cout << figures << "\n";
  ::testing::Test::RecordProperty("footprint", figures);

  // Two snapshots, each sized to the state: 16 bytes an entry plus its value bytes, and the
  // snapshot itself. A third snapshot, a copy per entry or a list grown by doubling shows here.
  EXPECT_EQ(service->SnapshotPoolSize(), 2U);
  const size_t one = sizeof(status::DeviceSnapshot) + current->size() * 16 + current->text_size();
  EXPECT_LE(snapshots, 2 * one + 2 * sizeof(std::shared_ptr<status::DeviceSnapshot>) +
                           2 * current->text_size());
}
}  // namespace
}  // namespace varnel::device
