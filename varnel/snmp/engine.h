// File: varnel/snmp/engine.h
//
// The SNMP engine: one thread that owns every call into net-snmp, running an event loop that
// others may share (Executor).
//
// net-snmp keeps process-wide state (request ids, the USM user list, the engine-time cache,
// the encryption salts) that is not safe to touch from several threads, so every session
// lives on the engine thread. Callers describe a session (numeric peer, version, resolved
// keys), then submit requests; each request's result is delivered exactly once through its
// completion callback, which runs on the engine thread and must be short (set a promise,
// post to an executor). Requests of one session are sent one at a time in submission order;
// sessions never wait for each other. Answers are read in passes over the ready sockets; after
// a pass that read some, the next pass comes at the next whole millisecond (coro::kWakeGrid)
// rather than at the next answer, so a completion may come up to 1 ms after its answer.
//
//   auto engine = Engine::Default();            // started lazily, stopped at exit
//   engine->Open(params, [](Result<SessionId> r) { ... });
//   engine->Submit(id, {PduKind::kGet, {".1.3.6.1.2.1.1.5.0"}, 2s}, [](Result<Response> r) { ...
//   }); engine->Close(id);                          // requests in flight end with kErrConnClosed
//
// SNMPv3 engine discovery runs as an ordinary asynchronous request before the first request
// of a session; a v3 time-out or security error makes the session rediscover before its next
// request (an agent restarted with a new engine id). On each discovery the cached USM user of
// (engine id, user name) is replaced, so changed pass phrases take effect.
//
// Name resolution and key generation (GenerateKeys) happen in the caller's thread, never on
// the engine thread.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/snmp/conn.h"

namespace varnel::snmp {

inline constexpr Sentinel kErrRequestTimeout{"snmp: request timeout"};
inline constexpr Sentinel kErrSendFailed{"snmp: send failed"};
inline constexpr Sentinel kErrSecurity{"snmp: security error"};
inline constexpr Sentinel kErrConnClosed{"snmp: connection closed"};
inline constexpr Sentinel kErrEngineStopped{"snmp: engine stopped"};
inline constexpr Sentinel kErrNotConnected{"snmp: not connected"};
inline constexpr Sentinel kErrTooManyOIDs{"snmp: too many oids in one request"};
inline constexpr Sentinel kErrInvalidOID{"snmp: invalid oid"};
inline constexpr Sentinel kErrOpenFailed{"snmp: cannot open session"};
inline constexpr Sentinel kErrKeyGeneration{"snmp: cannot generate keys from the pass phrase"};

enum class SnmpVersion { kV2c, kV3 };

// SNMPv3 message flags (RFC 3412).
enum MsgFlags : uint8_t {
  kNoAuthNoPriv = 0x00,
  kAuthNoPriv = 0x01,
  kAuthPriv = 0x03,
  kReportable = 0x04,
};

enum class AuthProtocol { kNoAuth, kMD5, kSHA, kSHA224, kSHA256, kSHA384 };
// AES192/AES256 extend short keys by Blumenthal's method, AES192C/AES256C by Reeder's.
enum class PrivProtocol { kNoPriv, kDES, kAES, kAES192, kAES256, kAES192C, kAES256C };

// Everything the engine needs for one session; secrets stay in memory only.
struct SessionParams {
  std::string peer;  // numeric transport address: "udp:10.0.0.5:161" or "udp6:[fe80::1]:161"
  SnmpVersion version = SnmpVersion::kV2c;
  std::string community;  // v2c
  std::string user;       // v3
  MsgFlags flags = kNoAuthNoPriv;
  AuthProtocol auth = AuthProtocol::kNoAuth;
  PrivProtocol priv = PrivProtocol::kNoPriv;
  Bytes auth_ku;  // keys derived from the pass phrases (GenerateKeys)
  Bytes priv_ku;
};

// The shortest pass phrase GenerateKeys accepts.
inline constexpr std::size_t kMinPassPhraseLength = 8;
// Whether GenerateKeys derives a key from the auth (priv) pass phrase of `params`: only for
// v3, where the level and the protocols use it.
bool NeedsAuthPassPhrase(const SessionParams& params);
bool NeedsPrivPassPhrase(const SessionParams& params);

// Whether a request can carry `text` as an OID: dotted decimal (leading "." optional) of 2 to
// 128 sub-identifiers of 32 bits. A request with any other fails with kErrInvalidOID.
bool IsValidOid(std::string_view text);

// Derives the auth and priv keys (Ku) for `params` from the pass phrases, in the calling
// thread. Pass phrases shorter than kMinPassPhraseLength are rejected (kErrKeyGeneration).
Result<> GenerateKeys(SessionParams& params, const std::string& auth_pass,
                      const std::string& priv_pass);

enum class PduKind { kGet, kGetNext };

struct Request {
  PduKind kind = PduKind::kGet;
  std::vector<std::string> oids;  // dotted decimal, leading "." optional
  Duration timeout{};             // held within the bounds below when the request starts
  // When set, the OIDs are these instead of `oids`: a caller that keeps them alive until the
  // request completes (a device's fixed batches) spares the copy.
  const std::vector<std::string>* borrowed_oids = nullptr;

  [[nodiscard]] const std::vector<std::string>& OIDs() const {
    return borrowed_oids != nullptr ? *borrowed_oids : oids;
  }
};

// The bounds of a request's time-out. The upper one keeps every deadline and wait derived
// from a time-out (a multiple of it, plus a grace period, added to the current time) far from
// the range of a duration.
inline constexpr Duration kMinRequestTimeout = std::chrono::milliseconds(1);
inline constexpr Duration kMaxRequestTimeout = std::chrono::hours(1);

// `timeout` moved into [kMinRequestTimeout, kMaxRequestTimeout].
constexpr Duration BoundRequestTimeout(Duration timeout) {
  return std::clamp(timeout, kMinRequestTimeout, kMaxRequestTimeout);
}

using SessionId = uint64_t;
using OpenCompletion = std::function<void(Result<SessionId>)>;
using Completion = std::function<void(Result<Response>)>;

class Engine {
 public:
  // The process-wide engine, started on first use. The library is set up so that it loads
  // no MIB or configuration files and reads or writes no persistent state.
  static std::shared_ptr<Engine> Default();

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates the session's socket. No network traffic.
  void Open(SessionParams params, OpenCompletion done);
  void Submit(SessionId session, Request request, Completion done);
  // Closes the session; its queued and in-flight requests complete with kErrConnClosed.
  void Close(SessionId session);
  // Stops the thread; everything pending completes with kErrEngineStopped, later calls
  // complete at once with it. Idempotent.
  void Shutdown();

  // The executor of the engine's event loop. Work posted to it runs on the engine thread, the
  // one thread that calls into net-snmp; it must never block. Completions of requests
  // submitted from there still arrive as separate calls, never inside Submit.
  boost::asio::any_io_executor Executor();

 private:
  struct Impl;
  Engine();
  std::unique_ptr<Impl> impl_;
};

// Stops the process-wide engine, if it was started. Called at exit automatically; the
// service calls it after its device loops have stopped.
void ShutdownEngine();

}  // namespace varnel::snmp
