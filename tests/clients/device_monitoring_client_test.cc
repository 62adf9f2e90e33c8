// The device monitoring client against a local receiver: target URLs, the request's form, the
// 200/204 rule, the quiet failure log, metrics of sends without an answer, receivers that hang
// or drop the connection, and answers whose head is complete but whose body is not as
// announced.
#include "varnel/clients/device_monitoring_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/async/test_http_client.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/clients/http_transport.h"
#include "varnel/metrics/exposition.h"
#include "varnel/sender/sender.h"
#include "varnel/status/snapshot.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

#include "tests/clients/receiver.h"

namespace varnel::clients {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Receiver;
using varnel::testing::LogCapture;

constexpr std::string_view kFailed = "Failed to send content to ";
constexpr std::string_view kTooMany = "Too many attempts to send content to ";

sender::MessageRequest Message() {
  sender::MessageRequest m;
  status::ReceivedDevice d;
  d.device_identification = "router";
  d.device_is_available = true;
  d.device_property.push_back(sender::NewReceivedDeviceProperty(
      "fw", "a<b&c", true, Time::FromUnixNanos(1'750'000'000'123'000'000)));
  m.device.push_back(d);
  m.kzv_header = {"4711", Time::FromUnixNanos(1'750'000'001'000'000'000)};
  return m;
}

class DeviceMonitoringClientTest : public ::testing::Test {
 protected:
  DeviceMonitoringClientTest()
      : spooler_(store_, clock_, "/nonexistent"), metrics_(registry_, clock_, spooler_) {
    metrics::Config config;
    config.chain_monitoring = true;
    config.prometheus = std::make_shared<metrics::PrometheusConfig>();
    config.prometheus->enabled = true;
    config.prometheus->port = 1;  // never served here
    EXPECT_TRUE(metrics_.Configure(stop_.get_token(), wg_, &config, nullptr));
  }
  ~DeviceMonitoringClientTest() override {
    stop_.request_stop();
    wg_.Wait();
  }

  std::unique_ptr<DeviceMonitoringClient> ClientFor(
      std::string base_url, std::chrono::milliseconds timeout = kSendTimeout) {
    return std::make_unique<DeviceMonitoringClient>(
        std::move(base_url), std::make_unique<HttpTransport>(timeout), metrics_, spooler_, clock_);
  }
  // The samples of the chain-monitoring histogram with this title (none: never created).
  size_t TraceSamples(const std::string& title) {
    size_t n = 0;
    (void)store_.ForEachMetric([&](const std::string&, chainmonitoring::Identifiable& m) {
      if (m.GetTitle() == title) {
        n = dynamic_cast<chainmonitoring::HistogramMetric&>(m).GetValues().size();
      }
      return Result<>{};
    });
    return n;
  }
  // The value of http_send_count for the receiver's /devicestatus with this status (0: none).
  int SendCount(const std::string& status) {
    const std::string text = metrics::Exposition(*registry_);
    const std::string series =
        "http_send_count{host=\"127.0.0.1:" + std::to_string(receiver_.port()) +
        "\",method=\"PUT\",path=\"/devicestatus\",status=\"" + status + "\"} ";
    const size_t at = text.find(series);
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + series.size()));
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(receiver_.port()); }

  // The failure-log lines in order: 'F' for "Failed...", 'T' for "Too many...".
  std::string FailureLog() const {
    std::string out;
    for (const auto& line : logs_.Lines()) {
      if (line.message.starts_with(kFailed)) out += 'F';
      if (line.message.starts_with(kTooMany)) out += 'T';
    }
    return out;
  }

  LogCapture logs_;
  Receiver receiver_;
  RealClock clock_;
  chainmonitoring::Store store_{clock_};
  chainmonitoring::Spooler spooler_;
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  std::stop_source stop_;
  WaitGroup wg_;
  metrics::Metrics metrics_;
};

TEST_F(DeviceMonitoringClientTest, PutsTheJsonBodyToTheBaseUrlFollowedByDevicestatus) {
  struct Case {
    const char* name;
    std::string suffix;  // appended to http://127.0.0.1:<port>
    const char* target;
  };
  const Case cases[] = {
      {"no path", "", "/devicestatus"},
      {"trailing slash", "/", "//devicestatus"},
      {"with a path", "/api/v1", "/api/v1/devicestatus"},
      {"with a query", "/api?site=a", "/api?site=a/devicestatus"},
  };
  const sender::MessageRequest message = Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = receiver_.requests().size();
    ClientFor(Base() + c.suffix)->Send(message);
    const auto requests = receiver_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.headers.count("expect"), 0u);
    EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(r.body, sender::MarshalMessage(message));
    EXPECT_THAT(r.body, HasSubstr(R"("propertyValue":"a\u003cb\u0026c")"));
  }
  EXPECT_EQ(FailureLog(), "");
}

TEST_F(DeviceMonitoringClientTest, OnlyStatus200And204AreSuccess) {
  struct Case {
    int status;
    bool success;
  };
  const Case cases[] = {{200, true},  {204, true},  {201, false},
                        {202, false}, {404, false}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto client = ClientFor(Base());
    receiver_.set_status(c.status);
    logs_.Clear();
    client->Send(Message());
    EXPECT_EQ(client->error_count(), c.success ? 0 : 1);
    // The status pages' record of the send.
    const sender::SendRecord::State record = client->record().Read();
    EXPECT_EQ(record.last_success.IsZero(), !c.success);
    EXPECT_EQ(record.last_failure.IsZero(), c.success);
    EXPECT_EQ(record.failure_reason,
              c.success ? "" : "unexpected response code " + std::to_string(c.status));
    const std::string url = Base() + "/devicestatus";
    if (c.success) {
      EXPECT_EQ(logs_.Count("success response code: " + url + " - " + std::to_string(c.status)), 1);
      EXPECT_EQ(FailureLog(), "");
    } else {
      const auto lines = logs_.With(std::string(kFailed) + url);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::kError);
      EXPECT_EQ(lines[0].error, "unexpected response code " + std::to_string(c.status));
    }
  }
  // Each exchange with an answer was timed for chain monitoring by status class.
  std::vector<std::string> titles;
  ASSERT_TRUE(store_.ForEachMetric([&](const std::string&, chainmonitoring::Identifiable& m) {
    titles.push_back(m.GetTitle());
    return Result<>{};
  }));
  EXPECT_THAT(titles, ::testing::IsSupersetOf({"ToQUMA_DeviceStatus_2xx", "ToQUMA_DeviceStatus_4xx",
                                               "ToQUMA_DeviceStatus_5xx"}));
}

TEST_F(DeviceMonitoringClientTest, FailureLogGoesQuietAfterFiveAndSuccessReArmsIt) {
  auto client = ClientFor(Base());
  receiver_.set_status(500);
  for (int i = 0; i < 6; ++i) client->Send(Message());
  EXPECT_EQ(FailureLog(), "FFFFT");
  EXPECT_EQ(client->error_count(), kMaxLoggedFailures);
  const auto too_many =
      logs_.With(std::string(kTooMany) + Base() + "/devicestatus, logging is stopped");
  ASSERT_EQ(too_many.size(), 1u);
  EXPECT_EQ(too_many[0].error, "unexpected response code 500");

  receiver_.set_status(204);
  client->Send(Message());
  EXPECT_EQ(client->error_count(), 0);
  // The way back is logged once, at information level, counting the quiet failures too.
  const std::string recovered =
      "Sending content to " + Base() + "/devicestatus works again after 6 failed attempts";
  ASSERT_EQ(logs_.Count(recovered), 1);
  EXPECT_EQ(logs_.With(recovered)[0].level, log::Level::kInfo);
  client->Send(Message());
  EXPECT_EQ(logs_.Count(recovered), 1);
  receiver_.set_status(500);
  client->Send(Message());
  EXPECT_EQ(FailureLog(), "FFFFTF");
  // One kept-alive connection carried every exchange.
  EXPECT_EQ(receiver_.accepted(), 1);
}

TEST_F(DeviceMonitoringClientTest, RefusedConnectionIsLoggedAndCountedAs418) {
  const int port = async::testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = ClientFor(base);
  client->Send(Message());
  const auto lines = logs_.With(std::string(kFailed) + base + "/devicestatus");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].error, HasSubstr("Put \"" + base + "/devicestatus\": "));
  EXPECT_THAT(lines[0].error, HasSubstr("Failed to connect"));
  const std::string text = metrics::Exposition(*registry_);
  EXPECT_THAT(text, HasSubstr("http_send_count{host=\"127.0.0.1:" + std::to_string(port) +
                              "\",method=\"PUT\",path=\"/devicestatus\",status=\"418\"} 1\n"));
  EXPECT_EQ(store_.Rate(spooler_.GetService(), "ToQUMA_HTTP", "devicestatus_PUT_418")->GetValue(),
            1u);
}

TEST_F(DeviceMonitoringClientTest, UnsupportedSchemeIsAFailedSend) {
  auto client = ClientFor("ftp://127.0.0.1:" + std::to_string(receiver_.port()));
  client->Send(Message());
  EXPECT_EQ(FailureLog(), "F");
  EXPECT_THAT(logs_.Lines().back().error, HasSubstr("unsupported protocol scheme \"ftp\""));
  EXPECT_EQ(receiver_.accepted(), 0);
}

TEST_F(DeviceMonitoringClientTest, UnparsableTargetIsLoggedAtEverySendAndSendsNothing) {
  auto client = ClientFor("http://127.0.0.1:" + std::to_string(receiver_.port()) + "/a b");
  client->Send(Message());
  client->Send(Message());
  const auto lines = logs_.With("failed to create HTTP PUT request");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_THAT(lines[0].error,
              ::testing::StartsWith("parse \"http://127.0.0.1:" + std::to_string(receiver_.port()) +
                                    "/a b/devicestatus\": "));
  EXPECT_EQ(client->error_count(), 0);
  EXPECT_EQ(receiver_.accepted(), 0);
}

TEST_F(DeviceMonitoringClientTest, HangingReceiverCostsEachSendOneSecond) {
  receiver_.set_mode(Receiver::Mode::kHang);
  auto client = ClientFor(Base());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    client->Send(Message());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  EXPECT_EQ(FailureLog(), "FF");
  EXPECT_THAT(logs_.Lines().back().error, HasSubstr("timed out"));
  EXPECT_EQ(receiver_.requests().size(), 2u);
}

TEST_F(DeviceMonitoringClientTest, ReceiverClosingTheConnectionIsALoggedFailure) {
  for (Receiver::Mode mode : {Receiver::Mode::kCloseMidRequest, Receiver::Mode::kCloseMidAnswer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    receiver_.set_mode(mode);
    logs_.Clear();
    auto client = ClientFor(Base());
    client->Send(Message());
    EXPECT_EQ(FailureLog(), "F");
    EXPECT_THAT(logs_.Lines().back().error, Not(IsEmpty()));
    EXPECT_EQ(client->error_count(), 1);
  }
  // The receiver recovers and the next client gets through.
  receiver_.set_mode(Receiver::Mode::kAnswer);
  auto client = ClientFor(Base());
  client->Send(Message());
  EXPECT_EQ(client->error_count(), 0);
}

TEST_F(DeviceMonitoringClientTest, TheResponseHeadDecidesWhateverTheBodyDoes) {
  struct Case {
    const char* name;
    Receiver::Mode mode;
    int status;
    const char* trace;  // the histogram the send is timed in; empty: none
  };
  const Case cases[] = {
      {"head then stall, success", Receiver::Mode::kHeadThenStall, 200, "ToQUMA_DeviceStatus_2xx"},
      {"head then stall, failure", Receiver::Mode::kHeadThenStall, 503, "ToQUMA_DeviceStatus_5xx"},
      {"head then close", Receiver::Mode::kHeadThenClose, 200, "ToQUMA_DeviceStatus_2xx"},
      {"body shorter than announced", Receiver::Mode::kShortBody, 404, "ToQUMA_DeviceStatus_4xx"},
      {"body longer than announced", Receiver::Mode::kLongBody, 200, "ToQUMA_DeviceStatus_2xx"},
      // A redirect is a failed send and is not followed.
      {"redirect", Receiver::Mode::kAnswer, 302, ""},
  };
  const std::string url = Base() + "/devicestatus";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_.set_mode(c.mode);
    receiver_.set_status(c.status);
    logs_.Clear();
    const std::string status = std::to_string(c.status);
    const int counted = SendCount(status);
    const int no_response = SendCount("418");
    const size_t traced = *c.trace == '\0' ? 0 : TraceSamples(c.trace);
    const size_t requests = receiver_.requests().size();
    auto client = ClientFor(Base());

    const auto start = std::chrono::steady_clock::now();
    client->Send(Message());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));

    if (c.status == 200) {
      EXPECT_EQ(logs_.Count("success response code: " + url + " - 200"), 1);
      EXPECT_EQ(FailureLog(), "");
      EXPECT_EQ(client->error_count(), 0);
    } else {
      const auto lines = logs_.With(std::string(kFailed) + url);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].error, "unexpected response code " + status);
      EXPECT_EQ(client->error_count(), 1);
    }
    EXPECT_EQ(SendCount(status), counted + 1);
    EXPECT_EQ(SendCount("418"), no_response);
    if (*c.trace != '\0') {
      EXPECT_EQ(TraceSamples(c.trace), traced + 1);
    }
    EXPECT_EQ(receiver_.requests().size(), requests + 1);
  }
  EXPECT_EQ(TraceSamples("ToQUMA_DeviceStatus_3xx"), 0u);
}

// A device whose polls publish snapshots: Pin hands out the current one, under a lock held only
// for the exchange of the pointer. It remembers what it handed to the thread that made it (the
// sender's, in these tests) to tell the message that must have gone out.
class PublishingDevice final : public sender::Device {
 public:
  void Publish(std::shared_ptr<const status::DeviceSnapshot> snapshot) {
    std::lock_guard lock(mu_);
    current_ = std::move(snapshot);
  }
  status::ReceivedDevice GetReceivedDevice() const override {
    std::lock_guard lock(mu_);
    return current_->ToReceivedDevice();
  }
  std::shared_ptr<const status::DeviceSnapshot> Pin() const override {
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() == owner_) sent_ = current_;
    return current_;
  }
  // The plain state of the snapshot last pinned by the owning thread.
  status::ReceivedDevice Sent() const {
    std::lock_guard lock(mu_);
    return sent_->ToReceivedDevice();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  std::shared_ptr<const status::DeviceSnapshot> current_;
  mutable std::shared_ptr<const status::DeviceSnapshot> sent_;
};

// The state of device `d` after poll `round`: plain values, and every seventh one with what
// must be escaped or replaced.
status::ReceivedDevice State(size_t d, size_t properties, int round) {
  status::ReceivedDevice state{
      {}, "device<" + std::to_string(d) + ">", (d + static_cast<size_t>(round)) % 3 != 0};
  for (size_t i = 0; i < properties; ++i) {
    std::string value = i % 7 == 0 ? "a<b>&\"c\"\n\xE2\x80\xA8\xFF r" + std::to_string(round)
                                   : std::to_string(i * 1000 + d) + "/" + std::to_string(round);
    state.device_property.push_back(sender::NewReceivedDeviceProperty(
        "property" + std::to_string(i), std::move(value), i % 5 != 0,
        Time::FromUnixNanos(1'750'000'000'000'000'000 + round * 1'000'000'000 +
                            static_cast<int64_t>(i) * 1'000)));
  }
  return state;
}

struct Devices {
  Devices(size_t count) {
    for (size_t d = 0; d < count; ++d) {
      owned.push_back(std::make_unique<PublishingDevice>());
      list.push_back(owned.back().get());
    }
  }
  // The message the sender must have sent at `at`.
  std::string Expected(Time at) const {
    sender::MessageRequest m{{}, {"4711", at}};
    for (const auto& d : owned) m.device.push_back(d->Sent());
    return sender::MarshalMessage(m);
  }
  std::vector<std::unique_ptr<PublishingDevice>> owned;
  std::vector<const sender::Device*> list;
};

// The sender's message goes through the client and the transport as it is encoded, and arrives
// byte for byte as the whole message of the same state, with its exact length. The receiver
// closes each connection after answering, so the second send meets a stale connection and is
// produced again on a new one: the receiver takes it whole.
TEST_F(DeviceMonitoringClientTest, StreamedMessageArrivesWholeAlsoWhenResentOnANewConnection) {
  receiver_.set_mode(Receiver::Mode::kAnswerThenClose);
  varnel::testing::FakeClock clock;
  Devices devices(20);  // about 300 KB: many pieces, the resend starts from the first
  for (size_t d = 0; d < devices.owned.size(); ++d) {
    devices.owned[d]->Publish(status::MakeSnapshot(State(d, 100, 0)));
  }
  auto client = ClientFor(Base());
  sender::Service sender("4711", devices.list, *client, clock);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      for (size_t d = 0; d < devices.owned.size(); ++d) {
        devices.owned[d]->Publish(status::MakeSnapshot(State(d, 100, round)));
      }
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the receiver has closed
    }
    ASSERT_TRUE(sender.Run({}).has_value());
    const std::string expected = devices.Expected(clock.Now());
    const auto requests = receiver_.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(round + 1));
    const auto& r = requests.back();
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
    EXPECT_GT(r.body.size(), size_t{200} << 10);
    EXPECT_TRUE(r.body == expected) << "the received body differs from the message";
  }
  EXPECT_EQ(receiver_.accepted(), 2);
  EXPECT_EQ(FailureLog(), "");
  EXPECT_TRUE(client->record().Read().last_failure.IsZero());
}

// A receiver that reads slowly holds the send for a while; meanwhile the devices go on
// publishing fresh snapshots and handing them out, never waiting on the send, and the receiver
// gets the message of the snapshots the sender pinned, whole.
TEST_F(DeviceMonitoringClientTest, SlowReceiverGetsALargeMessageWhileDevicesGoOnPublishing) {
  receiver_.set_slow_reads(8192, std::chrono::milliseconds(1));
  varnel::testing::FakeClock clock;
  constexpr size_t kDevices = 30;
  constexpr size_t kProperties = 800;  // about 3.5 MB in all
  Devices devices(kDevices);
  std::vector<std::shared_ptr<const status::DeviceSnapshot>> rounds[2];
  for (int round = 0; round < 2; ++round) {
    for (size_t d = 0; d < kDevices; ++d) {
      rounds[round].push_back(status::MakeSnapshot(State(d, kProperties, round)));
    }
  }
  for (size_t d = 0; d < kDevices; ++d) devices.owned[d]->Publish(rounds[0][d]);
  auto client = ClientFor(Base(), std::chrono::seconds(30));
  sender::Service sender("4711", devices.list, *client, clock);

  std::atomic<bool> sending{true};
  int published = 0;
  std::chrono::steady_clock::duration longest{};
  std::thread polls([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t round = 1; sending.load() && std::chrono::steady_clock::now() < until; ++round) {
      for (size_t d = 0; d < kDevices; ++d) {
        const auto start = std::chrono::steady_clock::now();
        devices.owned[d]->Publish(rounds[round % 2][d]);
        const bool pinned = devices.owned[d]->Pin() != nullptr;
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(pinned);
      }
      ++published;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const Result<> ran = sender.Run({});
  const auto took = std::chrono::steady_clock::now() - start;
  sending.store(false);
  polls.join();
  ASSERT_TRUE(ran.has_value());

  const std::string expected = devices.Expected(clock.Now());
  const auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("content-length"), std::to_string(expected.size()));
  EXPECT_GT(expected.size(), size_t{3} << 20);
  EXPECT_TRUE(requests[0].body == expected) << "the received body differs from the message";
  EXPECT_EQ(FailureLog(), "");
  // The send lasted while the receiver read; the devices published all along, each step quick.
  EXPECT_GT(took, std::chrono::milliseconds(300))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_GT(published, 10);
  EXPECT_LT(longest, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace varnel::clients
