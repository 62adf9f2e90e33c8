// File: varnel/snmp/client.h
//
// Building a device's SNMP connection from the `snmp` section.
//
//   auto conn = GetConn(*cfg.snmp, "default", "10.0.0.5:161", 2s, 50);
//   if (!conn) ...;                       // credential, version, address or protocol error
//   (*conn)->Connect();                   // resolves the target, derives keys, opens the socket
//   (*conn)->Get({".1.3.6.1.2.1.1.5.0"});
//
// The connection is a thin layer on the process-wide SNMP engine (engine.h): each request is
// submitted to the engine and the awaiting coroutine resumes on its own executor when the
// request completes (the blocking forms run that coroutine on a private loop). No retries:
// each request is sent once and fails after the time-out. Host names are looked up on a
// resolver thread of their own, numeric addresses at once; v3 keys are derived once per
// distinct credential in the process, when GetConn makes the connection.
//
// Thread contract: GetConn may be called from any thread; a Conn is used by one thread (or
// coroutine) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/snmp/config.h"
#include "varnel/snmp/conn.h"
#include "varnel/snmp/engine.h"

namespace varnel::snmp {

// The v2c community used when a credential names none.
inline constexpr std::string_view kDefaultCommunity = "varoze";
inline constexpr uint16_t kDefaultPort = 161;

// A walk fails rather than run on without end: when a returned OID is not greater than the one
// requested (compared sub-identifier by sub-identifier, as numbers), and when more than this
// many bindings come back below its root, a bound far above any device's table.
inline constexpr int64_t kMaxWalkSteps = 100'000;
// "snmp: walk: oid not increasing: <returned oid> after <requested oid>"
inline constexpr Sentinel kErrWalkNotIncreasing{"snmp: walk: oid not increasing"};
// "snmp: walk: too many steps: more than 100000 bindings below <root>"
inline constexpr Sentinel kErrWalkTooLong{"snmp: walk: too many steps"};

// Conversions of the credential's texts; exact and case-sensitive. Errors:
//   "snmp: invalid snmp version: <text>"
//   "snmp: invalid security level: snmp security level '<text>' not supported"
//   "snmp: invalid auth protocol: snmp authentication protocol '<text>' not supported"
//   "snmp: invalid priv protocol: snmp priv protocol '<text>' not supported"
Result<SnmpVersion> ConvertVersion(std::string_view text);
Result<MsgFlags> ConvertSecurityLevel(std::string_view text);
Result<AuthProtocol> ConvertAuthProtocol(std::string_view text);
Result<PrivProtocol> ConvertPrivProtocol(std::string_view text);

// The settings of one connection, as GetConn made them.
struct ClientSettings {
  std::string target;
  uint16_t port = kDefaultPort;
  SnmpVersion version = SnmpVersion::kV2c;
  int64_t max_oids = kMaxOIDsPerRequest;
  int64_t max_walk_steps = kMaxWalkSteps;
  Duration timeout{};
  std::string community;  // secret
  std::string user;
  MsgFlags flags = kNoAuthNoPriv;
  AuthProtocol auth = AuthProtocol::kNoAuth;
  std::string auth_pass;  // secret
  PrivProtocol priv = PrivProtocol::kNoPriv;
  std::string priv_pass;  // secret
};

// The implementation of Conn on the SNMP engine (engine.h).
class Client final : public Conn {
 public:
  explicit Client(ClientSettings settings);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Resolves the target, derives the v3 keys unless that is done, and opens a new session on
  // the engine; an earlier session of this client is closed first.
  Result<> Connect() override;
  coro::Task<Result<>> AsyncConnect() override;
  Result<Response> Get(const std::vector<std::string>& oids) override;
  coro::Task<Result<Response>> AsyncGet(const std::vector<std::string>& oids) override;
  // GETNEXT walk; ends at the first binding outside the subtree, an exception value or
  // error status noSuchName. When the root itself is a leaf, it is fetched with a GET. Fails
  // with kErrWalkNotIncreasing or kErrWalkTooLong (see kMaxWalkSteps), and with
  // kErrWalkStopped once `stop` is triggered.
  Result<> Walk(std::stop_token stop, const std::string& root,
                const std::function<Result<>(const VarBind&)>& fn) override;
  coro::Task<Result<>> AsyncWalk(std::stop_token stop, const std::string& root,
                                 const std::function<Result<>(const VarBind&)>& fn) override;

  // Derives the v3 keys now unless that is done (shared by every client of the same
  // credential). Connect does it otherwise.
  void DeriveKeys();

  [[nodiscard]] const ClientSettings& Settings() const { return settings_; }

 private:
  // One request and its answer. A triggered `stop` ends the wait with kErrWalkStopped; the
  // request's late answer is then discarded. `borrowed`, when given, replaces `oids` and must
  // stay alive until the request completes: only for a wait that `stop` cannot end.
  coro::Task<Result<Response>> AsyncRoundtrip(std::stop_token stop, PduKind kind,
                                              std::vector<std::string> oids,
                                              const std::vector<std::string>* borrowed = nullptr);

  ClientSettings settings_;
  std::shared_ptr<Engine> engine_;
  std::optional<Result<SessionParams>> keyed_;  // params with keys (or the key error), made once
  std::optional<SessionId> session_;
};

// The connection for a device, not yet connected. Unknown credential ids give
// kErrCredentialNotFound itself; maxOIDs of 0 or less means kMaxOIDsPerRequest.
Result<std::unique_ptr<Conn>> GetConn(const Config& config, const CredentialID& id,
                                      std::string_view address, Duration timeout, int64_t maxOIDs);

// The two builders behind GetConn.
Result<std::unique_ptr<Client>> getV2Conn(std::string_view address, Duration timeout,
                                          int64_t maxOIDs, std::string_view community);
Result<std::unique_ptr<Client>> getV3Conn(std::string_view address, const Credential& credential,
                                          Duration timeout, int64_t maxOIDs);

struct TargetAndPort {
  std::string target;
  uint16_t port;
};
// "10.0.0.5" -> {10.0.0.5, 161}; "[fe80::1]" -> {[fe80::1], 161}; "[fe80::1]:162" ->
// {fe80::1, 162}. Errors: "error parsing configured address: ..." and
// "error parsing configured port: ...".
Result<TargetAndPort> getAddressAndPort(std::string_view address);

}  // namespace varnel::snmp
