// File: varnel/snmp/usm/keys.h
//
// USM keys (RFC 3414 A.2, draft-blumenthal-aes-usm-04, draft-reeder-snmpv3-usm-3desede-00):
//
//   Ku   = PasswordToKey(hash, pass phrase)       1 MiB of the repeated pass phrase, hashed
//   Kul  = Localize(hash, Ku, engine ID)          H(Ku || engineID || Ku)
//   priv = Extend(Kul) to the cipher's key length when the hash is shorter:
//            Blumenthal  Kul || H(Kul) || H(Kul || H(Kul)) ...     (AES192, AES256)
//            Reeder      Kul || Localize(PasswordToKey(Kul)) ...   (AES192C, AES256C)
//          then cut to the key length.
//
// The privacy pass phrase is turned into a key with the *authentication* hash, as net-snmp
// and the agents do. Ku is derived once per credential at start-up (MakeCredentialKeys, about
// a millisecond per pass phrase); the per-engine keys (LocalizeKeys) come from KeyCache
// (key_cache.h), which runs them off the event loop.
//
// Key material is held in Key, a fixed buffer wiped when destroyed; nothing here logs it.
//
// Thread contract: free functions; any thread. Values are plain and immutable once built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "varnel/base/error.h"
#include "varnel/snmp/usm/protocols.h"

namespace varnel::snmp::usm {

inline constexpr Sentinel kErrKeyGeneration{"snmp: cannot generate keys from the pass phrase"};
// The shortest pass phrase accepted (RFC 3414 §11.2).
inline constexpr std::size_t kMinPassPhraseLength = 8;

// Key material of at most kMaxKeyLength bytes, wiped on destruction.
class Key {
 public:
  Key() = default;
  explicit Key(std::span<const uint8_t> bytes);
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();

  [[nodiscard]] std::span<const uint8_t> bytes() const { return {data_.data(), size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Keeps the first `n` bytes (n <= size()).
  void Truncate(std::size_t n);
  // Appends as much of `more` as fits.
  void Append(std::span<const uint8_t> more);

  friend bool operator==(const Key& a, const Key& b);

 private:
  std::array<uint8_t, kMaxKeyLength> data_{};
  std::size_t size_ = 0;
};

// Ku from a pass phrase. Errors (kErrKeyGeneration):
//   "snmp: cannot generate keys from the pass phrase: pass phrase shorter than 8 characters"
//   "snmp: cannot generate keys from the pass phrase: no authentication protocol"
Result<Key> PasswordToKey(AuthProtocol hash, std::string_view pass_phrase);
// Kul = H(Ku || engine_id || Ku).
Result<Key> Localize(AuthProtocol hash, const Key& ku, std::span<const uint8_t> engine_id);
// Lengthens `kul` to `length` bytes by `method` (no change when already long enough), then
// cuts it to `length`.
Result<Key> ExtendKey(KeyExtension method, AuthProtocol hash, const Key& kul,
                      std::span<const uint8_t> engine_id, std::size_t length);

// What one credential needs for every engine: its protocols and Ku of both pass phrases.
// A protocol the security level does not use is kNone and its key is empty.
struct CredentialKeys {
  AuthProtocol auth = AuthProtocol::kNone;
  PrivProtocol priv = PrivProtocol::kNone;
  Key auth_ku;
  Key priv_ku;
};

// Derives Ku for the protocols given; pass kNone for what the security level does not use.
// Privacy without authentication fails with kErrKeyGeneration.
Result<CredentialKeys> MakeCredentialKeys(AuthProtocol auth, PrivProtocol priv,
                                          std::string_view auth_pass, std::string_view priv_pass);

// The keys of one credential at one engine: the localized auth key and the localized,
// extended and cut privacy key (empty when unused).
struct LocalKeys {
  AuthProtocol auth = AuthProtocol::kNone;
  PrivProtocol priv = PrivProtocol::kNone;
  Key auth_key;
  Key priv_key;
};

Result<LocalKeys> LocalizeKeys(const CredentialKeys& credential,
                               std::span<const uint8_t> engine_id);

}  // namespace varnel::snmp::usm
