// File: tests/snmp/agent_fixture.h
//
// Real SNMP agents for tests, on free loopback UDP ports, with private data, configuration
// and state under a temporary directory that is removed again.
//
//   auto agent = AgentProcess::Start(AgentKind::kSnmpsim);   // or kSnmpd
//   ASSERT_TRUE(agent) << agent.error().Text();
//   (*agent)->Address();        // "127.0.0.1:<port>"
//   kCommunity, V3Users(), kAuthPass / kPrivPass name the accepted credentials;
//   FixtureValues() lists the served OIDs with their type tags.
//   (*agent)->Stop();           // also done by the destructor, by pid
//
// Both agents serve the same values below .1.3.6.1.4.1.99999 (snmpd has no Null, see
// FixtureValues) and know every v3 user of V3Users() with the pass phrases kAuthPass and
// kPrivPass (or the ones in AgentOptions). The v3 users live in the empty context.
//
// `FakeAgent` is a scripted SNMPv2c responder for inputs no real agent sends: garbage bytes,
// truncated packets, responses with a wrong request id, a Boolean value, walks that do not
// end (FakeAgent::StartWalk), tooBig for requests above a size (FakeAgent::StartTooBig). It
// records the largest number of OIDs one request named (TakeLargestRequest).
//
// Thread contract: start, stop and restart from one thread; Address/Port from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "varnel/base/error.h"

namespace varnel::snmp::testing {

inline constexpr char kCommunity[] = "public";
inline constexpr char kAuthPass[] = "authpass123";
inline constexpr char kPrivPass[] = "privpass123";

// The root of the served values, and the subtree for walks (.2.1 .. .2.5, Integer 1..5).
inline constexpr char kRootOID[] = ".1.3.6.1.4.1.99999";
inline constexpr char kWalkRootOID[] = ".1.3.6.1.4.1.99999.2";
inline constexpr int kWalkSize = 5;

// One served value: OID with a leading ".", its BER type tag and the value as a reader
// would write it (hex bytes for raw octets).
struct FixtureValue {
  std::string oid;
  uint8_t type;
  std::string value;
  bool snmpd_serves;  // false where snmpd cannot produce the type (Null)
};

// Integer -42, OctetString "hello", IpAddress 10.1.2.3, Counter32 4294967295, Gauge32 123456,
// TimeTicks 8640000, Counter64 18446744073709551615, OID .1.3.6.1.4.1.99999.42, Opaque float
// 10.0 (type 0x78), Opaque double pi (0x79), OctetString 00 01 fe ff, OctetString with invalid
// UTF-8 61 ff 62 c3 28, Null; .1.14.0 is a missing instance; the walk subtree follows.
const std::vector<FixtureValue>& FixtureValues();
inline constexpr char kMissingOID[] = ".1.3.6.1.4.1.99999.1.14.0";

// A v3 user the agents know, named by this service's protocol texts.
struct V3User {
  std::string name;            // e.g. "u_sha224_aes192c"
  std::string security_level;  // noAuthNoPriv, authNoPriv, authPriv
  std::string auth_protocol;   // NoAuth, MD5, SHA, SHA224, SHA256, SHA384
  std::string priv_protocol;   // NoPriv, DES, AES, AES192, AES256, AES192C, AES256C
};
// Every auth protocol x every priv protocol that the levels allow (36 users).
const std::vector<V3User>& V3Users();
std::string V3UserName(const std::string& auth_protocol, const std::string& priv_protocol);

enum class AgentKind { kSnmpsim, kSnmpd };

struct AgentOptions {
  // Hex, without 0x; empty: a fixed id per agent kind. Engine ids are unique per agent by
  // definition, and the client caches engine time per id.
  std::string engine_id;
  std::string auth_pass = kAuthPass;
  std::string priv_pass = kPrivPass;
};

class AgentProcess {
 public:
  static Result<std::unique_ptr<AgentProcess>> Start(AgentKind kind, AgentOptions options = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  [[nodiscard]] uint16_t Port() const { return port_; }
  [[nodiscard]] std::string Address() const;  // "127.0.0.1:<port>"
  [[nodiscard]] AgentKind Kind() const { return kind_; }

  // Stops the process (SIGTERM, then SIGKILL after 5 s) and waits for it.
  void Stop();
  // Stops and starts again on the same port, with new options (engine id, pass phrases).
  Result<> Restart(AgentOptions options);

 private:
  AgentProcess(AgentKind kind, std::string dir, uint16_t port)
      : kind_(kind), dir_(std::move(dir)), port_(port) {}
  Result<> Launch();

  AgentKind kind_;
  std::string dir_;
  uint16_t port_;
  AgentOptions options_;
  pid_t pid_ = -1;
};

// A scripted SNMPv2c responder on a free loopback port, served by its own thread.
class FakeAgent {
 public:
  enum class Mode {
    kValid,           // answers each binding with Integer 7
    kSilent,          // never answers
    kGarbage,         // answers with bytes that are no SNMP message
    kTruncated,       // answers with the first half of a valid response
    kWrongRequestID,  // answers with Integer 666 under another request id
    kWrongThenValid,  // the kWrongRequestID answer, then the valid one
    kBoolean,         // answers with an ASN.1 Boolean value
    kTooBig,          // see StartTooBig
    // Numbers wider than 32 bits: each binding as asked, the even ones (from 0) Integer
    // -2^32, the odd ones Counter32 2^32 + 5, both in 5 bytes.
    kWideNumbers,
    // One binding named .1.3.6.1.2.1.1.1.(2^64), a sub-identifier that wraps in 64 bits to
    // .1.3.6.1.2.1.1.1.0, with Integer 666.
    kWrappedName,
    kNegativeErrorStatus,  // the bindings as asked, Null, error-status -1
    kNotInTimeWindow,      // a Report of usmStatsNotInTimeWindows under the request's id
    // The kWrongRequestID answer's value under the right request id, but from another port,
    // then the valid answer from the agent's own port.
    kOtherPortThenValid,
    // The valid answer, then kFloodCopies datagrams under wrong request ids, at once.
    kFlood,
  };
  // Datagrams a kFlood agent sends after each valid answer.
  static constexpr int kFloodCopies = 2000;
  static Result<std::unique_ptr<FakeAgent>> Start(Mode mode);
  // Answers the n-th request (counting from 0), whatever it asks for, with one binding: the
  // OID `walk(n)` and Integer n.
  using WalkScript = std::function<std::string(int)>;
  static Result<std::unique_ptr<FakeAgent>> StartWalk(WalkScript walk);
  // Answers a GET of more than `above` OIDs, and any GET that names `always` (a dotted OID
  // with a leading "."; empty: none), with error status tooBig and the bindings as asked;
  // every other GET as kValid does.
  static Result<std::unique_ptr<FakeAgent>> StartTooBig(int above, std::string always = "");
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  [[nodiscard]] std::string Address() const;
  [[nodiscard]] int Requests() const { return requests_.load(); }
  // The most OIDs one request named since the previous call (0: no request).
  int TakeLargestRequest() { return largest_request_.exchange(0); }

 private:
  FakeAgent(Mode mode, int fd, uint16_t port) : mode_(mode), fd_(fd), port_(port) {}
  void Serve();

  Mode mode_;
  WalkScript walk_;  // set: answers by the script, not by mode_
  // kTooBig: the most OIDs answered, and an OID (whole TLV) always answered tooBig.
  int too_big_above_ = 0;
  std::vector<uint8_t> too_big_always_;
  int fd_;
  int other_fd_ = -1;  // kOtherPortThenValid: the socket of the other port
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> largest_request_{0};
  std::thread thread_;
};

// A loopback UDP port that is bound and never answers (for dead devices).
class SilentPort {
 public:
  static Result<std::unique_ptr<SilentPort>> Open();
  ~SilentPort();
  [[nodiscard]] std::string Address() const;

 private:
  SilentPort(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

}  // namespace varnel::snmp::testing
