#include "varnel/snmp/engine.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "varnel/coro/coro.h"
#include "varnel/log/log.h"
#include "varnel/snmp/ber/message.h"
#include "varnel/snmp/ber/oid.h"
#include "varnel/snmp/ber/pdu.h"
#include "varnel/snmp/net/udp.h"
#include "varnel/snmp/usm/key_cache.h"
#include "varnel/snmp/v3/session.h"
#include "varnel/snmp/value.h"

namespace varnel::snmp {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using SteadyPoint = SteadyClock::time_point;
using namespace std::chrono_literals;

// Parsed OIDs kept for requests that come again (far more than a train's configuration asks
// for); beyond this, requests carry their own parsed names.
constexpr size_t kMaxInternedNames = 1 << 16;
// At most this many datagrams are read in one wake; the rest waits for the next turn of the
// loop, after the completions and requests of this one.
constexpr size_t kMaxReadsPerWake = 16 * net::kBatch;
// At most this many datagrams of one source (address and port) are looked at in one wake; a
// device answers one request at a time, so more is a flood, dropped unread and counted.
constexpr int kMaxDatagramsPerSource = 16;
// Engine discovery is paced: at most kProbeBurst probes per kProbeInterval, so that thousands
// of SNMPv3 devices starting together do not probe in one burst.
constexpr int kProbeBurst = 100;
constexpr auto kProbeInterval = 10ms;
// Lists handed back by RecycleBindings, at most this many: about as many answers as the
// engine hands over in one pass over the sockets.
constexpr size_t kMaxRecycledLists = 128;
// Random bytes fetched at once for request-ids and msgIDs.
constexpr size_t kRandomPool = 4096;
// Deadline entries with this session id are the discovery pacer's, not a session's.
constexpr SessionId kPacer = 0;

struct RecycledLists {
  std::mutex mu;
  std::vector<std::vector<VarBind>> lists;  // guarded by mu
};

RecycledLists& Recycled() {
  // Never destroyed: the engine's thread may take a list while the process exits.
  static auto* const recycled = new RecycledLists;
  return *recycled;
}

// A binding list handed back by RecycleBindings (its elements hold earlier values), or an empty
// one.
std::vector<VarBind> TakeRecycledBindings() {
  RecycledLists& r = Recycled();
  std::lock_guard lock(r.mu);
  if (r.lists.empty()) return {};
  std::vector<VarBind> list = std::move(r.lists.back());
  r.lists.pop_back();
  return list;
}

usm::AuthProtocol ToUsm(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::kNoAuth:
      return usm::AuthProtocol::kNone;
    case AuthProtocol::kMD5:
      return usm::AuthProtocol::kMD5;
    case AuthProtocol::kSHA:
      return usm::AuthProtocol::kSHA;
    case AuthProtocol::kSHA224:
      return usm::AuthProtocol::kSHA224;
    case AuthProtocol::kSHA256:
      return usm::AuthProtocol::kSHA256;
    case AuthProtocol::kSHA384:
      return usm::AuthProtocol::kSHA384;
  }
  return usm::AuthProtocol::kNone;
}

usm::PrivProtocol ToUsm(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::kNoPriv:
      return usm::PrivProtocol::kNone;
    case PrivProtocol::kDES:
      return usm::PrivProtocol::kDES;
    case PrivProtocol::kAES:
      return usm::PrivProtocol::kAES;
    case PrivProtocol::kAES192:
      return usm::PrivProtocol::kAES192;
    case PrivProtocol::kAES256:
      return usm::PrivProtocol::kAES256;
    case PrivProtocol::kAES192C:
      return usm::PrivProtocol::kAES192C;
    case PrivProtocol::kAES256C:
      return usm::PrivProtocol::kAES256C;
  }
  return usm::PrivProtocol::kNone;
}

// Whether the session's level authenticates (with a protocol that does) and encrypts.
bool UsesAuth(const SessionParams& p) {
  return (p.flags & kAuthNoPriv) != 0 && p.auth != AuthProtocol::kNoAuth;
}
bool UsesPriv(const SessionParams& p) {
  return UsesAuth(p) && (p.flags & kAuthPriv) == kAuthPriv && p.priv != PrivProtocol::kNoPriv;
}

// "udp:10.0.0.5:161", "udp6:[fe80::1]:161" (the transport prefix optional) as an endpoint.
Result<net::Endpoint> ParsePeer(std::string_view peer) {
  for (std::string_view prefix : {"udp6:", "udp:"}) {
    if (peer.starts_with(prefix)) {
      peer.remove_prefix(prefix.size());
      break;
    }
  }
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(Errorf("{}: no port in {}", kErrOpenFailed, peer));
  std::string_view host = peer.substr(0, colon);
  const std::string_view port_text = peer.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint32_t port = 0;
  if (port_text.empty() || port_text.size() > 5) {
    return Fail(Errorf("{}: bad port in {}", kErrOpenFailed, peer));
  }
  for (char c : port_text) {
    if (c < '0' || c > '9') return Fail(Errorf("{}: bad port in {}", kErrOpenFailed, peer));
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 0xffff) return Fail(Errorf("{}: bad port in {}", kErrOpenFailed, peer));
  auto endpoint = net::ParseEndpoint(host, static_cast<uint16_t>(port));
  if (!endpoint) return Fail(Errorf("{}: {}", kErrOpenFailed, endpoint.error()));
  return *endpoint;
}

// A 64-bit summary of an endpoint for the per-wake counts of datagrams by source (FNV-1a over
// the address structure).
uint64_t SourceKey(const net::Endpoint& e) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto* p = reinterpret_cast<const uint8_t*>(e.Addr());
  for (socklen_t i = 0; i < e.Length(); ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The request-id of the PDU at the start of `pdu` (Response or Report), read without decoding
// the bindings; none when the PDU's head is not well formed.
std::optional<int32_t> PeekRequestId(std::span<const uint8_t> pdu) {
  ber::Reader outer(pdu);
  auto element = outer.Next();
  if (!element) return std::nullopt;
  ber::Reader inner(element->contents);
  auto id = inner.Expect(kTagInteger);
  if (!id) return std::nullopt;
  auto value = ber::IntegerValue(*id);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*value);
}

// The SNMP version of a message (its first field), without decoding the rest.
std::optional<int64_t> PeekVersion(std::span<const uint8_t> datagram) {
  ber::Reader outer(datagram);
  auto message = outer.Expect(ber::kTagSequence);
  if (!message) return std::nullopt;
  ber::Reader inner(*message);
  auto version = inner.Expect(kTagInteger);
  if (!version) return std::nullopt;
  return ber::IntegerValue(*version);
}

// The security error of `answer` as this engine's kErrSecurity, with the text the SNMPv3 room
// gives ("snmp: security error: authentication failure").
Error SecurityError(const v3::Answer& answer) {
  if (!answer.error) return Error(kErrSecurity);
  std::string_view text = answer.error->Text();
  if (text.starts_with(kErrSecurity.text)) text.remove_prefix(kErrSecurity.text.size());
  return Errorf("{}{}", kErrSecurity, text);
}

}  // namespace

struct Engine::Impl {
  struct InternedBatch {
    std::vector<ber::Oid> names;
    // Every text asked is its name's canonical text, the one an answer's names decode to: only
    // then do names found as asked equal the texts asked.
    bool canonical = true;
  };

  struct Queued {
    Request request;
    Completion done;
  };

  // What a session is doing about the request at the front of its queue.
  enum class Step {
    kIdle,         // nothing: the next request may start
    kPaced,        // an SNMPv3 discovery waits for the pacer
    kWaitingKeys,  // the localized keys are being derived (off the loop)
    kProbe,        // the discovery probe is on the wire
    kRequest,      // the request is on the wire
  };

  struct Session {
    SessionId id = 0;
    net::Endpoint peer;
    size_t socket = 0;  // index into sockets
    SnmpVersion version = SnmpVersion::kV2c;
    std::vector<uint8_t> community;
    usm::CredentialKeysPtr credential;
    std::unique_ptr<v3::Session> v3;
    std::deque<Queued> queue;

    Step step = Step::kIdle;
    int32_t wire_id = 0;  // the pending request-id (v2c) or msgID (v3) of kProbe, kRequest
    SteadyPoint deadline{};
    std::optional<std::multimap<SteadyPoint, SessionId>::iterator> deadline_entry;
    // The request on the wire (kRequest).
    Completion done;
    ber::PduType type = ber::PduType::kGetRequest;
    int32_t request_id = 0;
    const InternedBatch* batch = nullptr;  // its names, interned; else own_names
    std::vector<ber::Oid> own_names;
    bool own_canonical = true;
    bool resent = false;
    // Tells a key derivation's late answer from the current one's.
    uint64_t keys_asked = 0;

    bool Canonical() const { return batch != nullptr ? batch->canonical : own_canonical; }
    std::span<const ber::Oid> Names() const {
      return batch != nullptr ? std::span<const ber::Oid>(batch->names)
                              : std::span<const ber::Oid>(own_names);
    }
  };

  struct Watched {
    std::optional<net::Socket> socket;
    std::optional<asio::posix::stream_descriptor> watch;
    bool waiting = false;
  };

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex join_mu;  // one joiner at a time
  std::mutex mu;
  bool stopped = false;  // guarded by mu

  EngineCounters counters;

  // Everything below belongs to the loop thread.
  asio::steady_timer timer{io};
  std::optional<SteadyPoint> timer_at;
  asio::steady_timer gather_timer{io};
  std::array<Watched, 2> sockets;  // IPv4, IPv6
  net::Receiver receiver;
  std::unordered_map<uint64_t, int> per_source;  // datagrams per source in the current wake

  SessionId next_session = 1;
  std::unordered_map<SessionId, Session> sessions;
  std::unordered_map<int32_t, SessionId> pending;  // wire id -> session
  std::multimap<SteadyPoint, SessionId> deadlines;
  std::vector<std::pair<Completion, Result<Response>>> completions;
  // The list EndTurn ran last, emptied: its buffer becomes the next turn's `completions`, so
  // a busy loop does not allocate a list per turn.
  std::vector<std::pair<Completion, Result<Response>>> spare_completions;

  std::map<std::string, InternedBatch> interned_batches;
  size_t interned_names = 0;
  std::string batch_key;

  std::vector<uint8_t> out;      // the request being encoded
  std::vector<VarBind> decoded;  // the answer being decoded
  std::optional<v3::Codec> codec;
  std::optional<Error> codec_error;

  // Discovery pacing.
  int probe_tokens = kProbeBurst;
  SteadyPoint probe_refill{};
  std::deque<SessionId> paced;
  bool pacer_armed = false;

  std::array<uint8_t, kRandomPool> random{};
  size_t random_used = kRandomPool;
  uint64_t next_keys_ask = 1;

  // Declared last: its destructor stops the worker, whose callbacks post to `io`.
  usm::KeyCache key_cache;

  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    asio::post(io, [this, fn = std::move(fn)] {
      fn();
      EndTurn();
    });
    return true;
  }

  // What every turn of the loop ends with: the requests it queued go out together, then the
  // completions it made run.
  void EndTurn() {
    for (Watched& w : sockets) {
      if (w.socket && w.socket->Queued() > 0) {
        counters.send_failed.fetch_add(w.socket->Flush(), std::memory_order_relaxed);
      }
    }
    // A completion may submit again, and a failed submission completes at once: it goes to
    // the fresh list, run at the end of the next turn.
    auto list = std::move(spare_completions);
    list.swap(completions);
    for (auto& [done, result] : list) done(std::move(result));
    list.clear();
    spare_completions = std::move(list);
  }

  void Complete(Completion done, Result<Response> r) {
    if (done) completions.emplace_back(std::move(done), std::move(r));
  }

  // An unpredictable id for a request-id or msgID, positive and unique among the pending ones.
  int32_t NewWireId() {
    while (true) {
      if (random_used + sizeof(uint32_t) > random.size()) {
        size_t got = 0;
        while (got < random.size()) {
          const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
          if (n > 0)
            got += static_cast<size_t>(n);
          else if (errno != EINTR)
            std::abort();  // the kernel's generator is always there
        }
        random_used = 0;
      }
      uint32_t v = 0;
      std::memcpy(&v, random.data() + random_used, sizeof v);
      random_used += sizeof v;
      const auto id = static_cast<int32_t>(v & 0x7fffffffU);
      if (id != 0 && !pending.contains(id)) return id;
    }
  }

  // --- sockets ---

  Result<size_t> SocketFor(int family) {
    const size_t index = family == AF_INET6 ? 1 : 0;
    Watched& w = sockets[index];
    if (w.socket) return index;
    auto socket = net::Socket::Open(family, net::kReceiveBufferBytes);
    if (!socket) return Fail(Errorf("{}: {}", kErrOpenFailed, socket.error()));
    w.socket.emplace(std::move(*socket));
    w.watch.emplace(io, w.socket->fd());
    Watch(w);
    return index;
  }

  void Watch(Watched& w) {
    if (w.waiting || !w.watch) return;
    w.waiting = true;
    w.watch->async_wait(asio::posix::stream_descriptor::wait_read,
                        [this, &w](const boost::system::error_code& ec) {
                          w.waiting = false;
                          if (ec) return;  // shut down
                          ReadPass();
                          EndTurn();
                        });
  }

  // Reads what the sockets hold, up to kMaxReadsPerWake datagrams.
  //
  // Answers come in bursts (every device of a tick asks at once, and each answer lets its
  // device's next request go). Waking for each would cost a wake of the loop per answer, more
  // than reading it. So after a pass that read answers the loop gathers: it looks again at the
  // next instant of the wake grid that device sleeps also end on (at most coro::kWakeGrid
  // later) instead of watching the sockets, and goes back to watching them only after a pass
  // that found nothing. An answer waits at most one grid step for its read.
  void ReadPass() {
    per_source.clear();
    size_t total = 0;
    for (Watched& w : sockets) {
      if (!w.socket) continue;
      while (total < kMaxReadsPerWake) {
        const size_t n = receiver.Read(*w.socket);
        if (n == 0) break;
        total += n;
        const SteadyPoint now = SteadyClock::now();
        for (const net::Datagram& d : receiver.Received()) Handle(d, now);
      }
    }
    if (total == 0) {
      for (Watched& w : sockets) Watch(w);
      return;
    }
    if (total >= kMaxReadsPerWake) {
      // More may wait: read on after the work this pass made, which was queued first.
      asio::post(io, [this] {
        ReadPass();
        EndTurn();
      });
      return;
    }
    gather_timer.expires_at(coro::OnWakeGrid(SteadyClock::now()));
    gather_timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed, or shut down
      ReadPass();
      EndTurn();
    });
  }

  void Handle(const net::Datagram& d, SteadyPoint now) {
    if (d.truncated) {
      counters.truncated.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (++per_source[SourceKey(d.from)] > kMaxDatagramsPerSource) {
      counters.flood.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::optional<int64_t> version = PeekVersion(d.bytes);
    if (version == ber::kVersion2c) {
      HandleV2c(d);
    } else if (version == ber::kVersion3) {
      HandleV3(d, now);
    } else {
      counters.framing.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The session whose pending request `id` is, when `from` is its peer; counts the drop
  // otherwise.
  Session* Addressee(int32_t id, const net::Endpoint& from, SnmpVersion version) {
    auto p = pending.find(id);
    if (p == pending.end()) {
      counters.no_request.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    auto it = sessions.find(p->second);
    if (it == sessions.end() || it->second.version != version) {
      counters.no_request.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    if (!(it->second.peer == from)) {
      counters.wrong_source.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    return &it->second;
  }

  std::vector<VarBind>& Decoded() {
    if (decoded.capacity() == 0) decoded = TakeRecycledBindings();
    return decoded;
  }

  void HandleV2c(const net::Datagram& d) {
    auto message = ber::DecodeV2cMessage(d.bytes);
    if (!message) {
      counters.framing.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::optional<int32_t> id = PeekRequestId(message->pdu);
    if (!id) {
      counters.framing.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Session* s = Addressee(*id, d.from, SnmpVersion::kV2c);
    if (s == nullptr) return;
    ber::PduHead head;
    if (!ber::DecodeResponsePdu(message->pdu, head, Decoded(), s->Names())) {
      counters.framing.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (head.type == ber::PduType::kReport) {
      counters.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    FinishRequest(*s, Answered(*s, head));
  }

  // The result of a decoded answer to the request on the wire of `s`, held in `decoded`.
  Result<Response> Answered(const Session& s, const ber::PduHead& head) {
    if (head.fault != ber::PduFault::kNone) {
      return Fail(Errorf("{}: {}", kErrAgentErrorCode, head.error_status));
    }
    Response r;
    r.error_status = static_cast<uint8_t>(head.error_status);
    r.variables = std::exchange(decoded, {});
    r.names_as_asked = head.names_as_asked && s.Canonical();
    return r;
  }

  void HandleV3(const net::Datagram& d, SteadyPoint now) {
    auto message = ber::DecodeV3Message(d.bytes);
    if (!message) {
      counters.framing.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Session* s = Addressee(message->header.msg_id, d.from, SnmpVersion::kV3);
    if (s == nullptr) return;
    const bool probe = s->step == Step::kProbe;
    ber::PduHead head;
    const v3::Answer answer = s->v3->Process(*codec, *message, d.bytes, probe, now, head, Decoded(),
                                             probe ? std::span<const ber::Oid>() : s->Names());
    switch (answer.kind) {
      case v3::AnswerKind::kDrop:
        if (answer.drop_reason == "not authentic") {
          counters.not_authentic.fetch_add(1, std::memory_order_relaxed);
        } else {
          counters.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        return;
      case v3::AnswerKind::kDiscovered:
      case v3::AnswerKind::kResponse:
        if (probe) {
          EndStep(*s);
          Pump(*s);
          return;
        }
        if (answer.kind == v3::AnswerKind::kDiscovered || head.request_id != s->request_id) {
          counters.dropped.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        FinishRequest(*s, Answered(*s, head));
        return;
      case v3::AnswerKind::kResend:
        if (!probe && !s->resent) {
          Resend(*s, now);
          return;
        }
        FailStep(*s, Fail(Errorf("{}: {}", kErrSecurity, "not in time window")));
        return;
      case v3::AnswerKind::kSecurityError:
        FailStep(*s, Fail(SecurityError(answer)));
        return;
    }
  }

  // --- deadlines ---

  void SetDeadline(Session& s, SteadyPoint deadline) {
    ClearDeadline(s);
    s.deadline = deadline;
    s.deadline_entry = deadlines.emplace(deadline, s.id);
    ArmTimer();
  }

  void ClearDeadline(Session& s) {
    if (s.deadline_entry) deadlines.erase(*s.deadline_entry);
    s.deadline_entry.reset();
  }

  // Arms the timer for the earliest deadline, on the wake grid, unless it is armed for that
  // instant or an earlier one.
  void ArmTimer() {
    if (deadlines.empty()) return;
    const SteadyPoint next = coro::OnWakeGrid(deadlines.begin()->first);
    if (timer_at && *timer_at <= next) return;
    timer_at = next;
    timer.expires_at(next);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed for an earlier deadline, or shut down
      timer_at.reset();
      HandleTimers();
      ArmTimer();
      EndTurn();
    });
  }

  void HandleTimers() {
    const SteadyPoint now = SteadyClock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const SessionId id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      if (id == kPacer) {
        pacer_armed = false;
        ReleasePaced(now);
        continue;
      }
      auto it = sessions.find(id);
      if (it == sessions.end()) continue;
      Session& s = it->second;
      s.deadline_entry.reset();
      if (s.step == Step::kIdle) continue;
      // A v3 session that got no answer may face an agent with a new engine ID.
      FailStep(s, Fail(kErrRequestTimeout));
    }
  }

  // --- the steps of a session ---

  // Ends the current step without completing anything: its wire id and deadline go.
  void EndStep(Session& s) {
    if (s.step == Step::kProbe || s.step == Step::kRequest) pending.erase(s.wire_id);
    ClearDeadline(s);
    s.step = Step::kIdle;
    s.wire_id = 0;
  }

  // Completes the request on the wire with `r`, and moves the session on.
  void FinishRequest(Session& s, Result<Response> r) {
    Completion done = std::move(s.done);
    s.done = nullptr;
    s.batch = nullptr;
    EndStep(s);
    Complete(std::move(done), std::move(r));
    Pump(s);
  }

  // Ends the current step with the error `r`: a request on the wire completes with it; a step
  // before the request (discovery, keys) fails the request at the front of the queue, and the
  // ones after it try again. An SNMPv3 session rediscovers before its next request.
  void FailStep(Session& s, Result<Response> r) {
    const Step step = s.step;
    if (s.v3) s.v3->Forget();
    if (step == Step::kRequest) {
      FinishRequest(s, std::move(r));
      return;
    }
    EndStep(s);
    if (step == Step::kPaced) std::erase(paced, s.id);
    s.keys_asked = 0;
    if (!s.queue.empty()) {
      Queued q = std::move(s.queue.front());
      s.queue.pop_front();
      Complete(std::move(q.done), std::move(r));
    }
    Pump(s);
  }

  // The interned names of `texts`, made at their first request; nullptr when one of them is
  // not an OID or the bound is reached.
  const InternedBatch* InternBatch(const std::vector<std::string>& texts) {
    batch_key.clear();
    for (const std::string& text : texts) {
      // Each text after its length, so that no two lists of texts give the same key.
      const size_t n = text.size();
      for (int shift = 0; shift < 32; shift += 8) {
        batch_key.push_back(static_cast<char>(n >> shift));
      }
      batch_key.append(text);
    }
    if (auto it = interned_batches.find(batch_key); it != interned_batches.end()) {
      return &it->second;
    }
    if (interned_names + texts.size() > kMaxInternedNames) return nullptr;
    InternedBatch batch;
    batch.names.reserve(texts.size());
    for (const std::string& text : texts) {
      auto oid = ber::Oid::Parse(text);
      if (!oid) return nullptr;
      batch.canonical = batch.canonical && oid->text() == text;
      batch.names.push_back(std::move(*oid));
    }
    interned_names += texts.size();
    return &interned_batches.emplace(batch_key, std::move(batch)).first->second;
  }

  bool TakeProbeToken(SteadyPoint now) {
    if (now >= probe_refill) {
      probe_tokens = kProbeBurst;
      probe_refill = now + kProbeInterval;
    }
    if (probe_tokens == 0) return false;
    --probe_tokens;
    return true;
  }

  void ReleasePaced(SteadyPoint now) {
    while (!paced.empty() && TakeProbeToken(now)) {
      const SessionId id = paced.front();
      paced.pop_front();
      auto it = sessions.find(id);
      if (it == sessions.end() || it->second.step != Step::kPaced) continue;
      Session& s = it->second;
      const SteadyPoint deadline = s.deadline;
      SendProbe(s, deadline);
    }
    ArmPacer();
  }

  void ArmPacer() {
    if (paced.empty() || pacer_armed) return;
    pacer_armed = true;
    deadlines.emplace(probe_refill, kPacer);
    ArmTimer();
  }

  void SendProbe(Session& s, SteadyPoint deadline) {
    const int32_t msg_id = NewWireId();
    s.v3->BuildProbe(*codec, out, msg_id, NewWireId());
    sockets[s.socket].socket->Queue(s.peer, out);
    s.step = Step::kProbe;
    s.wire_id = msg_id;
    pending.emplace(msg_id, s.id);
    SetDeadline(s, deadline);
  }

  // Encodes the request on the wire for `s` under a new wire id and queues it.
  Result<> SendRequest(Session& s, SteadyPoint now) {
    const int32_t wire_id = NewWireId();
    if (s.v3) {
      s.request_id = NewWireId();
      if (auto r = s.v3->BuildRequest(*codec, out, wire_id, s.request_id, s.type, s.Names(), now);
          !r) {
        return r;
      }
    } else {
      s.request_id = wire_id;
      ber::EncodeV2cRequest(out, s.community, s.type, wire_id, s.Names());
    }
    sockets[s.socket].socket->Queue(s.peer, out);
    s.step = Step::kRequest;
    s.wire_id = wire_id;
    pending.emplace(wire_id, s.id);
    return {};
  }

  // Sends the request on the wire again, with every binding, after an authentic
  // notInTimeWindows Report updated the session's idea of the agent's time.
  void Resend(Session& s, SteadyPoint now) {
    pending.erase(s.wire_id);
    s.resent = true;
    if (auto r = SendRequest(s, now); !r) {
      s.step = Step::kRequest;
      FinishRequest(s, Fail(r.error()));
    }
  }

  // Starts the next step of `s` when nothing of it is under way.
  void Pump(Session& s) {
    while (s.step == Step::kIdle && !s.queue.empty()) {
      const SteadyPoint now = SteadyClock::now();
      const SteadyPoint deadline = now + BoundRequestTimeout(s.queue.front().request.timeout);
      if (s.v3) {
        if (!s.v3->Discovered()) {
          if (TakeProbeToken(now)) {
            SendProbe(s, deadline);
          } else {
            s.step = Step::kPaced;
            SetDeadline(s, deadline);
            paced.push_back(s.id);
            ArmPacer();
          }
          return;
        }
        if (s.v3->NeedsKeys()) {
          const uint64_t ask = next_keys_ask++;
          s.keys_asked = ask;
          const SessionId id = s.id;
          std::optional<usm::LocalKeysPtr> keys = key_cache.Get(
              s.credential, s.v3->EngineId(), [this, id, ask](Result<usm::LocalKeysPtr> r) {
                asio::post(io, [this, id, ask, r = std::move(r)]() mutable {
                  KeysReady(id, ask, std::move(r));
                  EndTurn();
                });
              });
          if (!keys) {
            s.step = Step::kWaitingKeys;
            SetDeadline(s, deadline);
            return;
          }
          s.v3->SetKeys(std::move(*keys));
          s.keys_asked = 0;
        }
      }
      Queued q = std::move(s.queue.front());
      s.queue.pop_front();
      // A batch's OIDs come again at every poll: parsed once, then found by their texts.
      // Others (a walk's next OID, a batch past the bound or with an invalid OID) are parsed
      // for the request alone.
      s.batch =
          q.request.borrowed_oids != nullptr ? InternBatch(*q.request.borrowed_oids) : nullptr;
      s.own_names.clear();
      s.own_canonical = true;
      bool ok = true;
      if (s.batch == nullptr) {
        for (const std::string& text : q.request.OIDs()) {
          auto oid = ber::Oid::Parse(text);
          if (!oid) {
            ok = false;
            break;
          }
          s.own_canonical = s.own_canonical && oid->text() == text;
          s.own_names.push_back(std::move(*oid));
        }
      }
      if (!ok) {
        Complete(std::move(q.done), Fail(kErrInvalidOID));
        continue;
      }
      s.type = q.request.kind == PduKind::kGet ? ber::PduType::kGetRequest
                                               : ber::PduType::kGetNextRequest;
      s.resent = false;
      if (auto r = SendRequest(s, now); !r) {
        s.batch = nullptr;
        Complete(std::move(q.done), Fail(r.error()));
        continue;
      }
      s.done = std::move(q.done);
      SetDeadline(s, deadline);
      return;
    }
  }

  void KeysReady(SessionId id, uint64_t ask, Result<usm::LocalKeysPtr> r) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    Session& s = it->second;
    if (s.step != Step::kWaitingKeys || s.keys_asked != ask) return;
    if (!r) {
      FailStep(s, Fail(r.error()));
      return;
    }
    s.v3->SetKeys(std::move(*r));
    s.keys_asked = 0;
    EndStep(s);
    Pump(s);
  }

  // Ends every step and request of `s` with `error`.
  void Drain(Session& s, const Sentinel& error) {
    if (s.step == Step::kRequest) Complete(std::move(s.done), Fail(error));
    s.done = nullptr;
    if (s.step == Step::kPaced) std::erase(paced, s.id);
    EndStep(s);
    for (Queued& q : s.queue) Complete(std::move(q.done), Fail(error));
    s.queue.clear();
  }

  Result<SessionId> OpenSession(SessionParams params) {
    auto peer = ParsePeer(params.peer);
    if (!peer) return Fail(peer.error());
    auto socket = SocketFor(peer->Family());
    if (!socket) return Fail(socket.error());
    Session s;
    s.id = next_session++;
    s.peer = *peer;
    s.socket = *socket;
    s.version = params.version;
    if (params.version == SnmpVersion::kV2c) {
      s.community.assign(params.community.begin(), params.community.end());
    } else {
      if (!codec) {
        auto made = v3::Codec::Create();
        if (!made) return Fail(Errorf("{}: {}", kErrOpenFailed, made.error()));
        codec.emplace(std::move(*made));
      }
      v3::UserParams user;
      user.user = params.user;
      user.auth = UsesAuth(params);
      user.priv = UsesPriv(params);
      user.auth_protocol = user.auth ? ToUsm(params.auth) : usm::AuthProtocol::kNone;
      user.priv_protocol = user.priv ? ToUsm(params.priv) : usm::PrivProtocol::kNone;
      if (user.auth && params.keys == nullptr) return Fail(Errorf("{}: no keys", kErrOpenFailed));
      user.keys = params.keys;
      s.credential = params.keys;
      s.v3 = std::make_unique<v3::Session>(std::move(user));
    }
    const SessionId id = s.id;
    sessions.emplace(id, std::move(s));
    return id;
  }

  // The last command: everything still open ends now, and the loop stops.
  void Finish() {
    for (auto& [id, s] : sessions) Drain(s, kErrEngineStopped);
    sessions.clear();
    pending.clear();
    deadlines.clear();
    EndTurn();
    timer.cancel();
    gather_timer.cancel();
    for (Watched& w : sockets) {
      if (w.watch) {
        w.watch->cancel();
        w.watch->release();  // the socket closes its descriptor itself
      }
    }
    work.reset();
    io.stop();
  }
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {
  // Sockets are shared, but the process may still hold many descriptors (one per device in
  // some tools): allow as many as the hard limit permits.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  Impl* impl = impl_.get();
  impl->work.emplace(impl->io.get_executor());
  impl->thread = std::thread([impl] {
    impl->io.run();
    // The thread's OpenSSL state (error queue, random generator) goes with it, also when the
    // process is exiting and OpenSSL has already cleaned up its own.
    OPENSSL_thread_stop();
  });
}

Engine::~Engine() { Shutdown(); }

void Engine::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopped) {
      impl_->stopped = true;
      asio::post(impl_->io, [impl = impl_.get()] { impl->Finish(); });
    }
  }
  // A completion that shuts the engine down cannot wait for its own thread.
  if (impl_->thread.get_id() == std::this_thread::get_id()) return;
  std::lock_guard join_lock(impl_->join_mu);
  if (impl_->thread.joinable()) impl_->thread.join();
}

boost::asio::any_io_executor Engine::Executor() { return impl_->io.get_executor(); }

const EngineCounters& Engine::Counters() const { return impl_->counters; }

void Engine::Open(SessionParams params, OpenCompletion done) {
  auto shared = std::make_shared<OpenCompletion>(std::move(done));
  Impl* impl = impl_.get();
  bool posted = impl->Post([impl, shared, params = std::move(params)]() mutable {
    (*shared)(impl->OpenSession(std::move(params)));
  });
  if (!posted) (*shared)(Fail(kErrEngineStopped));
}

void Engine::Submit(SessionId session, Request request, Completion done) {
  auto shared = std::make_shared<Completion>(std::move(done));
  Impl* impl = impl_.get();
  bool posted = impl->Post([impl, session, shared, request = std::move(request)]() mutable {
    auto it = impl->sessions.find(session);
    if (it == impl->sessions.end()) {
      impl->Complete(std::move(*shared), Fail(kErrConnClosed));
      return;
    }
    it->second.queue.push_back({std::move(request), std::move(*shared)});
    impl->Pump(it->second);
  });
  if (!posted) (*shared)(Fail(kErrEngineStopped));
}

void Engine::Close(SessionId session) {
  Impl* impl = impl_.get();
  impl->Post([impl, session] {
    auto it = impl->sessions.find(session);
    if (it == impl->sessions.end()) return;
    impl->Drain(it->second, kErrConnClosed);
    impl->sessions.erase(it);
  });
}

namespace {
std::mutex g_engine_mu;
std::shared_ptr<Engine>* g_engine = nullptr;  // leaked holder; the engine stops at exit

void StopAtExit() { ShutdownEngine(); }
}  // namespace

std::shared_ptr<Engine> Engine::Default() {
  std::lock_guard lock(g_engine_mu);
  if (g_engine == nullptr) {
    g_engine = new std::shared_ptr<Engine>(new Engine());
    std::atexit(StopAtExit);
    // OpenSSL's own exit handler may run first (it is registered at its first use, which may
    // come later); it stops the engine before it frees what the engine's thread still holds.
    OPENSSL_atexit(StopAtExit);
  }
  return *g_engine;
}

void ShutdownEngine() {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(g_engine_mu);
    if (g_engine != nullptr) engine = *g_engine;
  }
  if (engine) engine->Shutdown();
}

// --- keys and names ---

bool NeedsAuthPassPhrase(const SessionParams& params) {
  return params.version == SnmpVersion::kV3 && UsesAuth(params);
}

bool NeedsPrivPassPhrase(const SessionParams& params) {
  return NeedsAuthPassPhrase(params) && UsesPriv(params);
}

Result<> GenerateKeys(SessionParams& params, const std::string& auth_pass,
                      const std::string& priv_pass) {
  params.keys.reset();
  // Keys only for what the level uses: a level without authentication needs no pass phrase,
  // whatever protocols the credential names.
  if (!NeedsAuthPassPhrase(params)) return {};
  const bool priv = NeedsPrivPassPhrase(params);
  auto keys = usm::MakeCredentialKeys(ToUsm(params.auth),
                                      priv ? ToUsm(params.priv) : usm::PrivProtocol::kNone,
                                      auth_pass, priv ? std::string_view(priv_pass) : "");
  if (!keys) return Fail(keys.error());
  params.keys = std::make_shared<const usm::CredentialKeys>(std::move(*keys));
  return {};
}

bool IsValidOid(std::string_view text) { return ber::Oid::Parse(text).has_value(); }

void RecycleBindings(std::vector<VarBind>&& bindings) {
  if (bindings.capacity() == 0) return;
  RecycledLists& r = Recycled();
  std::lock_guard lock(r.mu);
  if (r.lists.size() < kMaxRecycledLists) r.lists.push_back(std::move(bindings));
}

}  // namespace varnel::snmp
