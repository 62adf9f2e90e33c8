// File: varnel/snmp/usm/key_cache.h
//
// Localized keys per (credential, engine ID), derived once and shared by every session that
// has both: 4,000 devices with one credential and one engine ID localize once.
//
// Localizing costs a few hash blocks, but the Reeder extension reruns the one-mebibyte
// password-to-key step, so derivation never runs on the caller's thread: Get returns the keys
// when they are ready and otherwise hands the work to the cache's own worker thread, which
// calls back when done. An event loop posts that callback to itself and carries on.
//
//   auto cred = std::make_shared<const CredentialKeys>(*MakeCredentialKeys(...));  // start-up
//   if (auto keys = cache.Get(cred, engine_id, [&](Result<LocalKeysPtr> r) { post(...); })) {
//     use(*keys);                 // already derived: no callback follows
//   }                             // else: the callback runs once, on the worker thread
//
// A credential is known by its CredentialKeys object: make it once per credential and share
// the pointer. Entries live as long as the cache; a failed derivation is not kept, so the next
// Get tries again.
//
// Thread contract: every method may be called from any thread. Callbacks run on the worker
// thread without the cache's lock held; they may call Get. The destructor stops the worker and
// calls the callbacks of unfinished derivations with kErrKeyCacheStopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/snmp/usm/keys.h"

namespace varnel::snmp::usm {

inline constexpr Sentinel kErrKeyCacheStopped{"snmp: usm: key cache stopped"};

using CredentialKeysPtr = std::shared_ptr<const CredentialKeys>;
using LocalKeysPtr = std::shared_ptr<const LocalKeys>;

class KeyCache {
 public:
  using Ready = std::move_only_function<void(Result<LocalKeysPtr>)>;

  KeyCache();
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // The keys of `credential` at `engine_id` when already derived (and `ready` is dropped
  // uncalled). Otherwise nullopt: the derivation is queued unless it already is, and `ready`
  // (may be empty) is called once from the worker thread with the keys or the error.
  std::optional<LocalKeysPtr> Get(const CredentialKeysPtr& credential,
                                  std::span<const uint8_t> engine_id, Ready ready);

  // How many derivations the worker has run, successful or not.
  [[nodiscard]] int64_t derivations() const;

 private:
  using EntryKey = std::pair<const CredentialKeys*, std::string>;
  struct Entry {
    CredentialKeysPtr credential;
    LocalKeysPtr keys;
    std::vector<Ready> waiters;
  };

  void Run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<EntryKey, Entry> entries_;  // guarded by mu_
  std::deque<EntryKey> queue_;         // guarded by mu_
  int64_t derivations_ = 0;            // guarded by mu_
  std::jthread worker_;                // last: stops before the members it uses go
};

}  // namespace varnel::snmp::usm
