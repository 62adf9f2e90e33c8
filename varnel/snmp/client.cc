#include "varnel/snmp/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <compare>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "varnel/snmp/value.h"

namespace varnel::snmp {
namespace {

// Waiting beyond the request's time-out by this much means the engine is gone.
constexpr auto kWaitSlack = std::chrono::seconds(5);

// Splits "host:port" the usual way: the port follows the last colon, an IPv6 host sits in
// brackets. `missing_port` tells the caller that the only complaint is the missing port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp, bool& missing_port) {
  missing_port = false;
  auto fail = [&](std::string_view why) {
    return Fail(Error(fmt::format("address {}: {}", hp, why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) {
    missing_port = true;
    return fail(kMissingPort);
  }
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) {
      missing_port = true;
      return fail(kMissingPort);
    }
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail(kTooManyColons);
      missing_port = true;
      return fail(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

Result<uint16_t> ParsePort(std::string_view text) {
  auto syntax = [&] { return Fail(Error(fmt::format("parsing \"{}\": invalid syntax", text))); };
  if (text.empty()) return syntax();
  uint64_t v = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') return syntax();
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffff) range = true;
    if (v > 1000000) v = 1000000;
  }
  if (range) return Fail(Error(fmt::format("parsing \"{}\": value out of range", text)));
  return static_cast<uint16_t>(v);
}

// The numeric transport address for the peer; resolves names in the calling thread.
Result<std::string> ResolvePeer(const std::string& target, uint16_t port) {
  std::string host = target;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail(Errorf("{}: cannot resolve {}: {}", kErrOpenFailed, host, ::gai_strerror(rc)));
  }
  // Prefer IPv4 when a name has both kinds of address: devices commonly listen on IPv4 only.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char buf[NI_MAXHOST];
  std::string peer;
  if (::getnameinfo(pick->ai_addr, pick->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
      0) {
    peer = pick->ai_family == AF_INET6 ? fmt::format("udp6:[{}]:{}", buf, port)
                                       : fmt::format("udp:{}:{}", buf, port);
  }
  ::freeaddrinfo(res);
  if (peer.empty()) return Fail(Errorf("{}: cannot resolve {}", kErrOpenFailed, host));
  return peer;
}

// True when `name` lies strictly below `root` (both with a leading ".").
bool Below(std::string_view name, std::string_view root) {
  return name.size() > root.size() + 1 && name.starts_with(root) && name[root.size()] == '.';
}

std::string WithDot(std::string_view oid) {
  std::string out;
  if (!oid.starts_with('.')) out.push_back('.');
  out.append(oid);
  return out;
}

bool IsException(uint8_t type) { return type == 0x80 || type == 0x81 || type == 0x82; }

// Orders two dotted-decimal OIDs sub-identifier by sub-identifier, as numbers of any length
// (.1.3.9 < .1.3.10); an OID that is a prefix of another comes first.
std::strong_ordering CompareOids(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& rest) {
    if (rest.starts_with('.')) rest.remove_prefix(1);
    size_t end = rest.find('.');
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    return part;
  };
  while (!a.empty() && !b.empty()) {
    std::string_view x = next(a);
    std::string_view y = next(b);
    // Equal lengths of digits compare as text; a longer number is the larger one.
    if (auto c = x.size() <=> y.size(); c != 0) return c;
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
  }
  return !a.empty() <=> !b.empty();
}

}  // namespace

Result<SnmpVersion> ConvertVersion(std::string_view text) {
  if (text == "2") return SnmpVersion::kV2c;
  if (text == "3") return SnmpVersion::kV3;
  return Fail(Errorf("{}: {}", kErrInvalidSNMPVersion, text));
}

Result<MsgFlags> ConvertSecurityLevel(std::string_view text) {
  if (text == "noAuthNoPriv") return kNoAuthNoPriv;
  if (text == "authNoPriv") return kAuthNoPriv;
  if (text == "authPriv") return kAuthPriv;
  if (text == "reportable") return kReportable;
  return Fail(Errorf("{}: snmp security level '{}' not supported", kErrInvalidSecurityLevel, text));
}

Result<AuthProtocol> ConvertAuthProtocol(std::string_view text) {
  static constexpr std::pair<std::string_view, AuthProtocol> kTable[] = {
      {"NoAuth", AuthProtocol::kNoAuth}, {"MD5", AuthProtocol::kMD5},
      {"SHA", AuthProtocol::kSHA},       {"SHA224", AuthProtocol::kSHA224},
      {"SHA256", AuthProtocol::kSHA256}, {"SHA384", AuthProtocol::kSHA384},
  };
  for (const auto& [name, value] : kTable) {
    if (text == name) return value;
  }
  return Fail(
      Errorf("{}: snmp authentication protocol '{}' not supported", kErrInvalidAuthProtocol, text));
}

Result<PrivProtocol> ConvertPrivProtocol(std::string_view text) {
  static constexpr std::pair<std::string_view, PrivProtocol> kTable[] = {
      {"NoPriv", PrivProtocol::kNoPriv},   {"DES", PrivProtocol::kDES},
      {"AES", PrivProtocol::kAES},         {"AES192", PrivProtocol::kAES192},
      {"AES256", PrivProtocol::kAES256},   {"AES192C", PrivProtocol::kAES192C},
      {"AES256C", PrivProtocol::kAES256C},
  };
  for (const auto& [name, value] : kTable) {
    if (text == name) return value;
  }
  return Fail(Errorf("{}: snmp priv protocol '{}' not supported", kErrInvalidPrivProtocol, text));
}

Result<TargetAndPort> getAddressAndPort(std::string_view address) {
  bool missing_port = false;
  auto split = SplitHostPort(address, missing_port);
  if (!split) {
    if (missing_port) return TargetAndPort{std::string(address), kDefaultPort};
    return Fail(Errorf("error parsing configured address: {}", split.error()));
  }
  auto port = ParsePort(split->second);
  if (!port) return Fail(Errorf("error parsing configured port: {}", port.error()));
  return TargetAndPort{std::move(split->first), *port};
}

Result<std::unique_ptr<Client>> getV2Conn(std::string_view address, Duration timeout,
                                          int64_t maxOIDs, std::string_view community) {
  auto tp = getAddressAndPort(address);
  if (!tp) return Fail(tp.error());
  ClientSettings s;
  s.target = std::move(tp->target);
  s.port = tp->port;
  s.version = SnmpVersion::kV2c;
  s.max_oids = maxOIDs;
  s.timeout = timeout;
  s.community = community.empty() ? std::string(kDefaultCommunity) : std::string(community);
  return std::make_unique<Client>(std::move(s));
}

Result<std::unique_ptr<Client>> getV3Conn(std::string_view address, const Credential& credential,
                                          Duration timeout, int64_t maxOIDs) {
  auto tp = getAddressAndPort(address);
  if (!tp) return Fail(tp.error());
  auto flags = ConvertSecurityLevel(credential.security_level);
  if (!flags) return Fail(flags.error());
  auto auth = ConvertAuthProtocol(credential.auth_protocol);
  if (!auth) return Fail(auth.error());
  auto priv = ConvertPrivProtocol(credential.priv_protocol);
  if (!priv) return Fail(priv.error());
  ClientSettings s;
  s.target = std::move(tp->target);
  s.port = tp->port;
  s.version = SnmpVersion::kV3;
  s.max_oids = maxOIDs;
  s.timeout = timeout;
  s.user = credential.user;
  s.flags = *flags;
  s.auth = *auth;
  s.auth_pass = credential.auth_pass;
  s.priv = *priv;
  s.priv_pass = credential.priv_pass;
  return std::make_unique<Client>(std::move(s));
}

Result<std::unique_ptr<Conn>> GetConn(const Config& config, const CredentialID& id,
                                      std::string_view address, Duration timeout, int64_t maxOIDs) {
  auto credential = GetCredential(config.credentials, id);
  if (!credential) return Fail(kErrCredentialNotFound);
  auto version = ConvertVersion(credential->version);
  if (!version) return Fail(version.error());
  if (maxOIDs <= 0) maxOIDs = kDefaultMaxOIDs;
  Result<std::unique_ptr<Client>> client = Fail(kErrUnsupportedSNMPVersion);
  switch (*version) {
    case SnmpVersion::kV2c:
      client = getV2Conn(address, timeout, maxOIDs, credential->community);
      break;
    case SnmpVersion::kV3:
      client = getV3Conn(address, *credential, timeout, maxOIDs);
      break;
  }
  if (!client) return Fail(client.error());
  return std::unique_ptr<Conn>(std::move(*client));
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

Client::~Client() {
  if (session_ && engine_) engine_->Close(*session_);
}

Result<> Client::Connect() {
  if (!engine_) engine_ = Engine::Default();
  if (session_) {
    engine_->Close(*session_);
    session_.reset();
  }
  auto peer = ResolvePeer(settings_.target, settings_.port);
  if (!peer) return Fail(peer.error());
  if (!keyed_) {
    SessionParams params;
    params.version = settings_.version;
    params.community = settings_.community;
    params.user = settings_.user;
    params.flags = settings_.flags;
    params.auth = settings_.auth;
    params.priv = settings_.priv;
    if (auto r = GenerateKeys(params, settings_.auth_pass, settings_.priv_pass); !r) return r;
    keyed_ = std::move(params);
  }
  SessionParams params = *keyed_;
  params.peer = std::move(*peer);
  auto promise = std::make_shared<std::promise<Result<SessionId>>>();
  auto future = promise->get_future();
  engine_->Open(std::move(params),
                [promise](Result<SessionId> r) { promise->set_value(std::move(r)); });
  auto opened = future.get();
  if (!opened) return Fail(opened.error());
  session_ = *opened;
  return {};
}

Result<Response> Client::Roundtrip(std::stop_token stop, PduKind kind,
                                   std::vector<std::string> oids) {
  if (!session_ || !engine_) return Fail(kErrNotConnected);
  // Shared with the completion, which may run after this call gave up waiting.
  struct Answer {
    std::mutex mu;
    std::condition_variable_any ready;
    std::optional<Result<Response>> result;
  };
  auto answer = std::make_shared<Answer>();
  engine_->Submit(*session_, Request{kind, std::move(oids), settings_.timeout},
                  [answer](Result<Response> r) {
                    {
                      std::lock_guard lock(answer->mu);
                      answer->result = std::move(r);
                    }
                    answer->ready.notify_all();
                  });
  // A v3 request may need a discovery exchange first, each bounded by the time-out.
  const Duration limit = 2 * BoundRequestTimeout(settings_.timeout) + kWaitSlack;
  std::unique_lock lock(answer->mu);
  if (!answer->ready.wait_for(lock, stop, limit, [&] { return answer->result.has_value(); })) {
    if (stop.stop_requested()) return Fail(kErrWalkStopped);
    return Fail(kErrRequestTimeout);
  }
  return std::move(*answer->result);
}

Result<Response> Client::Get(const std::vector<std::string>& oids) {
  if (std::cmp_greater(oids.size(), settings_.max_oids)) {
    return Fail(Errorf("{}: {} > {}", kErrTooManyOIDs, oids.size(), settings_.max_oids));
  }
  return Roundtrip(std::stop_token(), PduKind::kGet, oids);
}

Result<> Client::Walk(std::stop_token stop, const std::string& root_text,
                      const std::function<Result<>(const VarBind&)>& fn) {
  const std::string root = WithDot(root_text);
  std::string cursor = root;
  int64_t steps = 0;  // bindings received below the root
  while (true) {
    if (stop.stop_requested()) return Fail(kErrWalkStopped);
    auto r = Roundtrip(stop, PduKind::kGetNext, {cursor});
    if (!r) return Fail(r.error());
    if (r->error_status == 2 || r->variables.empty()) return {};  // noSuchName: end of the view
    if (r->error_status != 0) return Fail(Errorf("{}: {}", kErrAgentErrorCode, r->error_status));
    const VarBind& vb = r->variables.front();
    if (IsException(vb.type)) return {};
    // An agent that goes back or stands still would keep the walk going for ever.
    if (CompareOids(vb.name, cursor) != std::strong_ordering::greater) {
      return Fail(Errorf("{}: {} after {}", kErrWalkNotIncreasing, vb.name, cursor));
    }
    if (!Below(vb.name, root)) {
      if (steps > 0) return {};
      // The root is a leaf: fetch it by itself.
      auto leaf = Roundtrip(stop, PduKind::kGet, {root});
      if (!leaf) return Fail(leaf.error());
      if (leaf->error_status != 0 || leaf->variables.empty() ||
          IsException(leaf->variables.front().type) || leaf->variables.front().type == 0x05) {
        return {};
      }
      return fn(leaf->variables.front());
    }
    if (++steps > settings_.max_walk_steps) {
      return Fail(Errorf("{}: more than {} bindings below {}", kErrWalkTooLong,
                         settings_.max_walk_steps, root));
    }
    if (auto e = fn(vb); !e) return e;
    cursor = vb.name;
  }
}

}  // namespace varnel::snmp
