#include "varnel/statuspage/page.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "varnel/async/server.h"
#include "varnel/async/test_http_client.h"
#include "varnel/testing/fake_clock.h"

namespace varnel::statuspage {
namespace {

using varnel::testing::FakeClock;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

const Time kPolled = Time::FromUnixNanos(1'765'800'000'000'000'000);
const Time kNow = Time::FromUnixNanos(1'765'800'005'000'000'000);

// Devices made by a function of their index; counts the pins.
class FakeSource final : public Source {
 public:
  FakeSource(size_t count, std::function<DeviceStatus(size_t)> make)
      : count_(count), make_(std::move(make)) {}
  FakeSource(size_t count, std::function<DeviceStatus(size_t)> make, SenderStatus sender)
      : count_(count), make_(std::move(make)), sender_(std::move(sender)) {}
  [[nodiscard]] size_t DeviceCount() const override { return count_; }
  [[nodiscard]] DeviceStatus Pin(size_t index) const override {
    pins_->fetch_add(1);
    return make_(index);
  }
  [[nodiscard]] std::optional<SenderStatus> Sender() const override { return sender_; }

 private:
  size_t count_;
  std::function<DeviceStatus(size_t)> make_;
  std::optional<SenderStatus> sender_;

 public:
  // Shared, so that a source can be moved.
  std::shared_ptr<std::atomic<size_t>> pins_ = std::make_shared<std::atomic<size_t>>(0);
};

const Time kSince = Time::FromUnixNanos(1'765'799'000'000'000'000);
const Time kBackoffUntil = Time::FromUnixNanos(1'765'800'300'000'000'000);

DeviceStatus Device(std::string name, bool available, int64_t errors,
                    std::vector<status::ReceivedDeviceProperty> properties, Time polled = kPolled,
                    std::string reason = "", Time since = Time(), Time backoff_until = Time()) {
  DeviceStatus d;
  d.failure_reason = std::move(reason);
  d.unavailable_since = since;
  d.backoff_until = backoff_until;
  // A device never polled has no state to pin; one that was has a snapshot.
  if (available || !properties.empty() || !polled.IsZero()) {
    d.state = status::MakeSnapshot(
        status::ReceivedDevice{
            .device_property = std::move(properties),
            .device_identification = name,
            .device_is_available = available,
        },
        errors, polled);
  }
  d.identification = std::move(name);
  d.last_poll = polled;
  d.error_counter = errors;
  return d;
}

// A small train: an available router with hostile texts and one failing property, a dead
// door controller, and a device that has not been polled yet.
FakeSource SmallTrain() {
  static const std::vector<DeviceStatus> devices = {
      Device("router", true, 0,
             {{"sysName", "tvar<1> & \"co\"", true, kPolled},
              {"firmware", "\"><script>alert('x')</script>&amp;", true, kPolled},
              {"fan", "failed", false, kPolled},
              {"SNMPErrorCounter", "0", true, kPolled}}),
      Device("<b>door</b>", false, 3,
             {{"doorState", "unknown", false, kPolled}, {"SNMPErrorCounter", "3", true, kPolled}},
             kPolled, "time-out: snmp: request <timeout>", kSince, kBackoffUntil),
      Device("display", false, 0, {}, Time()),
  };
  return FakeSource(
      devices.size(), [](size_t i) { return devices[i]; },
      SenderStatus{kPolled, kSince, "unexpected response code <503>"});
}

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StatusPage, EscapesDeviceTextsAndMarksWhatIsUnavailable) {
  const std::string html =
      RenderHtml(SmallTrain(), {.rolling_stock_number = "47<11>", .refresh = 7s}, kNow);

  // Every device text arrives as text, never as markup.
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<b>door")));
  EXPECT_THAT(html, Not(HasSubstr("47<11>")));
  for (const char* escaped : {
           "&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;amp;",
           "tvar&lt;1&gt; &amp; &quot;co&quot;",
           "&lt;b&gt;door&lt;/b&gt;",
           "rolling stock 47&lt;11&gt;",
       }) {
    EXPECT_THAT(html, HasSubstr(escaped));
  }

  // Self-contained, refreshing itself, no script.
  EXPECT_THAT(html, HasSubstr("<meta http-equiv=\"refresh\" content=\"7\">"));
  for (const char* external : {"src=", "href=", "<link", "url(", "@import", "<script"}) {
    EXPECT_THAT(html, Not(HasSubstr(external))) << external;
  }

  // Two unavailable devices (the dead one, the unpolled one), two unavailable properties;
  // each carries the class and its inline style.
  EXPECT_EQ(Occurrences(html, "<section class=\"device unavailable\""), 2u);
  EXPECT_EQ(Occurrences(html, "<section class=\"device\""), 1u);
  EXPECT_EQ(Occurrences(html, "<tr class=\"property unavailable\" style="), 2u);
  EXPECT_EQ(Occurrences(html, "<tr class=\"property\">"), 4u);
  EXPECT_THAT(html, HasSubstr("3 devices, <span class=\"state unavailable\">2 unavailable"));
  EXPECT_THAT(html, HasSubstr("Error counter: <b class=\"errors\">3</b>"));
  EXPECT_THAT(html, HasSubstr("Last poll: <span class=\"polled\">" + FormatRFC3339(kPolled)));
  EXPECT_THAT(html, HasSubstr("Last poll: <span class=\"polled\">never"));

  // The dead device says why, since when, and when it is polled next; unavailable devices
  // come before the available one, each group in the configured order.
  EXPECT_THAT(html, HasSubstr("Reason: <b class=\"reason\">time-out: snmp: request "
                              "&lt;timeout&gt;</b> &middot; Unavailable since: <span "
                              "class=\"since\">" +
                              FormatRFC3339(kSince)));
  EXPECT_THAT(html, HasSubstr("next poll not before: <span class=\"next-poll\">" +
                              FormatRFC3339(kBackoffUntil)));
  const size_t door = html.find("id=\"device-1\"");
  const size_t display = html.find("id=\"device-2\"");
  const size_t router = html.find("id=\"device-0\"");
  ASSERT_NE(router, std::string::npos);
  EXPECT_LT(door, display);
  EXPECT_LT(display, router);
  // The sender's last success and failure, its reason escaped.
  EXPECT_THAT(html, HasSubstr("last sent <span class=\"sent\">" + FormatRFC3339(kPolled)));
  EXPECT_THAT(html, HasSubstr("last failure <span class=\"send-failed\">" + FormatRFC3339(kSince) +
                              "</span>: <span class=\"send-reason\">unexpected response code "
                              "&lt;503&gt;</span>"));
}

TEST(StatusPage, JsonIsTheMessageFormWithPollTimesAndErrorCounters) {
  const std::string text = RenderJson(SmallTrain(), {.rolling_stock_number = "4711"}, kNow);
  const Json j = Json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(j["KZV-Header"]["rollingStockNumber"], "4711");
  EXPECT_EQ(j["KZV-Header"]["timeOfGeneration"], FormatRFC3339Nano(kNow));
  ASSERT_EQ(j["Device"].size(), 3u);

  const Json& router = j["Device"][0];
  EXPECT_EQ(router["deviceIdentification"], "router");
  EXPECT_EQ(router["deviceIsAvailable"], true);
  EXPECT_EQ(router["timeOfLastPoll"], FormatRFC3339Nano(kPolled));
  EXPECT_EQ(router["errorCounter"], 0);
  ASSERT_EQ(router["DeviceProperty"].size(), 4u);
  EXPECT_EQ(router["DeviceProperty"][1]["propertyValue"], "\"><script>alert('x')</script>&amp;");
  EXPECT_EQ(router["DeviceProperty"][2]["propertyIsAvailable"], false);

  EXPECT_TRUE(router["failureReason"].is_null());
  EXPECT_TRUE(router["unavailableSince"].is_null());
  EXPECT_TRUE(router["nextPollNotBefore"].is_null());
  // The JSON keeps the configured order.
  EXPECT_EQ(j["Device"][1]["deviceIdentification"], "<b>door</b>");
  EXPECT_EQ(j["Device"][1]["errorCounter"], 3);
  EXPECT_EQ(j["Device"][1]["failureReason"], "time-out: snmp: request <timeout>");
  EXPECT_EQ(j["Device"][1]["unavailableSince"], FormatRFC3339Nano(kSince));
  EXPECT_EQ(j["Device"][1]["nextPollNotBefore"], FormatRFC3339Nano(kBackoffUntil));
  EXPECT_EQ(j["Sender"]["lastSuccess"], FormatRFC3339Nano(kPolled));
  EXPECT_EQ(j["Sender"]["lastFailure"], FormatRFC3339Nano(kSince));
  EXPECT_EQ(j["Sender"]["failureReason"], "unexpected response code <503>");
  // Not polled yet: no properties, no poll time.
  EXPECT_TRUE(j["Device"][2]["DeviceProperty"].is_null());
  EXPECT_TRUE(j["Device"][2]["timeOfLastPoll"].is_null());
  // Markup characters travel as escapes, as in the status message.
  EXPECT_THAT(text, Not(HasSubstr("<")));
}

// Takes the pieces of a streamed page; refuses every piece after the first `accepted`.
class PieceRecorder final : public router::BodyWriter {
 public:
  explicit PieceRecorder(size_t accepted = SIZE_MAX) : accepted_(accepted) {}
  bool Write(std::string_view bytes) override {
    ++calls;
    if (calls > accepted_) return false;
    largest = std::max(largest, bytes.size());
    body += bytes;
    return true;
  }
  std::string body;
  size_t largest = 0;
  size_t calls = 0;

 private:
  size_t accepted_;
};

// A train of `count` devices with `properties` properties each, made when pinned; every
// seventh device is unavailable, every eleventh never polled.
FakeSource Train(size_t count, int properties) {
  return FakeSource(
      count,
      [properties](size_t i) {
        std::vector<status::ReceivedDeviceProperty> list;
        if (i % 11 != 0) {
          for (int p = 0; p < properties; ++p) {
            list.push_back({fmt::format("property<{}>", p), fmt::format("value \"{}\" & {}", i, p),
                            p % 9 != 4, kPolled});
          }
        }
        const bool available = i % 7 != 0;
        return Device(fmt::format("device-{:04}", i), available, static_cast<int64_t>(i % 5),
                      std::move(list), i % 11 == 0 ? Time() : kPolled, available ? "" : "time-out",
                      available ? Time() : kSince, i % 14 == 0 ? kBackoffUntil : Time());
      },
      SenderStatus{kPolled, Time(), ""});
}

using Writer = void (*)(const Source&, const PageOptions&, Time, router::BodyWriter&);
using Renderer = std::string (*)(const Source&, const PageOptions&, Time);
struct Form {
  const char* name;
  Writer write;
  Renderer render;
};
constexpr Form kForms[] = {{"html", &WriteHtml, &RenderHtml}, {"json", &WriteJson, &RenderJson}};

TEST(StatusPage, StreamedPagesEqualTheirStringFormAndGoOutInSmallPieces) {
  // 4,000 devices: a page of many megabytes that is never held whole.
  constexpr size_t kDevices = 4000;
  const FakeSource train = Train(kDevices, 25);
  // A piece is the buffer plus at most one property row (HTML) or one device entry (JSON).
  constexpr size_t kLargestPiece = kPageBufferBytes + 8 * 1024;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    PieceRecorder pieces;
    form.write(train, {.rolling_stock_number = "4711"}, kNow, pieces);
    const std::string whole = form.render(train, {.rolling_stock_number = "4711"}, kNow);
    EXPECT_GT(whole.size(), size_t{8} << 20);
    EXPECT_EQ(pieces.body.size(), whole.size());
    EXPECT_TRUE(pieces.body == whole);
    EXPECT_LE(pieces.largest, kLargestPiece);
    EXPECT_GE(pieces.calls, whole.size() / kLargestPiece);
  }
  // Small documents, including an empty train, are one piece and the same bytes.
  for (const Form& form : kForms) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(fmt::format("{} {}", form.name, count));
      const FakeSource small = Train(count, 4);
      PieceRecorder pieces;
      form.write(small, {.rolling_stock_number = "<4711>"}, kNow, pieces);
      EXPECT_EQ(pieces.calls, 1u);
      EXPECT_EQ(pieces.body, form.render(small, {.rolling_stock_number = "<4711>"}, kNow));
    }
  }
}

TEST(StatusPage, WritingStopsAtTheFirstRefusedPiece) {
  constexpr size_t kDevices = 2000;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const FakeSource train = Train(kDevices, 25);
    PieceRecorder pieces(/*accepted=*/2);
    form.write(train, {.rolling_stock_number = "4711"}, kNow, pieces);
    // Nothing is offered after the refused piece.
    EXPECT_EQ(pieces.calls, 3u);
    if (std::string_view(form.name) == "json") {
      // The JSON pins as it goes: the devices after the refusal are never pinned.
      EXPECT_LT(train.pins_->load(), kDevices / 4);
    } else {
      // The HTML page pins every device once, before it writes.
      EXPECT_EQ(train.pins_->load(), kDevices);
    }
  }
}

// Holds the reader at one device until the test opens it.
class Hold {
 public:
  void At() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    // Bounded, so that a server that waits here instead of answering cannot hang the test.
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  bool AwaitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [this] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

TEST(StatusRoutes, LargeTrainLeavesTheHealthEndpointsFree) {
  constexpr size_t kDevices = 3000;
  constexpr size_t kHeldAt = kDevices / 2;
  Hold hold;
  auto source = std::make_shared<FakeSource>(kDevices, [&hold](size_t i) {
    if (i == kHeldAt) hold.At();
    std::vector<status::ReceivedDeviceProperty> properties;
    for (int p = 0; p < 10; ++p) {
      properties.push_back(
          {fmt::format("property{}", p), fmt::format("value {}", i), p != 3, kPolled});
    }
    return Device(fmt::format("device-{:04}", i), i % 7 != 0, static_cast<int64_t>(i % 5),
                  std::move(properties));
  });
  auto health = health::NewRouter("varnel");
  ASSERT_TRUE(health.has_value());
  FakeClock clock;
  ASSERT_TRUE(
      RegisterRoutes(**health, source, {.rolling_stock_number = "4711"}, clock).has_value());
  WaitGroup wg;
  async::StartedServer server =
      async::StartServerWithOptions(wg, "127.0.0.1", 0, (*health)->AsHandler(), {});
  ASSERT_GT(server.port, 0);

  auto page = async::testing::TestConnection::Dial(server.port, 20s);
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->Send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  ASSERT_TRUE(hold.AwaitReached());
  // Half the page is written and its writer waits: the health endpoints answer meanwhile.
  for (const char* path : {"/livez", "/readyz", "/infoz"}) {
    SCOPED_TRACE(path);
    auto reply = async::testing::Fetch(server.port, "GET", path);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
  }
  hold.Open();

  auto reply = page->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(Occurrences(reply->body, "<section class=\"device"), kDevices);
  EXPECT_THAT(reply->body, HasSubstr(">device-2999 <span"));
  EXPECT_THAT(reply->body,
              HasSubstr("3000 devices, <span class=\"state unavailable\">429 unavailable"));

  auto json = page->RoundTrip("GET", "/status.json");
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_EQ(json->headers["content-type"], "application/json");
  const Json j = Json::parse(json->body, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["Device"].size(), kDevices);
  EXPECT_EQ(j["Device"][kDevices - 1]["errorCounter"], 4);

  server.shutdown();
  EXPECT_TRUE(wg.WaitFor(10s));
}

TEST(StatusRoutes, StreamedPagesArriveWholeAlsoToSlowAndHttp10Clients) {
  auto source = std::make_shared<FakeSource>(Train(3000, 25));
  auto health = health::NewRouter("varnel");
  ASSERT_TRUE(health.has_value());
  FakeClock clock;
  const PageOptions options{.rolling_stock_number = "4711"};
  ASSERT_TRUE(RegisterRoutes(**health, source, options, clock).has_value());
  WaitGroup wg;
  async::StartedServer server =
      async::StartServerWithOptions(wg, "127.0.0.1", 0, (*health)->AsHandler(), {});
  ASSERT_GT(server.port, 0);
  const std::string html = RenderHtml(*source, options, clock.Now());
  const std::string json = RenderJson(*source, options, clock.Now());

  // A slow client (16 KiB every 2 ms, about 1 s for the page), the page then the JSON on one
  // kept-alive connection.
  auto slow = async::testing::TestConnection::Dial(server.port, 20s);
  ASSERT_TRUE(slow.has_value());
  slow->ReadSlowly(size_t{16} << 10, 2ms);
  for (const auto& [path, expected] : {std::pair{kStatusPath, &html}, {kStatusJsonPath, &json}}) {
    SCOPED_TRACE(path);
    auto reply = slow->RoundTrip("GET", path);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->chunked);
    EXPECT_EQ(reply->headers["cache-control"], "no-store");
    EXPECT_EQ(reply->body.size(), expected->size());
    EXPECT_TRUE(reply->body == *expected);
  }

  // HTTP/1.0: the page ends where the connection closes.
  auto old = async::testing::TestConnection::Dial(server.port, 20s);
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(old->Send("GET /status HTTP/1.0\r\n\r\n").has_value());
  auto reply = old->ReadReply();
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_FALSE(reply->chunked);
  EXPECT_TRUE(reply->body == html);

  server.shutdown();
  EXPECT_TRUE(wg.WaitFor(10s));
}

}  // namespace
}  // namespace varnel::statuspage
