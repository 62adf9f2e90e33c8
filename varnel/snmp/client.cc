#include "varnel/snmp/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <compare>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "varnel/snmp/value.h"

namespace varnel::snmp {
namespace {

namespace asio = boost::asio;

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

// The numeric transport address for the peer, resolving names in the calling thread. With
// `numeric_only`, a host that is a name gives no answer (nullopt) instead of a look-up.
std::optional<Result<std::string>> ResolvePeer(const std::string& target, uint16_t port,
                                               bool numeric_only) {
  std::string host = target;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (numeric_only && rc == EAI_NONAME) return std::nullopt;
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

// The one thread that looks names up, so that a slow resolver holds no event loop. Made on
// first use and kept for the life of the process.
asio::thread_pool& ResolverThread() {
  static asio::thread_pool* const pool = new asio::thread_pool(1);
  return *pool;
}

// A value delivered once through a callback, from any thread, to a waiting coroutine. The
// first delivery wins; later ones are dropped.
template <class T>
struct OneShot {
  std::mutex mu;
  std::move_only_function<void(T)> resume;  // guarded by mu; empty once used

  void Fire(T value) {
    std::move_only_function<void(T)> r;
    {
      std::lock_guard lock(mu);
      r = std::move(resume);
      resume = nullptr;
    }
    if (r) r(std::move(value));
  }
};

// Awaits the value that `start` hands to the callback it is given. The coroutine resumes on
// its own executor, never inside the callback. When `stop` is requested first, the wait ends
// with what `on_stop` makes (T{} without it) and the late value is dropped; nothing is made
// for a wait that is not stopped.
template <class T, class Start>
coro::Task<T> AwaitCallback(Start start, std::stop_token stop = {}, T (*on_stop)() = nullptr) {
  auto shot = std::make_shared<OneShot<T>>();
  std::optional<std::stop_callback<std::function<void()>>> on_stop_callback;
  T result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        shot->resume = [handler = std::move(handler), work](T value) mutable {
          asio::post(work, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        };
        start([shot](T value) { shot->Fire(std::move(value)); });
        if (stop.stop_possible()) {
          on_stop_callback.emplace(
              stop, [shot, on_stop] { shot->Fire(on_stop != nullptr ? on_stop() : T{}); });
        }
      },
      asio::use_awaitable);
  co_return result;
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
  if (maxOIDs <= 0) maxOIDs = kMaxOIDsPerRequest;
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
  // At start-up rather than on the event loop; a key error is reported by each Connect.
  (*client)->DeriveKeys();
  return std::unique_ptr<Conn>(std::move(*client));
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

Client::~Client() {
  if (session_ && engine_) engine_->Close(*session_);
}

namespace {

// The session parameters of `s` with the v3 keys derived from its pass phrases. Deriving a
// key costs milliseconds of CPU, so the keys of each distinct credential are derived once per
// process and shared by every device that uses it.
Result<SessionParams> KeyedParams(const ClientSettings& s) {
  SessionParams params;
  params.version = s.version;
  params.community = s.community;
  params.user = s.user;
  params.flags = s.flags;
  params.auth = s.auth;
  params.priv = s.priv;
  if (s.version != SnmpVersion::kV3) return params;
  using Key = std::tuple<MsgFlags, AuthProtocol, PrivProtocol, std::string, std::string>;
  using Keys = std::shared_ptr<const usm::CredentialKeys>;
  static std::mutex mu;
  static std::map<Key, Result<Keys>>* const derived = new std::map<Key, Result<Keys>>();
  std::lock_guard lock(mu);
  Key key{s.flags, s.auth, s.priv, s.auth_pass, s.priv_pass};
  auto it = derived->find(key);
  if (it == derived->end()) {
    SessionParams keyed = params;
    Result<Keys> keys = Keys();
    if (Result<> r = GenerateKeys(keyed, s.auth_pass, s.priv_pass); r) {
      keys = std::move(keyed.keys);
    } else {
      keys = Fail(r.error());
    }
    it = derived->emplace(std::move(key), std::move(keys)).first;
  }
  if (!it->second) return Fail(it->second.error());
  params.keys = *it->second;
  return params;
}

}  // namespace

void Client::DeriveKeys() {
  if (!keyed_) keyed_ = KeyedParams(settings_);
}

Result<> Client::Connect() { return coro::RunToCompletion(AsyncConnect()); }

coro::Task<Result<>> Client::AsyncConnect() {
  if (!engine_) engine_ = Engine::Default();
  if (session_) {
    engine_->Close(*session_);
    session_.reset();
  }
  std::optional<Result<std::string>> peer =
      ResolvePeer(settings_.target, settings_.port, /*numeric_only=*/true);
  if (!peer) {
    const std::string target = settings_.target;
    const uint16_t port = settings_.port;
    peer = co_await AwaitCallback<Result<std::string>>([&](auto done) {
      asio::post(ResolverThread(), [target, port, done = std::move(done)] {
        done(*ResolvePeer(target, port, /*numeric_only=*/false));
      });
    });
  }
  if (!*peer) co_return Fail(peer->error());
  DeriveKeys();
  if (!*keyed_) co_return Fail(keyed_->error());
  SessionParams params = **keyed_;
  params.peer = std::move(**peer);
  Result<SessionId> opened = co_await AwaitCallback<Result<SessionId>>(
      [&](auto done) { engine_->Open(std::move(params), std::move(done)); });
  if (!opened) co_return Fail(opened.error());
  session_ = *opened;
  co_return Result<>{};
}

coro::Task<Result<Response>> Client::AsyncRoundtrip(std::stop_token stop, PduKind kind,
                                                    std::vector<std::string> oids,
                                                    const std::vector<std::string>* borrowed) {
  if (!session_ || !engine_) co_return Fail(kErrNotConnected);
  Request request{kind, std::move(oids), settings_.timeout, borrowed};
  // The engine completes every request (a v3 request may need a discovery exchange first,
  // each bounded by the time-out), also when it shuts down.
  co_return co_await AwaitCallback<Result<Response>>(
      [&](auto done) { engine_->Submit(*session_, std::move(request), std::move(done)); },
      std::move(stop), +[]() -> Result<Response> { return Fail(kErrWalkStopped); });
}

Result<Response> Client::Get(const std::vector<std::string>& oids) {
  return coro::RunToCompletion(AsyncGet(oids));
}

coro::Task<Result<Response>> Client::AsyncGet(const std::vector<std::string>& oids) {
  if (std::cmp_greater(oids.size(), settings_.max_oids)) {
    co_return Fail(Errorf("{}: {} > {}", kErrTooManyOIDs, oids.size(), settings_.max_oids));
  }
  // Without a stop token this coroutine waits for the request's completion, so the engine may
  // read the caller's OIDs instead of a copy.
  co_return co_await AsyncRoundtrip(std::stop_token(), PduKind::kGet, {}, &oids);
}

Result<> Client::Walk(std::stop_token stop, const std::string& root,
                      const std::function<Result<>(const VarBind&)>& fn) {
  return coro::RunToCompletion(AsyncWalk(std::move(stop), root, fn));
}

coro::Task<Result<>> Client::AsyncWalk(std::stop_token stop, const std::string& root_text,
                                       const std::function<Result<>(const VarBind&)>& fn) {
  const std::string root = WithDot(root_text);
  std::string cursor = root;
  int64_t steps = 0;  // bindings received below the root
  while (true) {
    if (stop.stop_requested()) co_return Fail(kErrWalkStopped);
    std::vector<std::string> next{cursor};
    Result<Response> r = co_await AsyncRoundtrip(stop, PduKind::kGetNext, std::move(next));
    if (!r) co_return Fail(r.error());
    if (r->error_status == 2 || r->variables.empty()) co_return Result<>{};  // end of the view
    if (r->error_status != 0) {
      co_return Fail(Errorf("{}: {}", kErrAgentErrorCode, r->error_status));
    }
    const VarBind& vb = r->variables.front();
    if (IsException(vb.type)) co_return Result<>{};
    // An agent that goes back or stands still would keep the walk going for ever.
    if (CompareOids(vb.name, cursor) != std::strong_ordering::greater) {
      co_return Fail(Errorf("{}: {} after {}", kErrWalkNotIncreasing, vb.name, cursor));
    }
    if (!Below(vb.name, root)) {
      if (steps > 0) co_return Result<>{};
      // The root is a leaf: fetch it by itself.
      std::vector<std::string> leaf_oids{root};
      Result<Response> leaf = co_await AsyncRoundtrip(stop, PduKind::kGet, std::move(leaf_oids));
      if (!leaf) co_return Fail(leaf.error());
      if (leaf->error_status != 0 || leaf->variables.empty() ||
          IsException(leaf->variables.front().type) || leaf->variables.front().type == 0x05) {
        co_return Result<>{};
      }
      co_return fn(leaf->variables.front());
    }
    if (++steps > settings_.max_walk_steps) {
      co_return Fail(Errorf("{}: more than {} bindings below {}", kErrWalkTooLong,
                            settings_.max_walk_steps, root));
    }
    if (auto e = fn(vb); !e) co_return e;
    cursor = vb.name;
  }
}

}  // namespace varnel::snmp
