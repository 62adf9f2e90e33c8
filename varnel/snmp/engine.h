// File: varnel/snmp/engine.h
//
// The SNMP engine: one thread running an event loop that speaks SNMP itself, which others may
// share (Executor).
//
// Every session's datagrams go through a few shared, unconnected UDP sockets (one per address
// family, opened on first need; varnel/snmp/net). Requests are told apart by their request-id
// (SNMPv2c) or msgID (SNMPv3), both drawn at random and unique among the pending ones; an
// answer is taken only from the session's own address and port, and only for its pending
// request. Everything else is counted (EngineCounters) and dropped. Requests queued during one
// turn of the loop go out together (sendmmsg) at its end; answers are read in batches
// (recvmmsg), and one source can take only so many of a wake's datagrams, so a device flooding
// the engine with answers does not starve the others.
//
// Callers describe a session (numeric peer, version, community or SNMPv3 user with the
// credential's keys), then submit requests; each request's result is delivered exactly once
// through its completion callback, which runs on the engine thread and must be short (set a
// promise, post to an executor). Requests of one session are sent one at a time in submission
// order; sessions never wait for each other. After a pass over the sockets that read answers,
// the next pass comes at the next step of the wake grid (coro::kWakeGrid, 4 ms) rather than at
// the next answer, so a completion may come up to one step after its answer.
//
//   auto engine = Engine::Default();            // started lazily, stopped at exit
//   engine->Open(params, [](Result<SessionId> r) { ... });
//   engine->Submit(id, {PduKind::kGet, {".1.3.6.1.2.1.1.5.0"}, 2s}, [](Result<Response> r) { ...
//   }); engine->Close(id);                          // requests in flight end with kErrConnClosed
//
// SNMPv3: each session keeps its own security state (engine ID, boots and time, localized
// keys; varnel/snmp/v3), never shared with another session, even one with the same engine ID.
// Engine discovery runs before the first request of a session and again after a v3 time-out or
// security error (an agent restarted with a new engine id); discoveries are paced so that
// thousands of sessions opened at once do not probe in one burst. Keys are localized off the
// loop (usm::KeyCache), once per credential and engine ID.
//
// Name resolution and the pass-phrase-to-key step (GenerateKeys) happen in the caller's
// thread, never on the engine thread.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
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
#include "varnel/snmp/usm/keys.h"

namespace varnel::snmp {

inline constexpr Sentinel kErrRequestTimeout{"snmp: request timeout"};
inline constexpr Sentinel kErrSecurity{"snmp: security error"};
inline constexpr Sentinel kErrConnClosed{"snmp: connection closed"};
inline constexpr Sentinel kErrEngineStopped{"snmp: engine stopped"};
inline constexpr Sentinel kErrNotConnected{"snmp: not connected"};
inline constexpr Sentinel kErrTooManyOIDs{"snmp: too many oids in one request"};
inline constexpr Sentinel kErrInvalidOID{"snmp: invalid oid"};
inline constexpr Sentinel kErrOpenFailed{"snmp: cannot open session"};
// The same error as the USM room's, so that either spelling matches it.
inline constexpr const Sentinel& kErrKeyGeneration = usm::kErrKeyGeneration;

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
  // The credential's keys derived from the pass phrases (GenerateKeys), shared by every
  // session of the credential; none below authNoPriv.
  std::shared_ptr<const usm::CredentialKeys> keys;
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

// Derives the auth and priv keys (Ku) for `params` from the pass phrases into params.keys, in
// the calling thread (about a millisecond per pass phrase). Pass phrases shorter than
// kMinPassPhraseLength are rejected (kErrKeyGeneration, "... pass phrase shorter than 8
// characters").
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

// What the engine dropped, and why; each a running total since the engine started. Readable
// from any thread (relaxed loads).
struct EngineCounters {
  std::atomic<uint64_t> no_request{0};     // an answer matching no pending request
  std::atomic<uint64_t> wrong_source{0};   // a pending request's id from another address/port
  std::atomic<uint64_t> not_authentic{0};  // an SNMPv3 answer whose digest does not verify
  std::atomic<uint64_t> framing{0};        // a datagram that is no well-formed SNMP message
  std::atomic<uint64_t> truncated{0};      // a datagram longer than the receive slot
  std::atomic<uint64_t> flood{0};          // over one source's share of a wake
  std::atomic<uint64_t> dropped{0};        // a well-formed answer dropped for another reason
                                           // (a Report to a v2c request, an SNMPv3 answer
                                           // outside the time window...)
  std::atomic<uint64_t> send_failed{0};    // a request the kernel refused to send
};
using OpenCompletion = std::function<void(Result<SessionId>)>;
using Completion = std::function<void(Result<Response>)>;

class Engine {
 public:
  // The process-wide engine, started on first use. It reads or writes no files.
  static std::shared_ptr<Engine> Default();

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers the session; opens the shared socket of its address family on first need. No
  // network traffic. Fails with kErrOpenFailed when the peer is not a numeric address.
  void Open(SessionParams params, OpenCompletion done);
  void Submit(SessionId session, Request request, Completion done);
  // Closes the session; its queued and in-flight requests complete with kErrConnClosed.
  void Close(SessionId session);
  // Stops the thread; everything pending completes with kErrEngineStopped, later calls
  // complete at once with it. Idempotent.
  void Shutdown();

  // The engine's drop counters; valid as long as the engine.
  [[nodiscard]] const EngineCounters& Counters() const;

  // The executor of the engine's event loop. Work posted to it runs on the engine thread; it
  // must never block. Completions of requests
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
