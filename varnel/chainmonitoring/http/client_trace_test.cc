#include "varnel/chainmonitoring/http/client_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/chainmonitoring/http/path_pattern_matcher.h"
#include "varnel/chainmonitoring/http/tracing_client.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"

namespace varnel::chainmonitoring::http {
namespace {

using varnel::testing::FakeClock;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PathPatternMatcherTest, LaterPatternsFirst) {
  PathPatternMatcher matcher;
  ASSERT_TRUE(matcher.AddPattern("/a/*"));
  ASSERT_TRUE(matcher.AddPattern("/a/:id"));
  ASSERT_TRUE(matcher.AddPattern("/b/c"));
  struct Case {
    std::string path, match;
  };
  const Case cases[] = {
      {"/a/5", "/a/:id"}, {"/a/", "/a/:id"},  // the parameter matches the empty last segment
      {"/a/5/x", "/a/*"}, {"/a/5/", "/a/*"}, {"/b/c", "/b/c"},
      {"/a", ""},         {"/b/c/", ""},  // a trailing "/" is one more segment
      {"b/c", ""},        {"/B/c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = matcher.GetMatch(c.path);
    if (c.match.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(kErrNoPatternMatch));
      EXPECT_EQ(got.error().Text(), "path \"" + c.path + "\" cannot be matched to a pattern");
    } else {
      EXPECT_EQ(got.value_or("error"), c.match);
    }
  }
  EXPECT_FALSE(PathPatternMatcher().GetMatch("/").has_value());
}

TEST(RemoveExtraSeparatorsTest, Cases) {
  EXPECT_EQ(RemoveExtraSeparators(""), "");
  EXPECT_EQ(RemoveExtraSeparators("_"), "");
  EXPECT_EQ(RemoveExtraSeparators("_api_devices_id"), "api_devices_id");
  EXPECT_EQ(RemoveExtraSeparators("__a___b__"), "a_b");
}

class ClientTraceTest : public ::testing::Test {
 protected:
  ClientTraceTest() {
    config_.service = "svc";
    (void)spooler_.Configure(&config_);
  }
  // The samples of the histogram with this title, or none when it was never created.
  std::vector<double> Samples(const std::string& title) {
    std::vector<double> out;
    (void)store_.ForEachMetric([&](const std::string&, Identifiable& m) -> Result<> {
      if (m.GetTitle() == title) out = dynamic_cast<HistogramMetric&>(m).GetValues();
      return {};
    });
    return out;
  }

  Config config_;
  FakeClock wall_;
  Store store_{wall_};
  Spooler spooler_{store_, wall_};
};

TEST_F(ClientTraceTest, RefusesInvalidTitles) {
  for (std::string title : {"", "a b", "a/b"}) {
    auto trace = WithClientTrace(title, spooler_);
    ASSERT_FALSE(trace.has_value());
    EXPECT_TRUE(trace.error().Is(kErrInvalidTitle));
    EXPECT_EQ(trace.error().Text(),
              "invalid title name '" + title + "', contains spaces or special characters");
  }
}

TEST_F(ClientTraceTest, StartPointAndTruncation) {
  // Every clock reading adds 1.9999 ms; each event below reads the clock once, so a duration
  // spanning n further readings is n × 1.9999 ms, truncated to whole milliseconds.
  FakeClock clock;
  clock.StepOnRead(std::chrono::nanoseconds(1'999'900));
  struct Case {
    std::string name;
    bool lookup, connect;
    double ms;
  };
  const Case cases[] = {
      {"lookup, 2 attempts, ready", true, true, 7},  // 4 × 1.9999
      {"2 attempts, ready", false, true, 5},         // 3 × 1.9999
      {"reused", false, false, 1},                   // 1.9999
  };
  std::vector<double> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trace = std::move(WithClientTrace("T", spooler_, clock).value());
    EXPECT_TRUE(trace->GetDuration().error().Is(kErrZeroEndTime));
    if (c.lookup) trace->OnLookupStart();
    if (c.connect) trace->OnConnectStart();
    if (c.connect) trace->OnConnectStart();  // a second attempt does not move the start
    trace->OnConnectionObtained();
    ASSERT_TRUE(trace->End(200, "/"));
    EXPECT_TRUE(trace->IsSuccess());
    want.push_back(c.ms);
  }
  EXPECT_EQ(Samples("T_2xx"), want);
}

TEST_F(ClientTraceTest, StatusClasses) {
  FakeClock clock;
  clock.StepOnRead(std::chrono::milliseconds(1));
  struct Case {
    long status;
    std::string histogram;  // empty: not recorded
    bool success;
  };
  const Case cases[] = {
      {100, "", true},       {199, "", true},       {200, "T_2xx", true},  {204, "T_2xx", true},
      {299, "T_2xx", true},  {300, "", false},      {304, "", false},      {399, "", false},
      {400, "T_4xx", false}, {499, "T_4xx", false}, {500, "T_5xx", false}, {503, "T_5xx", false},
      {599, "T_5xx", false}, {600, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t before = Samples(c.histogram).size();
    auto trace = std::move(WithClientTrace("T", spooler_, clock).value());
    trace->OnConnectionObtained();
    auto r = trace->End(c.status, "/x");
    EXPECT_EQ(trace->IsSuccess(), c.success);
    if (c.histogram.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(kErrNotInterested));
      EXPECT_EQ(r.error().Text(), "not interested in response code " + std::to_string(c.status));
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(Samples(c.histogram).size(), before + 1);
    }
  }
  EXPECT_THAT(Samples("T_1xx"), IsEmpty());
  EXPECT_THAT(Samples("T_3xx"), IsEmpty());
}

TEST_F(ClientTraceTest, PatternBecomesPartOfTheTitle) {
  FakeClock clock;
  clock.StepOnRead(std::chrono::milliseconds(3));
  PathPatternMatcher matcher;
  ASSERT_TRUE(matcher.AddPattern("/api/devices/:id"));
  ASSERT_TRUE(matcher.AddPattern("/"));
  auto trace = std::move(WithPatternMatchingClientTrace("Up", &matcher, spooler_, clock).value());
  trace->OnConnectionObtained();
  ASSERT_TRUE(trace->End(404, "/api/devices/7"));
  EXPECT_THAT(Samples("Up_api_devices_id_4xx"), ElementsAre(3));

  // The pattern "/" gives an empty part, which is left out.
  trace = std::move(WithPatternMatchingClientTrace("Up", &matcher, spooler_, clock).value());
  trace->OnConnectionObtained();
  ASSERT_TRUE(trace->End(200, "/"));
  EXPECT_THAT(Samples("Up_2xx"), ElementsAre(3));

  trace = std::move(WithPatternMatchingClientTrace("Up", &matcher, spooler_, clock).value());
  trace->OnConnectionObtained();
  EXPECT_TRUE(trace->End(200, "/other").error().Is(kErrNoPatternMatch));

  // Without any connection event there is no start.
  trace = std::move(WithClientTrace("Up", spooler_, clock).value());
  EXPECT_TRUE(trace->End(200, "/").error().Is(kErrZeroStartTime));
}

// A transport that reports a fresh connection (lookup, attempt, ready) and then answers with
// `status`, or fails without a response when it is 0.
class FakeTransport final : public varnel::http::HttpClient {
 public:
  Result<varnel::http::HttpResponse> Do(const varnel::http::HttpRequest& /*request*/,
                                        varnel::http::HttpEvents* events) override {
    ++requests;
    if (events != nullptr) {
      events->OnLookupStart();
      events->OnConnectStart();
      events->OnConnectionObtained();
    }
    if (status == 0) return Fail(Error("Put \"http://h/x\": Empty reply from server"));
    return varnel::http::HttpResponse{status};
  }
  long status = 200;
  int requests = 0;
};

// Counts the events that reach the layer above the tracing layer.
struct CountingEvents final : varnel::http::HttpEvents {
  void OnLookupStart() override { ++n; }
  void OnConnectStart() override { ++n; }
  void OnConnectionObtained() override { ++n; }
  int n = 0;
};

TEST_F(ClientTraceTest, TracingLayerEndsTheTraceOnlyWithAResponse) {
  varnel::testing::LogCapture logs;
  FakeClock clock;
  clock.StepOnRead(std::chrono::milliseconds(1));
  FakeTransport transport;
  TracingClient traced("T", transport, nullptr, spooler_, clock);
  varnel::http::HttpRequest request;
  request.method = "PUT";
  request.url = varnel::http::ParseUrl("http://h/x").value();

  // Lookup start, attempt, ready, end: three readings from the lookup start. The events also
  // reach the layer above.
  CountingEvents outer;
  auto r = traced.Do(request, &outer);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(outer.n, 3);
  EXPECT_THAT(Samples("T_2xx"), ElementsAre(3));

  // No response: the error is passed up unchanged and nothing is recorded.
  transport.status = 0;
  r = traced.Do(request, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Put \"http://h/x\": Empty reply from server");
  EXPECT_THAT(Samples("T_2xx"), ElementsAre(3));
  EXPECT_EQ(logs.Count("cannot end HTTP client trace for request to http://h/x"), 0);

  // A title that cannot be traced: logged at debug level, the request still goes out.
  transport.status = 204;
  TracingClient untraceable("a b", transport, nullptr, spooler_, clock);
  r = untraceable.Do(request, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_code, 204);
  const auto lines = logs.With("cannot set up HTTP client trace for request to http://h/x");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kDebug);
  EXPECT_EQ(lines[0].error, "invalid title name 'a b', contains spaces or special characters");
  EXPECT_EQ(transport.requests, 3);
}

}  // namespace
}  // namespace varnel::chainmonitoring::http
