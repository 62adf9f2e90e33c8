/*
 * Derives keys on one worker thread and hands each result to everyone who asked for it. On a miss,
 * Get adds the callback to the entry and queues the key; Run takes keys in order, derives with the
 * lock released, stores the result and then calls the callbacks. An entry with waiters is already
 * queued or being derived, so further requests only join its list.
 */
#include "varnel/snmp/usm/key_cache.h"

namespace varnel::snmp::usm {

// The thread may take mu_ before this constructor returns; worker_ is declared last, so the
// members Run uses already exist.
KeyCache::KeyCache() : worker_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

KeyCache::~KeyCache() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  std::vector<Ready> orphans;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : entries_) {
      for (auto& w : entry.waiters) orphans.push_back(std::move(w));
      entry.waiters.clear();
    }
  }
  for (auto& w : orphans) {
    if (w) w(Fail(kErrKeyCacheStopped));
  }
}

std::optional<LocalKeysPtr> KeyCache::Get(const CredentialKeysPtr& credential,
                                          std::span<const uint8_t> engine_id, Ready ready) {
  EntryKey key{credential.get(), std::string(engine_id.begin(), engine_id.end())};
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(key);
  Entry& entry = it->second;
  if (entry.keys) return entry.keys;
  // The map key holds a bare address. Owning the credential keeps that address from being reused
  // by another one while the entry lives.
  if (inserted) entry.credential = credential;
  if (entry.waiters.empty()) queue_.push_back(std::move(key));
  // An empty callback still marks the derivation as asked for.
  entry.waiters.push_back(ready ? std::move(ready) : Ready([](Result<LocalKeysPtr>) {}));
  wake_.notify_one();
  return std::nullopt;
}

int64_t KeyCache::derivations() const {
  std::lock_guard lock(mu_);
  return derivations_;
}

void KeyCache::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns at once when stop is requested, whatever is queued: the queue is then
  // left to the destructor, which answers its waiters.
  while (wake_.wait(lock, stop, [&] { return !queue_.empty(); }) && !stop.stop_requested()) {
    EntryKey key = std::move(queue_.front());
    queue_.pop_front();
    CredentialKeysPtr credential = entries_.at(key).credential;
    lock.unlock();
    const auto* engine_id = reinterpret_cast<const uint8_t*>(key.second.data());
    auto derived = LocalizeKeys(*credential, std::span(engine_id, key.second.size()));
    Result<LocalKeysPtr> result = Fail(kErrKeyGeneration);
    if (derived) {
      result = std::make_shared<const LocalKeys>(std::move(*derived));
    } else {
      result = Fail(derived.error());
    }
    lock.lock();
    ++derivations_;
    auto it = entries_.find(key);
    // Taken in the same locked stretch that stores the keys, so a concurrent Get either joins this
    // list or sees the outcome.
    std::vector<Ready> waiters = std::move(it->second.waiters);
    it->second.waiters.clear();
    if (result) {
      it->second.keys = *result;
    } else {
      entries_.erase(it);  // not kept: the next Get derives again
    }
    lock.unlock();
    for (auto& w : waiters) w(result);
    lock.lock();
  }
}

}  // namespace varnel::snmp::usm
