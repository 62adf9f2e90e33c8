#include "varnel/snmp/usm/key_cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::snmp::usm {
namespace {

using namespace std::chrono_literals;

CredentialKeysPtr Credential(PrivProtocol priv, const char* pass = "privpassword") {
  auto keys = MakeCredentialKeys(AuthProtocol::kSHA, priv, "authpassword", pass);
  return std::make_shared<const CredentialKeys>(std::move(*keys));
}

std::vector<uint8_t> Engine(uint8_t last) { return {0x80, 0x00, 0x1f, 0x88, 0x04, last}; }

// Counts callbacks and wakes the test when `want` have come.
class Collector {
 public:
  KeyCache::Ready Callback() {
    return [this](Result<LocalKeysPtr> r) {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // Waits at most 30 s for `want` results; the results so far.
  std::vector<Result<LocalKeysPtr>> Wait(int want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return static_cast<int>(results_.size()) >= want; });
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result<LocalKeysPtr>> results_;
};

// 4,000 sessions of one credential and engine ID asking at once, from several threads: one
// derivation, one shared result, every callback called once.
TEST(KeyCacheTest, ManySessionsOneCredentialAndEngineDeriveOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  KeyCache cache;
  const auto cred = Credential(PrivProtocol::kAES256C);  // Reeder: the slowest derivation
  const auto engine = Engine(1);
  Collector collector;
  std::atomic<int> immediate{0};
  std::vector<LocalKeysPtr> immediate_keys(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          if (auto keys = cache.Get(cred, engine, collector.Callback())) {
            ++immediate;
            immediate_keys[static_cast<std::size_t>(t)] = *keys;
          }
        }
      });
    }
  }
  // Callbacks only for the calls that did not get the keys at once.
  const int want_callbacks = kThreads * kPerThread - immediate.load();
  auto results = collector.Wait(want_callbacks);
  ASSERT_EQ(static_cast<int>(results.size()), want_callbacks);
  ASSERT_GT(want_callbacks, 0);  // the first Get never derives on the caller's thread
  LocalKeysPtr first = results.front().value();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get(), first.get());
  }
  for (const auto& k : immediate_keys) {
    if (k) {
      EXPECT_EQ(k.get(), first.get());
    }
  }
  EXPECT_EQ(cache.derivations(), 1);
  EXPECT_EQ(first->priv_key, LocalizeKeys(*cred, engine)->priv_key);

  // Later sessions get the same keys at once and no callback.
  bool called = false;
  auto again = cache.Get(cred, engine, [&](Result<LocalKeysPtr>) { called = true; });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first.get());
  EXPECT_EQ(cache.derivations(), 1);
  EXPECT_FALSE(called);
}

TEST(KeyCacheTest, EachCredentialAndEngineHasItsOwnKeys) {
  KeyCache cache;
  const auto a = Credential(PrivProtocol::kAES, "privpassword");
  const auto b = Credential(PrivProtocol::kAES, "otherpassword");
  Collector collector;
  for (const auto& cred : {a, b}) {
    for (uint8_t e : {uint8_t{1}, uint8_t{2}}) {
      ASSERT_FALSE(cache.Get(cred, Engine(e), collector.Callback()).has_value());
    }
  }
  auto results = collector.Wait(4);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(cache.derivations(), 4);
  std::vector<Key> priv_keys;
  for (const auto& cred : {a, b}) {
    for (uint8_t e : {uint8_t{1}, uint8_t{2}}) {
      auto keys = cache.Get(cred, Engine(e), nullptr);
      ASSERT_TRUE(keys.has_value());
      EXPECT_EQ((*keys)->priv_key, LocalizeKeys(*cred, Engine(e))->priv_key);
      for (const auto& k : priv_keys) EXPECT_FALSE(k == (*keys)->priv_key);
      priv_keys.push_back((*keys)->priv_key);
    }
  }
}

// A callback may ask the cache again (an event loop resuming its sessions at once).
TEST(KeyCacheTest, CallbacksMayCallBackIn) {
  KeyCache cache;
  const auto cred = Credential(PrivProtocol::kDES);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool again_ready = false;
  ASSERT_FALSE(cache.Get(cred, Engine(3), [&](Result<LocalKeysPtr> r) {
    ASSERT_TRUE(r);
    auto again = cache.Get(cred, Engine(3), nullptr);
    std::lock_guard lock(mu);
    again_ready = again.has_value() && again->get() == r->get();
    done = true;
    cv.notify_all();
  }));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
  EXPECT_TRUE(again_ready);
}

// Destroying the cache with work queued answers every waiter once, with keys or
// kErrKeyCacheStopped; nobody waits for ever.
TEST(KeyCacheTest, StoppingAnswersEveryWaiter) {
  constexpr int kEngines = 50;
  std::atomic<int> keys{0};
  std::atomic<int> stopped{0};
  {
    KeyCache cache;
    const auto cred = Credential(PrivProtocol::kAES192C);
    for (int e = 0; e < kEngines; ++e) {
      cache.Get(cred, Engine(static_cast<uint8_t>(e)), [&](Result<LocalKeysPtr> r) {
        if (r) {
          ++keys;
        } else {
          EXPECT_TRUE(r.error().Is(kErrKeyCacheStopped));
          ++stopped;
        }
      });
    }
  }
  EXPECT_EQ(keys + stopped, kEngines);
  EXPECT_GT(stopped.load(), 0);
}

}  // namespace
}  // namespace varnel::snmp::usm
