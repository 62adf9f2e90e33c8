// Fuzzes SNMP responses as they reach the engine. A UDP agent on loopback, run by this
// harness, answers the engine's request with the input's packet, into which it writes the
// request's ids (request id; for SNMPv3 also the message id) so that the engine does not drop
// it as unrelated; right after it sends a well-formed answer, which completes the request when
// the library dropped the mutated one, so that a dropped packet costs no time-out.
//
// SNMPv3 reaches the parser unauthenticated only (noAuthNoPriv, and the discovery Report), so
// those are fuzzed: the engine's session is a noAuthNoPriv user.
//
// Input: byte 0 picks what the packet answers: 0 a v2c request, 1 the v3 discovery probe, 2 a
// v3 request after a well-formed discovery; byte 1 bit 0 makes the request a GETNEXT rather
// than a GET; the rest is the packet.
//
// Checks, beyond not crashing: every request completes (with a value or an error) within its
// time-out and the engine's grace time.
//
// With VARNEL_FUZZ_WRITE_SEEDS=<dir> set, the first call writes well-formed answers built by
// this file's encoder into <dir> (the corpus seeds) and exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/log/log.h"
#include "varnel/snmp/engine.h"
#include "varnel/snmp/value.h"

#include "fuzz/fd_check.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time-out of each request; the engine may add its grace time on top.
constexpr auto kRequestTimeout = 400ms;
// Longest wait for a completion, beyond which the engine lost a request: generous, so that a
// loaded machine is not taken for a fault (afl-fuzz's own per-input limit catches slow inputs).
constexpr auto kCompletionLimit = 10s;

// BER tags.
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kIpAddress = 0x40;
constexpr std::uint8_t kCounter32 = 0x41;
constexpr std::uint8_t kGauge32 = 0x42;
constexpr std::uint8_t kTimeTicks = 0x43;
constexpr std::uint8_t kOpaque = 0x44;
constexpr std::uint8_t kCounter64 = 0x46;
constexpr std::uint8_t kNoSuchObject = 0x80;
constexpr std::uint8_t kNoSuchInstance = 0x81;
constexpr std::uint8_t kEndOfMibView = 0x82;
constexpr std::uint8_t kGetResponse = 0xA2;
constexpr std::uint8_t kReport = 0xA8;

const Bytes kEngineId = {0x80, 0x00, 0x1f, 0x88, 0x04, 'f', 'u', 'z', 'z'};
constexpr std::string_view kCommunity = "public";
constexpr std::string_view kUser = "fuzzuser";
// usmStatsUnknownEngineIDs.0
const Bytes kUnknownEngineIds = {0x2b, 6, 1, 6, 3, 15, 1, 1, 4, 0};
const Bytes kNotInTimeWindows = {0x2b, 6, 1, 6, 3, 15, 1, 1, 2, 0};
const Bytes kUnknownUserNames = {0x2b, 6, 1, 6, 3, 15, 1, 1, 3, 0};

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "snmp_fuzz: %s\n", what);
  std::abort();
}

// ---- encoding ----

Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Minimal two's complement.
Bytes Int(std::int64_t v, std::uint8_t tag = kInteger) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (i * 8)));
  std::size_t start = 0;
  while (start < 7 && ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) ||
                       (b[start] == 0xFF && (b[start + 1] & 0x80) != 0))) {
    ++start;
  }
  return Tlv(tag, Bytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.end()));
}

// Unsigned, with a leading zero byte when the top bit is set.
Bytes Unsigned(std::uint64_t v, std::uint8_t tag) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (i * 8)));
  std::size_t start = 0;
  while (start < 7 && b[start] == 0) ++start;
  Bytes content(b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
  if ((content[0] & 0x80) != 0) content.insert(content.begin(), 0);
  return Tlv(tag, content);
}

// Four content bytes always, so that ids written into a seed keep its layout.
Bytes Id(std::uint32_t v) {
  return Tlv(kInteger, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

Bytes Pdu(std::uint8_t tag, std::uint32_t request_id, std::int64_t status, std::int64_t index,
          const std::vector<Bytes>& varbinds) {
  Bytes list;
  for (const Bytes& vb : varbinds) list.insert(list.end(), vb.begin(), vb.end());
  return Tlv(tag, Cat({Id(request_id), Int(status), Int(index), Tlv(kSequence, list)}));
}

Bytes VarBind(const Bytes& oid_tlv, const Bytes& value) {
  return Tlv(kSequence, Cat({oid_tlv, value}));
}

Bytes V2c(const Bytes& pdu) {
  return Tlv(kSequence, Cat({Int(1), Tlv(kOctetString, Str(kCommunity)), pdu}));
}

Bytes V3(std::uint32_t msg_id, const Bytes& engine_id, std::string_view user, const Bytes& pdu) {
  const Bytes header =
      Tlv(kSequence, Cat({Id(msg_id), Int(65507), Tlv(kOctetString, {0x00}), Int(3)}));
  const Bytes usm = Tlv(
      kSequence, Cat({Tlv(kOctetString, engine_id), Int(1), Int(1000), Tlv(kOctetString, Str(user)),
                      Tlv(kOctetString, {}), Tlv(kOctetString, {})}));
  const Bytes scoped =
      Tlv(kSequence, Cat({Tlv(kOctetString, engine_id), Tlv(kOctetString, {}), pdu}));
  return Tlv(kSequence, Cat({Int(3), header, Tlv(kOctetString, usm), scoped}));
}

// ---- lenient decoding ----

struct Node {
  std::uint8_t tag = 0;
  std::size_t tlv = 0;    // of the tag
  std::size_t start = 0;  // of the content
  std::size_t size = 0;   // of the content
  std::size_t end() const { return start + size; }
};

// The TLV at `pos` within [pos, limit), or nothing when it does not fit.
std::optional<Node> At(const Bytes& b, std::size_t pos, std::size_t limit) {
  if (pos + 2 > limit) return std::nullopt;
  Node n;
  n.tag = b[pos];
  n.tlv = pos;
  std::size_t len = b[pos + 1];
  std::size_t p = pos + 2;
  if (len & 0x80) {
    const std::size_t k = len & 0x7F;
    if (k == 0 || k > 4 || p + k > limit) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = (len << 8) | b[p + i];
    p += k;
  }
  if (p + len > limit) return std::nullopt;
  n.start = p;
  n.size = len;
  return n;
}

// The children of a constructed node, in order.
std::vector<Node> Children(const Bytes& b, const Node& parent) {
  std::vector<Node> out;
  std::size_t pos = parent.start;
  while (pos < parent.end()) {
    auto n = At(b, pos, parent.end());
    if (!n) break;
    out.push_back(*n);
    pos = n->end();
  }
  return out;
}

// Where the ids and names sit in a message; unset parts are missing.
struct Layout {
  std::optional<Node> msg_id;
  std::optional<Node> request_id;
  std::optional<Node> engine_id;  // USM security parameters
  std::optional<Node> user;
  std::optional<Node> pdu;
};

Layout Parse(const Bytes& b, bool v3) {
  Layout l;
  auto top = At(b, 0, b.size());
  if (!top) return l;
  const auto parts = Children(b, *top);
  std::optional<Node> pdu;
  if (!v3) {
    if (parts.size() >= 3) pdu = parts[2];
  } else if (parts.size() >= 4) {
    const auto header = Children(b, parts[1]);
    if (!header.empty()) l.msg_id = header[0];
    if (auto usm = At(b, parts[2].start, parts[2].end())) {
      const auto fields = Children(b, *usm);
      if (fields.size() >= 4) {
        l.engine_id = fields[0];
        l.user = fields[3];
      }
    }
    const auto scoped = Children(b, parts[3]);
    if (scoped.size() >= 3) pdu = scoped[2];
  }
  if (pdu) {
    l.pdu = pdu;
    const auto fields = Children(b, *pdu);
    if (!fields.empty()) l.request_id = fields[0];
  }
  return l;
}

std::uint32_t ReadId(const Bytes& b, const std::optional<Node>& n) {
  std::uint32_t v = 0;
  if (n) {
    for (std::size_t i = n->start; i < n->end(); ++i) v = (v << 8) | b[i];
  }
  return v;
}

// Writes `v` into the content of INTEGER `n`, big-endian, keeping its length.
void WriteId(Bytes& b, const std::optional<Node>& n, std::uint32_t v) {
  if (!n) return;
  for (std::size_t i = n->end(); i > n->start; --i) {
    b[i - 1] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// The OID TLVs of the request's variable bindings.
std::vector<Bytes> RequestOids(const Bytes& b, const Layout& l) {
  std::vector<Bytes> out;
  if (!l.pdu) return out;
  const auto fields = Children(b, *l.pdu);
  if (fields.size() < 4) return out;
  for (const Node& vb : Children(b, fields[3])) {
    const auto parts = Children(b, vb);
    if (parts.empty()) continue;
    out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(parts[0].tlv),
                     b.begin() + static_cast<std::ptrdiff_t>(parts[0].end()));
  }
  return out;
}

// ---- the agent ----

class Agent {
 public:
  Agent() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Fault("cannot bind the agent");
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) Fault("cannot make a pipe");
  }
  int port() const { return port_; }

  // Ends a wait in Receive early (from the engine's completion).
  void Wake() {
    const char one = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &one, 1);
  }

  // Waits up to `wait` for a request or a Wake; empty when no request came.
  std::optional<Bytes> Receive(std::chrono::milliseconds wait, sockaddr_in& from) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    if ((p[1].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if ((p[0].revents & POLLIN) == 0) return std::nullopt;
    Bytes buf(65536);
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void Send(const Bytes& packet, const sockaddr_in& to) {
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
};

// Well-formed answers to a request.
Bytes ValidV2cResponse(std::uint32_t request_id, const std::vector<Bytes>& oids) {
  std::vector<Bytes> vbs;
  for (const Bytes& oid : oids) vbs.push_back(VarBind(oid, Tlv(kOctetString, Str("fuzz"))));
  return V2c(Pdu(kGetResponse, request_id, 0, 0, vbs));
}

Bytes DiscoveryReport(std::uint32_t msg_id, std::uint32_t request_id) {
  return V3(msg_id, kEngineId, "",
            Pdu(kReport, request_id, 0, 0,
                {VarBind(Tlv(kOid, kUnknownEngineIds), Unsigned(1, kCounter32))}));
}

Bytes ValidV3Response(std::uint32_t msg_id, std::uint32_t request_id, const Bytes& engine_id,
                      std::string_view user, const std::vector<Bytes>& oids) {
  std::vector<Bytes> vbs;
  for (const Bytes& oid : oids) vbs.push_back(VarBind(oid, Int(42)));
  return V3(msg_id, engine_id, user, Pdu(kGetResponse, request_id, 0, 0, vbs));
}

enum class Mode { kV2c, kV3Discovery, kV3Request };

std::shared_ptr<varnel::snmp::Engine> TheEngine() {
  static auto engine = [] {
    varnel::log::SetThreshold(varnel::log::Level::kPanic);
    return varnel::snmp::Engine::Default();
  }();
  return engine;
}

void WriteSeeds(const std::string& dir);

// VARNEL_FUZZ_VERBOSE=1 prints each request's outcome (to see which answer the engine took).
bool Verbose() {
  static const bool verbose = std::getenv("VARNEL_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

// Takes the received values on to typed values, as the service does.
void Use(const varnel::Result<varnel::snmp::Response>& r) {
  if (!r) {
    if (Verbose()) std::fprintf(stderr, "  outcome: %s\n", r.error().Text().c_str());
    return;
  }
  if (Verbose()) std::fprintf(stderr, "  outcome: error status %d\n", r->error_status);
  for (const auto& vb : r->variables) {
    auto parsed = varnel::snmp::ParseValue(vb);
    auto hex = varnel::snmp::ParseValue(vb, varnel::snmp::StrParseFormat::kHex);
    if (Verbose()) {
      std::fprintf(stderr, "    %s %s %s\n", vb.name.c_str(),
                   std::string(varnel::snmp::TypeName(vb.type)).c_str(),
                   parsed ? "parsed" : parsed.error().Text().c_str());
    }
  }
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (const char* dir = std::getenv("VARNEL_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  static Agent agent;
  auto engine = TheEngine();
  varnel::fuzz::CheckNoDescriptorGrowth("snmp_fuzz");
  if (size < 2) return 0;
  const Mode mode = static_cast<Mode>(data[0] % 3);
  const bool getnext = (data[1] & 1) != 0;
  const Bytes input(data + 2, data + size);

  varnel::snmp::SessionParams params;
  params.peer = "udp:127.0.0.1:" + std::to_string(agent.port());
  if (mode == Mode::kV2c) {
    params.community = std::string(kCommunity);
  } else {
    params.version = varnel::snmp::SnmpVersion::kV3;
    params.user = std::string(kUser);
  }
  std::promise<varnel::Result<varnel::snmp::SessionId>> opened;
  engine->Open(params, [&](varnel::Result<varnel::snmp::SessionId> r) { opened.set_value(r); });
  auto session = opened.get_future().get();
  if (!session) Fault("cannot open a session");

  std::promise<void> completed;
  auto done = completed.get_future();
  varnel::snmp::Request request{
      getnext ? varnel::snmp::PduKind::kGetNext : varnel::snmp::PduKind::kGet,
      {".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.3.0"},
      kRequestTimeout};
  engine->Submit(*session, request, [&](varnel::Result<varnel::snmp::Response> r) {
    Use(r);
    completed.set_value();
    agent.Wake();
  });

  bool mutated = false;
  const auto deadline = Clock::now() + kCompletionLimit;
  while (done.wait_for(0s) != std::future_status::ready) {
    if (Clock::now() > deadline) Fault("a request never completed");
    sockaddr_in from{};
    auto packet = agent.Receive(10ms, from);
    if (!packet) continue;
    const bool v3 = mode != Mode::kV2c;
    const Layout req = Parse(*packet, v3);
    const std::uint32_t msg_id = ReadId(*packet, req.msg_id);
    const std::uint32_t request_id = ReadId(*packet, req.request_id);
    const bool probe = v3 && (!req.user || req.user->size == 0);
    const auto oids = RequestOids(*packet, req);
    Bytes engine_id = kEngineId;
    std::string user;
    if (req.engine_id && req.engine_id->size > 0) {
      engine_id.assign(packet->begin() + static_cast<std::ptrdiff_t>(req.engine_id->start),
                       packet->begin() + static_cast<std::ptrdiff_t>(req.engine_id->end()));
    }
    if (req.user) {
      user.assign(packet->begin() + static_cast<std::ptrdiff_t>(req.user->start),
                  packet->begin() + static_cast<std::ptrdiff_t>(req.user->end()));
    }
    const Bytes valid = !v3     ? ValidV2cResponse(request_id, oids)
                        : probe ? DiscoveryReport(msg_id, request_id)
                                : ValidV3Response(msg_id, request_id, engine_id, user, oids);
    const bool target = !mutated && (mode == Mode::kV2c || (mode == Mode::kV3Discovery && probe) ||
                                     (mode == Mode::kV3Request && !probe));
    if (target) {
      mutated = true;
      Bytes answer = input;
      const Layout at = Parse(answer, v3);
      WriteId(answer, at.msg_id, msg_id);
      WriteId(answer, at.request_id, request_id);
      agent.Send(answer, from);
    }
    agent.Send(valid, from);
  }
  engine->Close(*session);
  return 0;
}

namespace {

void WriteSeeds(const std::string& dir) {
  const Bytes sys_name = Tlv(kOid, {0x2b, 6, 1, 2, 1, 1, 5, 0});
  const Bytes sys_uptime = Tlv(kOid, {0x2b, 6, 1, 2, 1, 1, 3, 0});
  const auto v2c = [&](const std::vector<Bytes>& values, std::int64_t status = 0,
                       std::int64_t index = 0) {
    std::vector<Bytes> vbs;
    for (std::size_t i = 0; i < values.size(); ++i) {
      vbs.push_back(VarBind(i % 2 == 0 ? sys_name : sys_uptime, values[i]));
    }
    return V2c(Pdu(kGetResponse, 0x01020304, status, index, vbs));
  };
  const auto v3 = [&](std::uint8_t tag, const Bytes& engine_id, std::string_view user,
                      const std::vector<Bytes>& vbs) {
    return V3(0x05060708, engine_id, user, Pdu(tag, 0x01020304, 0, 0, vbs));
  };
  // Opaque-wrapped float 1.5 and double 2.5, as net-snmp encodes them.
  const Bytes opaque_float = Tlv(kOpaque, {0x9f, 0x78, 0x04, 0x3f, 0xc0, 0x00, 0x00});
  const Bytes opaque_double =
      Tlv(kOpaque, {0x9f, 0x79, 0x08, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  const Bytes opaque_i64 = Tlv(kOpaque, {0x9f, 0x7a, 0x02, 0xff, 0x38});
  const Bytes opaque_u64 = Tlv(kOpaque, {0x9f, 0x7b, 0x03, 0x01, 0x00, 0x00});
  struct Seed {
    std::string name;
    std::uint8_t mode;
    Bytes packet;
  };
  const std::vector<Seed> seeds = {
      {"v2c_strings", 0,
       v2c({Tlv(kOctetString, Str("router-1")), Tlv(kOctetString, {0xff, 0xfe})})},
      {"v2c_numbers", 0, v2c({Int(-123456), Unsigned(4294967295u, kCounter32)})},
      {"v2c_gauge_ticks", 0, v2c({Unsigned(7, kGauge32), Unsigned(123456789, kTimeTicks)})},
      {"v2c_counter64", 0, v2c({Unsigned(0xFFFFFFFFFFFFFFFFull, kCounter64), Int(0)})},
      {"v2c_wide_integer", 0, v2c({Int(1ll << 40), Unsigned(1ull << 40, kCounter32)})},
      {"v2c_ip_oid", 0,
       v2c({Tlv(kIpAddress, {10, 0, 0, 1}), Tlv(kOid, {0x2b, 6, 1, 4, 1, 0x81, 0x00})})},
      {"v2c_opaque", 0, v2c({opaque_float, opaque_double})},
      {"v2c_opaque_64", 0, v2c({opaque_i64, opaque_u64})},
      {"v2c_exceptions", 0, v2c({Tlv(kNoSuchObject, {}), Tlv(kNoSuchInstance, {})})},
      {"v2c_end_of_mib", 0, v2c({Tlv(kEndOfMibView, {}), Tlv(kNull, {})})},
      {"v2c_error_status", 0, v2c({Tlv(kNull, {}), Tlv(kNull, {})}, 2, 1)},
      {"v2c_no_bindings", 0, v2c({})},
      {"v2c_one_binding", 0, v2c({Tlv(kOctetString, Str("only"))})},
      {"v3_report_unknown_engine", 1,
       v3(kReport, kEngineId, "",
          {VarBind(Tlv(kOid, kUnknownEngineIds), Unsigned(1, kCounter32))})},
      {"v3_report_not_in_time", 1,
       v3(kReport, kEngineId, "",
          {VarBind(Tlv(kOid, kNotInTimeWindows), Unsigned(3, kCounter32))})},
      {"v3_report_unknown_user", 1,
       v3(kReport, kEngineId, "",
          {VarBind(Tlv(kOid, kUnknownUserNames), Unsigned(2, kCounter32))})},
      {"v3_report_empty_engine", 1,
       v3(kReport, {}, "", {VarBind(Tlv(kOid, kUnknownEngineIds), Unsigned(1, kCounter32))})},
      {"v3_response", 2,
       v3(kGetResponse, kEngineId, kUser,
          {VarBind(sys_name, Tlv(kOctetString, Str("r1"))),
           VarBind(sys_uptime, Unsigned(5, kTimeTicks))})},
      {"v3_response_exceptions", 2,
       v3(kGetResponse, kEngineId, kUser,
          {VarBind(sys_name, Tlv(kNoSuchInstance, {})),
           VarBind(sys_uptime, Tlv(kEndOfMibView, {}))})},
      {"v3_report_for_request", 2,
       v3(kReport, kEngineId, kUser,
          {VarBind(Tlv(kOid, kNotInTimeWindows), Unsigned(1, kCounter32))})},
      {"v3_response_other_user", 2,
       v3(kGetResponse, kEngineId, "someone", {VarBind(sys_name, Int(1))})},
  };
  for (const Seed& s : seeds) {
    std::ofstream out(dir + "/" + s.name, std::ios::binary);
    out.put(static_cast<char>(s.mode));
    out.put(0);
    out.write(reinterpret_cast<const char*>(s.packet.data()),
              static_cast<std::streamsize>(s.packet.size()));
  }
}

}  // namespace
