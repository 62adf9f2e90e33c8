// The device monitoring client against a local receiver: target URLs, the request's form, the
// 200/204 rule, the quiet failure log, metrics of sends without an answer, receivers that hang
// or drop the connection, and answers whose head is complete but whose body is not as
// announced.
#include "varnel/clients/device_monitoring_client.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/async/test_http_client.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/clients/http_transport.h"
#include "varnel/metrics/exposition.h"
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

  std::unique_ptr<DeviceMonitoringClient> ClientFor(std::string base_url) {
    return std::make_unique<DeviceMonitoringClient>(std::move(base_url),
                                                    std::make_unique<HttpTransport>(kSendTimeout),
                                                    metrics_, spooler_, clock_);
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

}  // namespace
}  // namespace varnel::clients
