// Poll latency of live SNMP devices with and without dead SNMPv3 devices beside them, in the
// service's own arrangement: every device is a coroutine on the SNMP engine's event loop.
//
// 50 live devices (half v2c, half v3 authPriv SHA/AES) poll a local snmpd, each at a fixed
// interval from a random phase, with `co_await AsyncGet` on the engine's executor; no thread
// per device. Rounds come in pairs, interleaved: the live devices alone, then the same polls
// while 10 further v3 devices point at a port that never answers (time-out 1 s, polling back
// to back, on the same loop). Every connection is made before any timing. For each pair the
// ratios beside/alone of the live devices' median and p99 latency are printed; the verdict
// takes the median of the per-pair ratios, so that one noisy round on a shared machine does
// not decide it. PASS (exit 0) when the median p99 ratio is below 1.10 and no live poll
// failed; FAIL (exit 2) otherwise; exit 1 when the set-up fails or a round overruns its bound.
//
//   snmp_isolation_bench [pairs=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "varnel/coro/coro.h"
#include "varnel/snmp/client.h"
#include "varnel/snmp/engine.h"

#include "tests/snmp/agent_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace varnel;
using namespace varnel::snmp;
using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kLive = 50;
constexpr int kDead = 10;
constexpr int kDefaultPairs = 5;
constexpr int kMaxPairs = 100;
constexpr int kPollsPerRound = 40;
constexpr auto kInterval = 100ms;
constexpr auto kLiveTimeout = 2s;
constexpr auto kDeadTimeout = 1s;
// The dead devices start this long before the live round, so that their requests are in
// flight from its first poll.
constexpr auto kDeadLead = 200ms;
// The live devices' first polls fall in [now + kStartDelay, now + kStartDelay + kInterval).
constexpr auto kStartDelay = 50ms;
// A live round ends within its polls' worst case (each one waits at most for the interval
// and its time-out); a dead device's request may need a discovery and a request, each
// bounded by the time-out. Beyond these bounds plus this margin the run is abandoned.
constexpr auto kOverrunMargin = 5s;
constexpr auto kLiveRoundBound =
    kStartDelay + kInterval + kPollsPerRound * (kInterval + kLiveTimeout);
constexpr auto kDeadStopBound = 2 * kDeadTimeout;
// A dead device's polls per round, far above what the round's length allows at one per
// time-out; it stops earlier when the live round ends.
constexpr int kMaxDeadPolls = 1000;
constexpr double kMaxP99Ratio = 1.10;

Credential V3() {
  Credential c;
  c.version = "3";
  c.user = snmp::testing::V3UserName("SHA", "AES");
  c.security_level = "authPriv";
  c.auth_protocol = "SHA";
  c.auth_pass = snmp::testing::kAuthPass;
  c.priv_protocol = "AES";
  c.priv_pass = snmp::testing::kPrivPass;
  return c;
}

// The connection, keys derived, not yet connected.
std::unique_ptr<Conn> Make(const std::string& address, const Credential& credential,
                           Duration timeout) {
  Config cfg;
  cfg.credentials["default"] = credential;
  auto conn = GetConn(cfg, "default", address, timeout, kMaxOIDsPerRequest);
  if (!conn) {
    std::fprintf(stderr, "cannot make a connection to %s: %s\n", address.c_str(),
                 conn.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*conn);
}

// What one live device saw in one round.
struct LiveLog {
  std::vector<double> latencies_us;
  int failures = 0;
  std::string first_error;
};

// Connects every device in turn, on the loop they will poll from.
coro::Task<Result<>> ConnectEach(std::vector<Conn*> conns) {
  for (Conn* conn : conns) {
    Result<> r = co_await conn->AsyncConnect();
    if (!r) co_return r;
  }
  co_return Result<>{};
}

// One live device's round: kPollsPerRound polls, the first at `first`, then every kInterval.
coro::Task<LiveLog> LiveDevice(Conn* conn, const std::vector<std::string>* oids,
                               SteadyClock::time_point first) {
  asio::steady_timer tick(co_await asio::this_coro::executor, first);
  LiveLog log;
  log.latencies_us.reserve(kPollsPerRound);
  for (int i = 0; i < kPollsPerRound; ++i) {
    co_await tick.async_wait(asio::use_awaitable);
    const auto start = SteadyClock::now();
    Result<Response> r = co_await conn->AsyncGet(*oids);
    const double took = Micros(SteadyClock::now() - start).count();
    if (r && r->variables.size() == oids->size()) {
      log.latencies_us.push_back(took);
    } else if (++log.failures == 1) {
      log.first_error = r ? "short answer" : r.error().Text();
    }
    tick.expires_at(tick.expiry() + kInterval);
  }
  co_return log;
}

// One dead device: polls back to back until `stop`, `deadline` or kMaxDeadPolls; returns the
// number of failed polls (each a time-out).
coro::Task<int> DeadDevice(Conn* conn, const std::vector<std::string>* oids,
                           const std::atomic<bool>* stop, SteadyClock::time_point deadline) {
  int timeouts = 0;
  for (int i = 0; i < kMaxDeadPolls && !stop->load() && SteadyClock::now() < deadline; ++i) {
    Result<Response> r = co_await conn->AsyncGet(*oids);
    if (!r) ++timeouts;
  }
  co_return timeouts;
}

// Waits for every future until `deadline`; false when one is not ready by then.
template <class T>
bool WaitAll(const std::vector<std::future<T>>& futures, SteadyClock::time_point deadline) {
  return std::all_of(futures.begin(), futures.end(), [&](const std::future<T>& f) {
    return f.wait_until(deadline) == std::future_status::ready;
  });
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

// The median, the mean of the middle two for an even count.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Bench {
 public:
  Bench(std::unique_ptr<snmp::testing::AgentProcess> agent,
        std::unique_ptr<snmp::testing::SilentPort> silent)
      : agent_(std::move(agent)), silent_(std::move(silent)) {
    Credential v2;
    v2.version = "2";
    v2.community = snmp::testing::kCommunity;
    for (int d = 0; d < kLive; ++d) {
      live_.push_back(Make(agent_->Address(), d % 2 ? V3() : v2, kLiveTimeout));
    }
    for (int d = 0; d < kDead; ++d) dead_.push_back(Make(silent_->Address(), V3(), kDeadTimeout));
    // The agent's own system group, answered in-process (no helper script per value).
    for (int i = 1; i <= 7; ++i) oids_.push_back(".1.3.6.1.2.1.1." + std::to_string(i) + ".0");
  }

  void ConnectAll() {
    std::vector<Conn*> conns;
    for (auto& c : live_) conns.push_back(c.get());
    for (auto& c : dead_) conns.push_back(c.get());
    auto done = asio::co_spawn(executor_, ConnectEach(std::move(conns)), asio::use_future);
    if (done.wait_for(kOverrunMargin) != std::future_status::ready) Abandon("connecting");
    if (Result<> r = done.get(); !r) {
      std::fprintf(stderr, "cannot connect: %s\n", r.error().Text().c_str());
      Abandon(nullptr);
    }
  }

  // One round of the live devices, the dead ones polling beside them when `beside_dead`;
  // returns the live latencies and adds to the failure and time-out counts.
  std::vector<double> Round(bool beside_dead) {
    std::atomic<bool> stop{false};
    std::vector<std::future<int>> dead;
    if (beside_dead) {
      const auto deadline = SteadyClock::now() + kDeadLead + kLiveRoundBound;
      for (auto& conn : dead_) {
        dead.push_back(asio::co_spawn(executor_, DeadDevice(conn.get(), &oids_, &stop, deadline),
                                      asio::use_future));
      }
      std::this_thread::sleep_for(kDeadLead);
    }

    const auto start = SteadyClock::now() + kStartDelay;
    std::uniform_int_distribution<long> phase(0, kInterval.count() - 1);
    std::vector<std::future<LiveLog>> live;
    for (auto& conn : live_) {
      const auto first = start + std::chrono::milliseconds(phase(rng_));
      live.push_back(
          asio::co_spawn(executor_, LiveDevice(conn.get(), &oids_, first), asio::use_future));
    }
    if (!WaitAll(live, SteadyClock::now() + kLiveRoundBound + kOverrunMargin)) {
      Abandon("a live round");
    }
    stop = true;
    if (!WaitAll(dead, SteadyClock::now() + kDeadStopBound + kOverrunMargin)) {
      Abandon("stopping the dead devices");
    }

    std::vector<double> samples;
    for (auto& f : live) {
      LiveLog log = f.get();
      samples.insert(samples.end(), log.latencies_us.begin(), log.latencies_us.end());
      if (log.failures > 0 && failures_ == 0) {
        std::fprintf(stderr, "live poll failed: %s\n", log.first_error.c_str());
      }
      failures_ += log.failures;
    }
    for (auto& f : dead) dead_timeouts_ += f.get();
    return samples;
  }

  void ResetCounts() {
    failures_ = 0;
    dead_timeouts_ = 0;
  }
  [[nodiscard]] long Failures() const { return failures_; }
  [[nodiscard]] long DeadTimeouts() const { return dead_timeouts_; }

 private:
  // Coroutines may still run on the engine's loop and use the connections: stop the agent
  // (by its pid, and remove its files) and leave without destroying anything else.
  [[noreturn]] void Abandon(const char* what) {
    if (what) std::fprintf(stderr, "%s did not finish within its bound\n", what);
    agent_.reset();
    std::fflush(nullptr);
    std::_Exit(1);
  }

  std::unique_ptr<snmp::testing::AgentProcess> agent_;
  std::unique_ptr<snmp::testing::SilentPort> silent_;
  asio::any_io_executor executor_ = Engine::Default()->Executor();
  std::vector<std::unique_ptr<Conn>> live_;
  std::vector<std::unique_ptr<Conn>> dead_;
  std::vector<std::string> oids_;
  std::mt19937 rng_{1};
  long failures_ = 0;
  long dead_timeouts_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, kMaxPairs) : kDefaultPairs;
  auto agent = snmp::testing::AgentProcess::Start(snmp::testing::AgentKind::kSnmpd);
  if (!agent) {
    std::fprintf(stderr, "agent: %s\n", agent.error().Text().c_str());
    return 1;
  }
  auto silent = snmp::testing::SilentPort::Open();
  if (!silent) {
    std::fprintf(stderr, "silent port: %s\n", silent.error().Text().c_str());
    return 1;
  }

  Bench bench(std::move(*agent), std::move(*silent));
  bench.ConnectAll();
  (void)bench.Round(false);  // warm-up: v3 discovery, caches
  bench.ResetCounts();

  std::vector<double> alone_all, beside_all, median_ratios, p99_ratios;
  std::printf(
      "snmp isolation: %d live devices (v2c and v3), %d dead v3 devices, one event loop\n"
      "%d pairs of rounds (alone, beside dead) x %d polls per device every %lld ms\n",
      kLive, kDead, pairs, kPollsPerRound, static_cast<long long>(kInterval.count()));
  std::printf("%-6s %12s %12s %7s %12s %12s %7s\n", "pair", "median alone", "beside", "ratio",
              "p99 alone", "beside", "ratio");
  for (int p = 1; p <= pairs; ++p) {
    std::vector<double> alone = bench.Round(false);
    std::vector<double> beside = bench.Round(true);
    const double med_a = Quantile(alone, 0.5), med_b = Quantile(beside, 0.5);
    const double p99_a = Quantile(alone, 0.99), p99_b = Quantile(beside, 0.99);
    median_ratios.push_back(med_b / med_a);
    p99_ratios.push_back(p99_b / p99_a);
    std::printf("%-6d %12.0f %12.0f %7.3f %12.0f %12.0f %7.3f\n", p, med_a, med_b,
                median_ratios.back(), p99_a, p99_b, p99_ratios.back());
    std::fflush(stdout);
    alone_all.insert(alone_all.end(), alone.begin(), alone.end());
    beside_all.insert(beside_all.end(), beside.begin(), beside.end());
  }

  const double med_a = Quantile(alone_all, 0.5), med_b = Quantile(beside_all, 0.5);
  const double p99_a = Quantile(alone_all, 0.99), p99_b = Quantile(beside_all, 0.99);
  std::printf("%-28s %12s %12s %8s\n", "live poll latency (us), all", "alone", "beside dead",
              "change");
  std::printf("%-28s %12.0f %12.0f %+7.1f%%\n", "median", med_a, med_b,
              100 * (med_b - med_a) / med_a);
  std::printf("%-28s %12.0f %12.0f %+7.1f%%\n", "p99", p99_a, p99_b, 100 * (p99_b - p99_a) / p99_a);
  const double median_ratio = Median(median_ratios), p99_ratio = Median(p99_ratios);
  std::printf("median of per-pair ratios: median %.3f, p99 %.3f\n", median_ratio, p99_ratio);
  std::printf("samples %zu / %zu, live failures %ld, dead-device time-outs %ld\n", alone_all.size(),
              beside_all.size(), bench.Failures(), bench.DeadTimeouts());
  const bool ok = bench.Failures() == 0 && p99_ratio < kMaxP99Ratio;
  std::printf("%s: median p99 ratio %s 1.10, %s live failures\n", ok ? "PASS" : "FAIL",
              p99_ratio < kMaxP99Ratio ? "below" : "not below", bench.Failures() ? "with" : "no");
  return ok ? 0 : 2;
}
