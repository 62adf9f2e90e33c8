// SNMPv3 sessions against snmpd and snmpsim over a plain blocking UDP socket: discovery, keys
// localized directly, a GET of the fixture values for every v3 user compared with the v2c
// answer, wrong pass phrases, and two agents sharing one engine ID served by two sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/usm/keys.h"
#include "varnel/snmp/usm/protocols.h"
#include "varnel/snmp/v3/session.h"

#include "tests/snmp/agent_fixture.h"

namespace varnel::snmp::v3 {
namespace {

using namespace std::chrono_literals;
using testing::AgentKind;
using testing::AgentOptions;
using testing::AgentProcess;
using testing::V3User;

// How long one exchange waits for its answer, and how many datagrams it reads at most.
constexpr auto kWait = 3s;
constexpr int kMaxDatagrams = 16;
// Larger than any UDP payload over IPv4, so recv can't cut a datagram short.
constexpr size_t kDatagramSize = 65536;

// A UDP socket connected to one loopback agent.
class Udp {
 public:
  // Doesn't throw; callers must check ok() before use. Connecting a UDP socket sends nothing: it
  // fixes the peer, so send needs no address and the kernel delivers only datagrams from that
  // agent.
  explicit Udp(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  bool Send(std::span<const uint8_t> bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
  // The next datagram before `deadline`; empty when none came.
  Bytes Receive(std::chrono::steady_clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than a full millisecond left counts as none. Returning here also
    // keeps a negative time-out from poll, which would wait forever.
    if (left <= 0ms) return {};
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
    Bytes buf(kDatagramSize);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // An empty datagram and a socket error are both reported as nothing received.
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_;
  bool ok_ = false;
};

struct Outcome {
  Answer answer;
  ber::PduHead head;
  std::vector<VarBind> out;
};

// A view, not a copy: `text` must outlive the result.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Sends `request` and processes answers with this msgID until one is not dropped.
Outcome Exchange(Session& session, Codec& codec, const Udp& udp, const Bytes& request,
                 int32_t msg_id, bool probe, std::span<const ber::Oid> asked) {
  // What the caller gets if no matching message arrives. A message that Process drops overwrites
  // it, so after a time-out the reason shown is that of the last drop, if there was one.
  Outcome o{.answer = {.kind = AnswerKind::kDrop, .error = std::nullopt, .drop_reason = "time-out"},
            .head = {},
            .out = {}};
  if (!udp.Send(request)) {
    o.answer.drop_reason = "send failed";
    return o;
  }
  // Set once for the whole exchange, so ignored datagrams don't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (int i = 0; i < kMaxDatagrams; ++i) {
    const Bytes datagram = udp.Receive(deadline);
    if (datagram.empty()) break;
    auto message = ber::DecodeV3Message(datagram);
    // Late answers to an earlier request on the same socket carry another msgID. They are skipped
    // without touching the outcome, but each still uses up one of the kMaxDatagrams reads.
    if (!message || message->header.msg_id != msg_id) continue;
    o.answer = session.Process(codec, *message, datagram, probe, std::chrono::steady_clock::now(),
                               o.head, o.out, asked);
    if (o.answer.kind != AnswerKind::kDrop) return o;
  }
  return o;
}

// One counter serves msgIDs and request ids alike, for v3 and v2c, so no exchange reuses an
// earlier number; the first call returns 0x1201. The increment isn't atomic, so calls must stay on
// one thread.
int32_t NextId() {
  static int32_t id = 0x1200;
  return ++id;
}

// Discovers (once), localizes the keys (once) and GETs `names`, resending once on kResend.
Outcome V3Get(Session& session, Codec& codec, const Udp& udp, std::span<const ber::Oid> names) {
  Bytes request;
  // The order of the three steps is fixed: localizing keys needs the engine id, which only
  // discovery provides, and an authenticated request needs the keys. On a session that has been
  // through this once, the first two steps are skipped.
  if (!session.Discovered()) {
    const int32_t msg_id = NextId();
    session.BuildProbe(codec, request, msg_id, NextId());
    Outcome probe = Exchange(session, codec, udp, request, msg_id, true, {});
    // Handing back the failed probe lets the caller's check print why discovery failed.
    if (probe.answer.kind != AnswerKind::kDiscovered) return probe;
  }
  if (session.NeedsKeys()) {
    // Params leaves `keys` null for noAuthNoPriv users, so this dereference relies on NeedsKeys
    // being false for them.
    auto keys = usm::LocalizeKeys(*session.params().keys, session.EngineId());
    EXPECT_TRUE(keys) << keys.error().Text();
    if (keys) session.SetKeys(std::make_shared<const usm::LocalKeys>(std::move(*keys)));
  }
  Outcome o;
  // Each attempt takes a new msgID and request id and the current time, so an answer to the first
  // can't be taken for one to the second. If the second also ends in kResend, that outcome is
  // returned as it is.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t msg_id = NextId();
    auto built = session.BuildRequest(codec, request, msg_id, NextId(), ber::PduType::kGetRequest,
                                      names, std::chrono::steady_clock::now());
    EXPECT_TRUE(built) << built.error().Text();
    o = Exchange(session, codec, udp, request, msg_id, false, names);
    if (o.answer.kind != AnswerKind::kResend) break;
  }
  return o;
}

// Provides the reference answer for the v3 results. Failures are recorded with EXPECT, as ASSERT
// can't be used in a function that returns a value, so callers still have to check the size of
// what they get. It reads a single datagram, so the socket must have no older answer waiting.
std::vector<VarBind> V2cGet(const Udp& udp, std::span<const ber::Oid> names) {
  Bytes request;
  const int32_t request_id = NextId();
  ber::EncodeV2cRequest(request, AsBytes(testing::kCommunity), ber::PduType::kGetRequest,
                        request_id, names);
  EXPECT_TRUE(udp.Send(request));
  const Bytes answer = udp.Receive(std::chrono::steady_clock::now() + kWait);
  auto message = ber::DecodeV2cMessage(answer);
  std::vector<VarBind> out;
  ber::PduHead head;
  EXPECT_TRUE(message && ber::DecodeResponsePdu(message->pdu, head, out, names));
  EXPECT_EQ(head.request_id, request_id);
  EXPECT_EQ(head.error_status, 0);
  return out;
}

// Turns a row of the user table into session parameters: "authNoPriv", for example, gives auth
// true and priv false. Both protocol names are parsed and dereferenced whatever the level, so the
// table must hold parsable names even for users without authentication. Keys are made only when
// `auth` is set.
UserParams Params(const V3User& user, std::string_view auth_pass, std::string_view priv_pass) {
  UserParams p;
  p.user = user.name;
  p.auth = user.security_level != "noAuthNoPriv";
  p.priv = user.security_level == "authPriv";
  p.auth_protocol = *usm::ParseAuthProtocol(user.auth_protocol);
  p.priv_protocol = *usm::ParsePrivProtocol(user.priv_protocol);
  if (p.auth) {
    auto keys = usm::MakeCredentialKeys(p.auth_protocol, p.priv_protocol, auth_pass, priv_pass);
    EXPECT_TRUE(keys) << keys.error().Text();
    if (keys) p.keys = std::make_shared<const usm::CredentialKeys>(std::move(*keys));
  }
  return p;
}

const V3User& UserNamed(std::string_view name) {
  for (const V3User& u : testing::V3Users()) {
    if (u.name == name) return u;
  }
  // A reference has to be returned, so the first user stands in; the test is already marked as
  // failed.
  ADD_FAILURE() << "no user " << name;
  return testing::V3Users().front();
}

// Keeps the fixture order and leaves out what snmpd doesn't serve, so the answer can be compared
// index by index.
std::vector<ber::Oid> FixtureNames(AgentKind kind) {
  std::vector<ber::Oid> names;
  for (const auto& v : testing::FixtureValues()) {
    if (kind == AgentKind::kSnmpd && !v.snmpd_serves) continue;
    names.push_back(*ber::Oid::Parse(v.oid));
  }
  return names;
}

std::string Name(const AgentProcess& a) {
  return a.Kind() == AgentKind::kSnmpd ? "snmpd" : "snmpsim";
}

// The ASSERT on size guards the indexing below, but it leaves only this helper: the calling test
// carries on after a mismatch.
void ExpectSameBindings(const std::vector<VarBind>& got, const std::vector<VarBind>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_TRUE(got[i].value == want[i].value);
  }
}

class SessionAgentTest : public ::testing::Test {
 protected:
  // Agents are started once and shared by the tests of the suite, so tests must not restart or
  // reconfigure them. A test that needs other pass phrases or engine ids starts its own.
  static void SetUpTestSuite() {
    for (AgentKind kind : {AgentKind::kSnmpsim, AgentKind::kSnmpd}) {
      auto agent = AgentProcess::Start(kind);
      ASSERT_TRUE(agent) << agent.error().Text();
      agents_.push_back(std::move(*agent));
    }
  }
  static void TearDownTestSuite() { agents_.clear(); }

  // Each test gets a new codec, which all sessions within that test then share.
  void SetUp() override {
    auto codec = Codec::Create();
    ASSERT_TRUE(codec) << codec.error().Text();
    codec_ = std::make_unique<Codec>(std::move(*codec));
  }

  static inline std::vector<std::unique_ptr<AgentProcess>> agents_;
  std::unique_ptr<Codec> codec_;
};

TEST_F(SessionAgentTest, EveryUserReadsWhatV2cReads) {
  for (const auto& agent : agents_) {
    const Udp udp(agent->Port());
    ASSERT_TRUE(udp.ok());
    const std::vector<ber::Oid> names = FixtureNames(agent->Kind());
    // Taken from the same agent just before the v3 reads, so the test compares the two protocols
    // with each other rather than with fixed values.
    const std::vector<VarBind> want = V2cGet(udp, names);
    ASSERT_EQ(want.size(), names.size()) << Name(*agent);
    for (const V3User& user : testing::V3Users()) {
      SCOPED_TRACE(Name(*agent) + " " + user.name);
      // A new session per user means that each one goes through discovery and key localization,
      // while the socket is shared by all of them.
      Session session(Params(user, testing::kAuthPass, testing::kPrivPass));
      Outcome o = V3Get(session, *codec_, udp, names);
      ASSERT_EQ(o.answer.kind, AnswerKind::kResponse)
          << o.answer.drop_reason << (o.answer.error ? o.answer.error->Text() : "");
      EXPECT_EQ(o.head.error_status, 0);
      ExpectSameBindings(o.out, want);
      // The session keeps its state: a second request needs no discovery.
      o = V3Get(session, *codec_, udp, names);
      ASSERT_EQ(o.answer.kind, AnswerKind::kResponse) << o.answer.drop_reason;
      ExpectSameBindings(o.out, want);
    }
  }
}

TEST_F(SessionAgentTest, WrongAuthPassPhraseIsAnAuthenticationFailure) {
  for (const auto& agent : agents_) {
    const Udp udp(agent->Port());
    ASSERT_TRUE(udp.ok());
    const std::vector<ber::Oid> names = FixtureNames(agent->Kind());
    for (const char* name : {"u_sha_nopriv", "u_md5_des", "u_sha256_aes"}) {
      SCOPED_TRACE(Name(*agent) + " " + name);
      // Only the authentication phrase is wrong; the user name and privacy phrase match the
      // agent's.
      Session session(Params(UserNamed(name), "wrongpass123", testing::kPrivPass));
      const Outcome o = V3Get(session, *codec_, udp, names);
      // Requires an answer from the agent: a request that is silently ignored would end as kDrop
      // with "time-out" instead.
      ASSERT_EQ(o.answer.kind, AnswerKind::kSecurityError) << o.answer.drop_reason;
      ASSERT_TRUE(o.answer.error);
      EXPECT_TRUE(o.answer.error->Is(kErrSecurity));
      EXPECT_EQ(o.answer.error->Text(), "snmp: security error: authentication failure");
    }
  }
}

// Both agents have the same engine id and user name and differ only in pass phrases, so state
// looked up by engine id or user alone would mix up the two sessions. They share one codec as
// well, which therefore must not carry keys from one session to the other.
TEST_F(SessionAgentTest, AgentsSharingAnEngineIdKeepTheirOwnState) {
  constexpr char kEngineId[] = "80001f8880c0ffee0042";
  auto first = AgentProcess::Start(
      AgentKind::kSnmpsim,
      AgentOptions{.engine_id = kEngineId, .auth_pass = "firstauth1", .priv_pass = "firstpriv1"});
  ASSERT_TRUE(first) << first.error().Text();
  auto second = AgentProcess::Start(
      AgentKind::kSnmpsim,
      AgentOptions{.engine_id = kEngineId, .auth_pass = "secondauth2", .priv_pass = "secondpriv2"});
  ASSERT_TRUE(second) << second.error().Text();
  const Udp udp1((*first)->Port());
  const Udp udp2((*second)->Port());
  ASSERT_TRUE(udp1.ok() && udp2.ok());
  const std::vector<ber::Oid> names = FixtureNames(AgentKind::kSnmpsim);
  // One reference serves both agents, since they are of the same kind and serve the same fixture
  // values. The v2c read involves no pass phrase.
  const std::vector<VarBind> want = V2cGet(udp1, names);
  const V3User& user = UserNamed("u_sha_aes");
  Session s1(Params(user, "firstauth1", "firstpriv1"));
  Session s2(Params(user, "secondauth2", "secondpriv2"));
  // Interleaved, so that any state shared between the sessions would show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Outcome o1 = V3Get(s1, *codec_, udp1, names);
    ASSERT_EQ(o1.answer.kind, AnswerKind::kResponse) << o1.answer.drop_reason;
    ExpectSameBindings(o1.out, want);
    Outcome o2 = V3Get(s2, *codec_, udp2, names);
    ASSERT_EQ(o2.answer.kind, AnswerKind::kResponse) << o2.answer.drop_reason;
    ExpectSameBindings(o2.out, want);
  }
  // Confirms the premise: had the agents reported different engine ids, the rounds above would
  // prove nothing about sharing.
  EXPECT_TRUE(std::ranges::equal(s1.EngineId(), s2.EngineId()));
  // Each session's keys are its own pass phrases' keys at the same engine: the first agent
  // refuses the second session's requests.
  const Outcome crossed = V3Get(s2, *codec_, udp1, names);
  // `s2` is already discovered and has its keys, so V3Get skips the probe and sends the first
  // agent a request signed with the second agent's keys.
  EXPECT_EQ(crossed.answer.kind, AnswerKind::kSecurityError);
}

}  // namespace
}  // namespace varnel::snmp::v3
