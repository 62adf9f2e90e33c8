// Poll latency of live SNMP devices with and without dead SNMPv3 devices beside them.
//
// 50 live devices (half v2c, half v3 authPriv) poll a local snmpd concurrently, each from its
// own thread at a fixed interval with a random phase. The same polls run once alone and once
// while 10 further v3 devices point at a port that never answers (time-out 1 s, polling
// without pause). The phases alternate to spread machine noise evenly; the figures of both
// are printed side by side. The dead devices must not move the live devices' median or p99
// latency by more than 20%.
//
//   snmp_isolation_bench [rounds-per-phase=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "varnel/snmp/client.h"

#include "tests/snmp/agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace varnel;
using namespace varnel::snmp;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kLive = 50;
constexpr int kDead = 10;
constexpr int kPollsPerRound = 20;
constexpr auto kInterval = 100ms;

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

std::unique_ptr<Conn> Make(const std::string& address, const Credential& credential,
                           Duration timeout) {
  Config cfg;
  cfg.credentials["default"] = credential;
  auto conn = GetConn(cfg, "default", address, timeout, 50);
  if (!conn || !(*conn)->Connect()) {
    std::fprintf(stderr, "cannot connect to %s\n", address.c_str());
    std::exit(1);
  }
  return std::move(*conn);
}

// One round: every live device polls kPollsPerRound times; returns the latencies.
std::vector<double> Round(std::vector<std::unique_ptr<Conn>>& live,
                          const std::vector<std::string>& oids, std::atomic<int>& failures) {
  std::vector<double> samples;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (size_t d = 0; d < live.size(); ++d) {
    threads.emplace_back([&, d] {
      std::mt19937 rng(static_cast<unsigned>(d));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
      std::vector<double> mine;
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < kPollsPerRound; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = live[d]->Get(oids);
        auto took = Micros(std::chrono::steady_clock::now() - start).count();
        if (r && r->variables.size() == oids.size()) {
          mine.push_back(took);
        } else if (++failures == 1) {
          std::fprintf(stderr, "live poll failed: %s\n",
                       r ? "short answer" : r.error().Text().c_str());
        }
        next += kInterval;
        std::this_thread::sleep_until(next);
      }
      std::lock_guard lock(mu);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return samples;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto agent = snmp::testing::AgentProcess::Start(snmp::testing::AgentKind::kSnmpd);
  if (!agent) {
    std::fprintf(stderr, "agent: %s\n", agent.error().Text().c_str());
    return 1;
  }
  auto silent = snmp::testing::SilentPort::Open();
  if (!silent) return 1;

  Credential v2;
  v2.version = "2";
  v2.community = snmp::testing::kCommunity;
  std::vector<std::unique_ptr<Conn>> live;
  for (int d = 0; d < kLive; ++d) live.push_back(Make((*agent)->Address(), d % 2 ? V3() : v2, 2s));
  std::vector<std::string> oids;
  // The agent's own system group, answered in-process (no helper script per value).
  for (int i = 1; i <= 7; ++i) oids.push_back(".1.3.6.1.2.1.1." + std::to_string(i) + ".0");

  std::atomic<int> failures{0};
  (void)Round(live, oids, failures);  // warm-up: discovery, caches
  failures = 0;

  std::vector<double> alone, beside;
  std::atomic<long> dead_timeouts{0};
  for (int r = 0; r < rounds; ++r) {
    auto a = Round(live, oids, failures);
    alone.insert(alone.end(), a.begin(), a.end());

    std::atomic<bool> stop{false};
    std::vector<std::thread> dead;
    for (int d = 0; d < kDead; ++d) {
      dead.emplace_back([&] {
        auto conn = Make((*silent)->Address(), V3(), 1s);
        while (!stop) {
          if (!conn->Get(oids)) ++dead_timeouts;
        }
      });
    }
    std::this_thread::sleep_for(200ms);
    auto b = Round(live, oids, failures);
    beside.insert(beside.end(), b.begin(), b.end());
    stop = true;
    for (auto& t : dead) t.join();
  }

  double med_a = Quantile(alone, 0.5), med_b = Quantile(beside, 0.5);
  double p99_a = Quantile(alone, 0.99), p99_b = Quantile(beside, 0.99);
  std::printf(
      "snmp isolation: %d live devices (v2c and v3), %d dead v3 devices, %d rounds x %d polls\n",
      kLive, kDead, rounds, kPollsPerRound);
  std::printf("%-28s %12s %12s %8s\n", "live poll latency (us)", "alone", "beside dead", "change");
  std::printf("%-28s %12.0f %12.0f %+7.1f%%\n", "median", med_a, med_b,
              100 * (med_b - med_a) / med_a);
  std::printf("%-28s %12.0f %12.0f %+7.1f%%\n", "p99", p99_a, p99_b, 100 * (p99_b - p99_a) / p99_a);
  std::printf("samples %zu / %zu, live failures %d, dead-device time-outs %ld\n", alone.size(),
              beside.size(), failures.load(), dead_timeouts.load());
  bool ok = failures == 0 && med_b <= med_a * 1.2 && p99_b <= p99_a * 1.2;
  std::printf("%s: within 20%%\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 2;
}
