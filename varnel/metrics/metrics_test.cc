/*
 * Checks the metrics component from configuration to scraped text. The fixture gives each test its
 * own registry, fake clock and chain-monitoring store, so that tests share no counts and the
 * 60-second delay costs no real time. Most sends go through Client with a fake transport, and the
 * results are read back as exposition text and as a map of rates. Configure has to run before a
 * send for it to be recorded, and a pending build-information task has to be stopped or run out
 * before the wait group is awaited.
 */
#include "varnel/metrics/metrics.h"

#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>

#include "varnel/metrics/client.h"
#include "varnel/metrics/exposition.h"
#include "varnel/testing/fake_clock.h"

namespace varnel::metrics {
namespace {

using varnel::testing::FakeClock;

using chainmonitoring::kzv::Prefix;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the Prometheus section of a configuration; passing a null pointer to MakeConfig instead
// leaves the section out.
std::shared_ptr<PrometheusConfig> Prom(bool enabled, int64_t port) {
  auto p = std::make_shared<PrometheusConfig>();
  p->enabled = enabled;
  p->port = port;
  return p;
}

Config MakeConfig(bool chain_monitoring, std::shared_ptr<PrometheusConfig> prom) {
  Config c;
  c.chain_monitoring = chain_monitoring;
  c.prometheus = std::move(prom);
  return c;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 tells zlib to expect a gzip header and trailer
  // rather than a zlib one.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One mebibyte bounds the test bodies. Z_FINISH reports Z_STREAM_END only if all the output
  // fits, so a larger body would fail the check below instead of being cut short.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // Shrinks the buffer to the bytes really written, so that comparing it with the plain body is
  // exact.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// A PUT of `body` to `url`, parsed as a client parses it when it is made.
http::HttpRequest Put(const std::string& url, const std::string& body) {
  http::HttpRequest request;
  request.method = "PUT";
  request.url = http::ParseUrl(url).value();
  request.body = body;
  return request;
}

// Answers every request with a fixed status, or fails as a transport without a response.
class FakeHttpClient final : public http::HttpClient {
 public:
  Result<http::HttpResponse> Do(const http::HttpRequest& request,
                                http::HttpEvents* /*events*/) override {
    // Noted before the failure branch, so sends without a response are counted as well.
    requests.push_back(request.url.text);
    // Status 0 is this fake's sign for a transport error; no HttpResponse is made.
    if (status == 0) return Fail(Error("dial tcp: connection refused"));
    return http::HttpResponse{status};
  }
  long status = 200;
  std::vector<std::string> requests;
};

// A Metrics instance with its own registry, fake clock and chain-monitoring store.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() : spooler_(store_, clock_, "/nonexistent"), metrics_(registry_, clock_, spooler_) {}
  ~MetricsTest() override {
    // The task sleeps on the fake clock, which nobody advances any more. Without this stop, Wait
    // would block for good whenever a test leaves the task pending.
    stop_.request_stop();
    wg_.Wait();
  }

  Result<> Configure(const Config& c, const BuildInfoConfig* build = nullptr) {
    return metrics_.Configure(stop_.get_token(), wg_, &c, build);
  }

  // Every chain-monitoring rate: "<title>,<subtitle>" -> value.
  std::map<std::string, uint64_t> Rates() {
    std::map<std::string, uint64_t> out;
    auto r = store_.ForEachMetric([&](const std::string&, chainmonitoring::Identifiable& m) {
      // The store may hold other kinds of metric; the cast skips them.
      if (auto* rate = dynamic_cast<chainmonitoring::RateMetric*>(&m)) {
        out[rate->GetTitle()] = rate->GetValue();
      }
      return Result<>{};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  std::string Text() { return Exposition(*registry_); }

  FakeClock clock_;
  chainmonitoring::Store store_{clock_};
  chainmonitoring::Spooler spooler_;
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  std::stop_source stop_;
  WaitGroup wg_;
  // Last member, so destroyed first: it holds references to the clock and the spooler, and its
  // task uses the wait group.
  Metrics metrics_;
};

// Runs each configuration through Configure rather than Validate alone, which also proves that a
// rejected one leaves the instance unconfigured and serves nothing.
TEST(ConfigValidate, ErrorsAndAcceptedSections) {
  struct Case {
    const char* name;
    bool nil;
    Config config;
    const Sentinel* want;  // null: valid
  };
  // A port is demanded only of an enabled Prometheus section. Enabled with port 0 is refused even
  // beside chain monitoring, while disabled with port 0 passes as long as chain monitoring is on.
  const Case cases[] = {
      {"nil", true, {}, &kErrConfigNil},
      {"nothing enabled", false, MakeConfig(false, nullptr), &kErrNoMetricsTypesEnabled},
      {"prometheus disabled", false, MakeConfig(false, Prom(false, 9100)),
       &kErrNoMetricsTypesEnabled},
      {"enabled without port", false, MakeConfig(false, Prom(true, 0)), &kErrPortZero},
      {"port zero beside chain monitoring", false, MakeConfig(true, Prom(true, 0)), &kErrPortZero},
      {"chain monitoring only", false, MakeConfig(true, nullptr), nullptr},
      {"chain monitoring, prometheus off without port", false, MakeConfig(true, Prom(false, 0)),
       nullptr},
      {"prometheus only", false, MakeConfig(false, Prom(true, 9100)), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    chainmonitoring::Store store(clock);
    chainmonitoring::Spooler spooler(store, clock, "/nonexistent");
    // A new instance and registry for each case, because Configure is meant to be called once per
    // instance.
    Metrics m(std::make_shared<prometheus::Registry>(), clock, spooler);
    std::stop_source stop;
    WaitGroup wg;
    Result<> r = m.Configure(stop.get_token(), wg, c.nil ? nullptr : &c.config, nullptr);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(m.configured());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(*c.want));
      // The text must equal the sentinel's own, so Configure has to pass the error on without
      // adding a prefix.
      EXPECT_EQ(r.error().Text(), c.want->text);
      EXPECT_FALSE(m.configured());
      EXPECT_EQ(m.Serve(wg, "127.0.0.1").port, 0);
    }
    stop.request_stop();
    wg.Wait();
  }
}

TEST(MetricSet, RegistersEveryName) {
  // A registry that refuses a second registration of a name proves each one is taken.
  auto registry =
      std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  FakeClock clock;
  chainmonitoring::Store store(clock);
  chainmonitoring::Spooler spooler(store, clock, "/nonexistent");
  Metrics m(registry, clock, spooler);
  std::stop_source stop;
  WaitGroup wg;
  const Config config = MakeConfig(false, Prom(true, 9100));
  const BuildInfoConfig build = NewBuildInfoConfig("varnel", "1", "d", clock.Now());
  // The build information has to be passed, as "build_info" is registered only with it. The clock
  // never moves, so the name is taken by the registration and not by the delayed sample.
  ASSERT_TRUE(m.Configure(stop.get_token(), wg, &config, &build));
  for (const char* name :
       {"amqp_messages_total", "amqp_duration_time_seconds", "http_requests_total",
        "http_response_time_seconds", "http_send_count", "http_send_time_seconds", "udp_send_count",
        "udp_receive_count", "trainmode", "build_info"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(prometheus::BuildGauge().Name(name).Help("again").Register(*registry),
                 std::invalid_argument);
  }
  stop.request_stop();
  wg.Wait();
}

TEST_F(MetricsTest, RecordedSendsCarryHelpTextsAndKinds) {
  ASSERT_TRUE(Configure(MakeConfig(false, Prom(true, 9100))));
  FakeHttpClient http;
  Client client(Prefix::kToQUMA, http, metrics_, clock_);
  // One send is needed first: a family without samples is left out of the exposition, help text
  // included.
  ASSERT_TRUE(client.Do(Put("http://h/devicestatus", ""), nullptr));
  const std::string text = Text();
  EXPECT_THAT(text, HasSubstr("# HELP http_send_count The total number of HTTP request sends.\n"
                              "# TYPE http_send_count counter\n"));
  EXPECT_THAT(text, HasSubstr("# HELP http_send_time_seconds Duration of HTTP request sends.\n"
                              "# TYPE http_send_time_seconds histogram\n"));
}

TEST_F(MetricsTest, ChainMonitoringOnlyRegistersNothingAndServesNothing) {
  ASSERT_TRUE(Configure(MakeConfig(true, nullptr)));
  EXPECT_TRUE(registry_->Collect().empty());
  EXPECT_EQ(metrics_.Serve(wg_, "127.0.0.1").port, 0);
  EXPECT_EQ(wg_.count(), 0);  // no build-information task either
}

// Each case uses labels and a rate of its own, which is why every expected count is exactly 1
// although all cases share one registry and store.
TEST_F(MetricsTest, DoRecordsEverySendInBothSystems) {
  ASSERT_TRUE(Configure(MakeConfig(true, Prom(true, 9100))));
  FakeHttpClient http;
  Client client(Prefix::kToQUMA, http, metrics_, clock_);
  struct Case {
    const char* name;
    const char* url;
    long status;  // 0: no response
    const char* labels;
    const char* rate;  // "" when nothing goes to chain monitoring
  };
  // Labels appear in alphabetical order because prometheus::Labels is a sorted map. A send without
  // a response is expected under status 418 in both systems. The label keeps the decoded path as
  // it is, while the subtitle is trimmed and cleaned: "/a b//c/" stays so in Prometheus and
  // becomes "a_b_c" in the rate.
  const Case cases[] = {
      {"success", "http://127.0.0.1:8080/devicestatus", 204,
       R"({host="127.0.0.1:8080",method="PUT",path="/devicestatus",status="204"})",
       "ToQUMA_HTTP,devicestatus_PUT_204"},
      {"no response", "http://127.0.0.1:1/devicestatus", 0,
       R"({host="127.0.0.1:1",method="PUT",path="/devicestatus",status="418"})",
       "ToQUMA_HTTP,devicestatus_PUT_418"},
      {"query is not path", "http://h/api/?a=1/devicestatus", 500,
       R"({host="h",method="PUT",path="/api/",status="500"})", "ToQUMA_HTTP,api_PUT_500"},
      {"decoded path, cleaned subtitle", "http://h/a%20b//c/", 200,
       R"({host="h",method="PUT",path="/a b//c/",status="200"})", "ToQUMA_HTTP,a_b_c_PUT_200"},
      {"slashes only", "http://h:1//", 200, R"({host="h:1",method="PUT",path="//",status="200"})",
       "ToQUMA_HTTP,_PUT_200"},
      {"empty path", "http://h:2", 200, R"({host="h:2",method="PUT",path="",status="200"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rates pile up over the cases, so each one is judged by what it adds to this snapshot.
    const auto before = Rates();
    http.status = c.status;
    Result<http::HttpResponse> r = client.Do(Put(c.url, "{}"), nullptr);
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "dial tcp: connection refused");  // unchanged
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status_code, c.status);
    }
    const std::string text = Text();
    EXPECT_THAT(text, HasSubstr(std::string("http_send_count") + c.labels + " 1\n"));
    EXPECT_THAT(text, HasSubstr(std::string("http_send_time_seconds_count") + c.labels + " 1\n"));
    const auto after = Rates();
    // An empty path leaves the rates untouched, yet the Prometheus checks above still apply to it.
    if (*c.rate == '\0') {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after.size(), before.size() + 1);
      // Looks the key up before calling at(), so a missing rate shows as 0 against 1 instead of
      // throwing.
      EXPECT_EQ(after.count(c.rate) ? after.at(c.rate) : 0, 1u);
    }
  }
  EXPECT_EQ(http.requests.size(), std::size(cases));
}

TEST_F(MetricsTest, DurationUsesTheDefaultBucketsInSeconds) {
  ASSERT_TRUE(Configure(MakeConfig(false, Prom(true, 9100))));
  // The send takes 300 ms of the fake clock.
  class SlowHttp final : public http::HttpClient {
   public:
    explicit SlowHttp(FakeClock& clock) : clock_(clock) {}
    Result<http::HttpResponse> Do(const http::HttpRequest&, http::HttpEvents*) override {
      // Moves the clock that the Client was also given, so the send appears to last 300 ms without
      // any waiting.
      clock_.Advance(std::chrono::milliseconds(300));
      return http::HttpResponse{200};
    }
    FakeClock& clock_;
  } http(clock_);
  Client client(Prefix::kToQUMA, http, metrics_, clock_);
  ASSERT_TRUE(client.Do(Put("http://h/x", ""), nullptr));
  const std::string text = Text();
  const std::string labels = R"(host="h",method="PUT",path="/x",status="200")";
  // Buckets are cumulative and 0.3 lies between 0.25 and 0.5: every bound up to 0.25 stays at 0,
  // and every bound from 0.5 to +Inf counts the one send.
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25"}) {
    EXPECT_THAT(text,
                HasSubstr("http_send_time_seconds_bucket{" + labels + ",le=\"" + le + "\"} 0\n"));
  }
  for (const char* le : {"0.5", "1", "2.5", "5", "10", "+Inf"}) {
    EXPECT_THAT(text,
                HasSubstr("http_send_time_seconds_bucket{" + labels + ",le=\"" + le + "\"} 1\n"));
  }
  EXPECT_THAT(text, HasSubstr("http_send_time_seconds_sum{" + labels + "} 0.3\n"));
}

TEST_F(MetricsTest, NothingIsRecordedBeforeConfigure) {
  FakeHttpClient http;
  Client client(Prefix::kToQUMA, http, metrics_, clock_);
  // The send itself must still succeed; only the recording is skipped.
  EXPECT_TRUE(client.Do(Put("http://h/devicestatus", ""), nullptr));
  EXPECT_TRUE(registry_->Collect().empty());
  EXPECT_TRUE(Rates().empty());
}

TEST_F(MetricsTest, BuildInfoIsSetOnceAfterSixtySeconds) {
  // The half second is deliberate: it lets the last check show that the formatted start time drops
  // the fraction.
  const Time start = Time::FromUnixNanos(1'750'000'000'500'000'000);
  const BuildInfoConfig build = NewBuildInfoConfig("varnel", "1.2.3", "Mon Jun 2 2025", start);
  ASSERT_TRUE(Configure(MakeConfig(false, Prom(true, 9100)), &build));
  // Waits until the task is really asleep. Advancing earlier could let it start its 60 seconds
  // from an already moved clock, and the sample would then come late.
  clock_.AwaitSleepers(1);
  // The family is registered by now but has no sample, so its name must not appear.
  EXPECT_THAT(Text(), Not(HasSubstr("build_info")));
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_THAT(Text(), Not(HasSubstr("build_info")));
  // Completes 59 + 1 = 60 seconds, the exact end of the delay.
  clock_.Advance(std::chrono::seconds(1));
  wg_.Wait();  // the task leaves the wait group after setting the gauge
  // The labels come out sorted by name, not in the order of kBuildInfoLabels.
  const std::string want =
      "build_info{application_name=\"varnel\",build_date=\"Mon Jun 2 2025\","
      "compiler_version=\"" +
      std::string(CompilerVersion()) + "\",start_time=\"" + FormatRFC3339(start) +
      "\",version=\"1.2.3\"} 1\n";
  EXPECT_THAT(Text(), HasSubstr(want));
  EXPECT_THAT(FormatRFC3339(start), Not(HasSubstr(".")));  // whole seconds
}

TEST_F(MetricsTest, BuildInfoIsNeverSetWhenTheContextEndsFirst) {
  const BuildInfoConfig build = NewBuildInfoConfig("varnel", "1", "d", clock_.Now());
  ASSERT_TRUE(Configure(MakeConfig(false, Prom(true, 9100)), &build));
  clock_.AwaitSleepers(1);
  EXPECT_EQ(wg_.count(), 1);
  stop_.request_stop();
  // Returns only because the stop ends the sleep; the fake clock has not moved.
  wg_.Wait();
  // Goes well past the 60 seconds to show that no late sample follows.
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_THAT(Text(), Not(HasSubstr("build_info")));
}

TEST_F(MetricsTest, DisabledBuildInfoStartsNoTask) {
  BuildInfoConfig build = NewBuildInfoConfig("varnel", "1", "d", clock_.Now());
  // Only this flag differs from a configuration that starts the task, so the zero count is due to
  // it alone.
  build.enabled = false;
  ASSERT_TRUE(Configure(MakeConfig(false, Prom(true, 9100)), &build));
  EXPECT_EQ(wg_.count(), 0);
}

TEST(AcceptsGzip, Negotiation) {
  struct Case {
    const char* header;
    bool want;
  };
  // Matching ignores case and takes whole tokens, so "gzipx" does not count. A zero quality
  // refuses in any spelling, 0 or 0.0. An explicit "gzip;q=0" outranks a later "*", which speaks
  // only for codings that are not named.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0, deflate", false},
      {"br, deflate", false},
      {"*", true},
      {"gzip;q=0, *", false},
      {"identity, *;q=0", false},
      {"gzipx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.want);
  }
}

TEST(ExpositionHandler, CompressesWhenTheScraperAcceptsGzip) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto& calls =
      prometheus::BuildCounter().Name("snmp_calls").Help("SNMP calls.").Register(*registry);
  // The angle brackets in the label value check that the text format leaves them unescaped.
  calls.Add({{"device", "router<1>"}}).Increment(3);
  prometheus::BuildCounter().Name("unused_total").Help("Never used.").Register(*registry);
  router::Handler handler = NewExpositionHandler(registry);

  router::Request plain = router::Request::Make("GET", "/metrics");
  router::Response a = handler(plain);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), kExpositionContentType);
  EXPECT_FALSE(a.headers.Has("Content-Encoding"));
  EXPECT_THAT(a.body, HasSubstr("snmp_calls{device=\"router<1>\"} 3\n"));
  EXPECT_THAT(a.body, Not(HasSubstr("unused_total")));  // no samples, no lines

  router::Request zipped = router::Request::Make("GET", "/metrics");
  // The only difference from the first request, so the compression must come from this header.
  zipped.headers.Set("Accept-Encoding", "gzip, deflate");
  router::Response b = handler(zipped);
  EXPECT_EQ(b.headers.Get("Content-Encoding"), "gzip");
  // An assertion rather than an expectation, because the next lines index the first two bytes.
  ASSERT_GE(b.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(b.body[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(b.body[1]), 0x8b);
  // Nothing is recorded between the two requests, so the unpacked body must match the plain one
  // byte for byte.
  EXPECT_EQ(Gunzip(b.body), a.body);
}

}  // namespace
}  // namespace varnel::metrics
