#include "varnel/snmp/engine.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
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

#include "varnel/coro/coro.h"
#include "varnel/log/log.h"
#include "varnel/snmp/netsnmp.h"

namespace varnel::snmp {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using internal::AuthOid;
using internal::FormatOid;
using internal::InitLibrary;
using internal::ParseOid;
using internal::PrivOid;
using internal::ReportText;
using internal::SecLevel;
using internal::UsesAuth;
using internal::UsesPriv;

// A request that got no final event from the library this long after its time-out is
// completed as timed out by the engine itself.
constexpr auto kGrace = 1s;

// Parsed OIDs kept for requests that come again (far more than a train's configuration asks
// for); beyond this, requests carry their own parsed names.
constexpr size_t kMaxInternedNames = 1 << 16;

// net-snmp's log lines go to our logger at debug level; they never carry secrets.
int LogCallback(int, int, void* server_arg, void*) {
  const auto* msg = static_cast<const struct snmp_log_message*>(server_arg);
  if (msg != nullptr && msg->msg != nullptr && log::Enabled(log::Level::kDebug)) {
    std::string text(msg->msg);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    log::With("component", "net-snmp").Debug(text);
  }
  return 0;
}

std::once_flag g_library_once;

// Where the library's private directory goes: TMPDIR when it names an existing directory by
// an absolute path, else /tmp, the choice the C library's own temporary files make. A
// TMPDIR that does not exist must not turn into a relative path (the working directory,
// often the root).
std::filesystem::path TempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(tmpdir, ec)) return tmpdir;
  }
  return "/tmp";
}

// Quiet, file-free set-up of the library. Runs once, before the engine thread starts.

}  // namespace

void internal::InitLibrary() {
  std::call_once(g_library_once, [] {
    // Each session holds a socket; allow as many as the hard limit permits.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::setenv("MIBS", "", 1);
    ::setenv("MIBDIRS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_CONFIG_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
    // Even with persistence off, the library makes a certificate index directory below its
    // persistent directory while it starts. A private directory takes it, and is removed as
    // soon as the start is done: no way out of the process, fatal exits included, can leave
    // it behind.
    std::string state_dir = (TempBase() / "varnel-snmp-XXXXXX").string();
    if (::mkdtemp(state_dir.data()) != nullptr) {
      netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                            state_dir.c_str());
    } else {
      log::With("directory", state_dir)
          .With("error", std::string(std::strerror(errno)))
          .Warn("cannot create the SNMP library's private directory");
      state_dir.clear();
    }
    snmp_disable_log();
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LogCallback, nullptr);
    snmp_enable_calllog();
    init_snmp("varnel");
    if (!state_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(state_dir, ec);
    }
  });
}

namespace {

// The library makes each binding a zeroed block of over a kilobyte (room for the longest OID
// and a small value inline); a request's bindings carry only a name and a null. They are made
// here instead, all of a request's in one block: the leading fields of the library's binding
// (up to its inline buffers), then the names. The library only reads those fields when it
// encodes or resends the request. It must never free this block itself: the engine takes it
// off the request (DropRequestBindings) on every path before the library frees the request.
constexpr size_t kBindingHead = offsetof(netsnmp_variable_list, name_loc);
static_assert(kBindingHead % alignof(oid) == 0);

// Chains the `count` binding heads at the start of `block`, each a null named by name_of(i)
// (called in order).
template <typename NameOf>
void ChainBindingHeads(unsigned char* block, size_t count, NameOf name_of) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char* head = block + i * kBindingHead;
    std::memset(head, 0, kBindingHead);
    auto* vp = reinterpret_cast<netsnmp_variable_list*>(head);
    vp->next_variable =
        i + 1 < count ? reinterpret_cast<netsnmp_variable_list*>(head + kBindingHead) : nullptr;
    const std::span<const oid> name = name_of(i);
    // The library only reads a request's names; it never writes through them.
    vp->name = const_cast<oid*>(name.data());
    vp->name_length = name.size();
    vp->type = ASN_NULL;
  }
}

// Bindings for `count` names, whose sub-identifiers are `words` one after the other, their
// lengths in `lengths`: the names are copied into the block, after the heads.
netsnmp_variable_list* NewRequestBindings(std::span<const oid> words,
                                          std::span<const size_t> lengths) {
  const size_t count = lengths.size();
  if (count == 0) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(count * kBindingHead + words.size_bytes()));
  if (block == nullptr) return nullptr;
  auto* names = reinterpret_cast<oid*>(block + count * kBindingHead);
  std::memcpy(names, words.data(), words.size_bytes());
  ChainBindingHeads(block, count, [&](size_t i) {
    const std::span<const oid> name(names, lengths[i]);
    names += lengths[i];
    return name;
  });
  return reinterpret_cast<netsnmp_variable_list*>(block);
}

// Bindings whose names are held elsewhere for longer than the request (interned names): the
// block holds the heads alone.
netsnmp_variable_list* NewSharedNameBindings(std::span<const std::span<const oid>> names) {
  const size_t count = names.size();
  if (count == 0) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(count * kBindingHead));
  if (block == nullptr) return nullptr;
  ChainBindingHeads(block, count, [&](size_t i) { return names[i]; });
  return reinterpret_cast<netsnmp_variable_list*>(block);
}

// Receives one datagram as the library's UDP transport does (its receive function, which this
// replaces), without asking the socket for its own address after every datagram, a system call
// per answer: only an agent needs the address a datagram came in on, to answer from it. The
// library frees the address pair made here with the answer.
int ReceiveDatagram(netsnmp_transport* t, void* buf, int size, void** opaque, int* olength) {
  *opaque = nullptr;
  *olength = 0;
  if (t == nullptr || t->sock < 0 || size < 0) return -1;
  auto* pair =
      static_cast<netsnmp_indexed_addr_pair*>(std::calloc(1, sizeof(netsnmp_indexed_addr_pair)));
  if (pair == nullptr) return -1;
  socklen_t from_length = sizeof pair->remote_addr;
  ssize_t rc = -1;
  do {
    rc = ::recvfrom(t->sock, buf, static_cast<size_t>(size), MSG_DONTWAIT, &pair->remote_addr.sa,
                    &from_length);
  } while (rc < 0 && errno == EINTR);
  *opaque = pair;
  *olength = sizeof(netsnmp_indexed_addr_pair);
  return static_cast<int>(rc);
}

// Takes the bindings made by NewRequestBindings or NewSharedNameBindings off `pdu` and frees
// them.
void DropRequestBindings(netsnmp_pdu* pdu) {
  std::free(pdu->variables);
  pdu->variables = nullptr;
}

// Whether the library frees the request once the callback for `op` (with `pdu`) returns. A
// Report may be followed by a resend of the same request (a time-window Report), so it never
// counts; the library reports the request's end after it (a security error or a time-out).
bool RequestEnds(int op, const netsnmp_pdu* pdu) {
  if (op == NETSNMP_CALLBACK_OP_RESEND) return false;
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
    return pdu == nullptr || pdu->command != SNMP_MSG_REPORT;
  }
  return true;
}

}  // namespace

struct Engine::Impl {
  struct Pending {
    SessionId session = 0;
    Completion done;
    bool probe = false;
    int final_op = 0;  // first final callback op, 0 while none
    int report = 0;    // report type of a Report seen for this request
    std::optional<Response> response;
    SteadyClock::time_point deadline;
    SteadyClock::time_point hard_deadline;
    std::optional<std::multimap<SteadyClock::time_point, uint64_t>::iterator> deadline_entry;
  };
  struct Queued {
    Request request;
    Completion done;
  };
  // A batch of OIDs as requests ask for it again and again.
  struct InternedBatch {
    std::vector<std::vector<oid>> words;
    std::vector<std::span<const oid>> names;  // views of `words`, for the request's bindings
    std::vector<internal::AskedName> asked;   // for the decoder of the answers
  };
  struct Session {
    SessionParams params;
    void* sp = nullptr;
    int fd = -1;
    bool discovered = false;
    bool reopen = false;                   // close and rediscover before the next request
    uint64_t inflight = 0;                 // key of the request (or probe) on the wire
    const InternedBatch* asked = nullptr;  // the names of that request, when interned
    std::deque<Queued> queue;
  };

  // Guards `stopped`. Held while a command is posted, so that the final command of Shutdown
  // is the last one the loop runs.
  std::mutex mu;
  std::mutex join_mu;  // one joiner at a time
  bool stopped = false;

  // The event loop. Declared before everything that registers with it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The session sockets sit in a level-triggered epoll set of their own; the loop waits for
  // that set to become readable, then reads every ready socket in one pass.
  int epoll_fd = -1;
  std::optional<asio::posix::stream_descriptor> epoll_watch;
  // Fires at the earliest request deadline.
  asio::steady_timer timer{io};
  // Ends a gathering window (see ReadReady).
  asio::steady_timer gather_timer{io};
  // The descriptor set handed to the library's read, which only tests the session's own
  // descriptor in it: one set for every read, holding no descriptor between reads, grown to
  // the highest descriptor once instead of made, cleared bit by bit and freed at each read.
  struct ReadSet {
    ReadSet() { netsnmp_large_fd_set_init(&set, FD_SETSIZE); }
    ReadSet(const ReadSet&) = delete;
    ReadSet& operator=(const ReadSet&) = delete;
    ~ReadSet() { netsnmp_large_fd_set_cleanup(&set); }
    netsnmp_large_fd_set set;  // may point into itself: never moved
  } read_set;
  std::optional<SteadyClock::time_point> timer_at;  // the armed expiry, none when idle
  std::thread thread;

  // Loop-thread state.
  std::unordered_map<SessionId, Session> sessions;
  std::unordered_map<uint64_t, Pending> pending;
  // Sent v3 requests whose bindings (made here, see NewRequestBindings) the library still
  // holds, by key; they are taken off each request before the library frees it.
  std::unordered_map<uint64_t, netsnmp_pdu*> held_bindings;
  // The names of the request being built, reused.
  std::vector<oid> name_words;
  std::vector<size_t> name_lengths;
  // The batches of OIDs devices ask for at every poll (a request's borrowed OIDs), parsed once
  // and found again by their texts (see InternBatch), kept for the engine's life: their number is
  // bounded by the configuration and by kMaxInternedNames names in all, and the bindings of
  // requests in flight point into them. (A map's values stay where they are when it rehashes.)
  std::unordered_map<std::string, InternedBatch> interned_batches;
  size_t interned_names = 0;
  std::string batch_key;  // reused
  // The interned batch of the request being sent, for the build hook: its names are encoded
  // once, when interned.
  const InternedBatch* sending = nullptr;
  // The names asked for by the request of the session being read, for the parse hook.
  std::span<const internal::AskedName> reading_asked;
  void* reading_sp = nullptr;      // the library's session being read, for the SNMPv3 parse hook
  internal::UsmAnswer usm_answer;  // the SNMPv3 parse hook's, reused
  std::multimap<SteadyClock::time_point, uint64_t> deadlines;  // of requests still waiting
  std::deque<uint64_t> touched;  // requests that saw a callback during the last library call
  std::vector<std::pair<Completion, Result<Response>>> completions;
  SessionId next_session = 1;
  uint64_t next_key = 1;
  bool closing = false;  // set around snmp_sess_close: its callbacks mean "closed"

  // The answer the parse hook decoded itself (see ParseAnswer), for the callback that follows
  // within the same read; `decoded_for` is the library's PDU it belongs to, cleared after
  // every read, so a PDU made later at the same address never takes it.
  std::vector<VarBind> decoded;
  const netsnmp_pdu* decoded_for = nullptr;
  bool decoded_as_asked = false;  // the decoded bindings name exactly what was asked

  std::vector<u_char> encoded;  // the request BuildRequest encoded last, reused

  static Impl* current;  // the one engine the library callback reports to

  // The build hook of SNMPv2c sessions: a request of the common form is encoded here, into the
  // bytes the library's encoder gives; anything else the library encodes.
  static int BuildRequest(netsnmp_session* session, netsnmp_pdu* pdu, u_char** pkt, size_t* pkt_len,
                          size_t* offset) {
    Impl* self = current;
    const std::span<const u_char> community =
        pdu->community_len > 0
            ? std::span<const u_char>(pdu->community, pdu->community_len)
            : std::span<const u_char>(session->community, session->community_len);
    const internal::KnownNames known =
        self->sending != nullptr ? internal::KnownNames{self->sending->names, self->sending->asked}
                                 : internal::KnownNames{};
    if (!internal::EncodeCommonRequest(*pdu, community, self->encoded, known)) {
      return internal::BuildWithLibrary(session, pdu, pkt, pkt_len, offset);
    }
    if (*pkt_len < self->encoded.size()) {
      auto* grown = static_cast<u_char*>(std::realloc(*pkt, self->encoded.size()));
      if (grown == nullptr) return -1;
      *pkt = grown;
      *pkt_len = self->encoded.size();
    }
    std::memcpy(*pkt, self->encoded.data(), self->encoded.size());
    *offset = self->encoded.size();
    // As the library's encoder leaves the request.
    if (pdu->errstat == SNMP_DEFAULT_ERRSTAT) pdu->errstat = 0;
    if (pdu->errindex == SNMP_DEFAULT_ERRINDEX) pdu->errindex = 0;
    return 0;
  }

  // The build hook of SNMPv3 sessions: the library's build, with the PDU of a request of the
  // common form encoded here (see BuildUsmRequest).
  static int BuildUsmRequest(netsnmp_session* session, netsnmp_pdu* pdu, u_char** pkt,
                             size_t* pkt_len, size_t* offset) {
    Impl* self = current;
    const internal::KnownNames known =
        self->sending != nullptr ? internal::KnownNames{self->sending->names, self->sending->asked}
                                 : internal::KnownNames{};
    return internal::BuildUsmRequest(session, pdu, pkt, pkt_len, offset, known, self->encoded);
  }

  // The parse hook of SNMPv2c sessions. An answer of the common form is decoded here straight
  // into reused bindings, skipping the library's zeroed block per binding; anything else is
  // parsed as the library parses it without the hook.
  static int ParseAnswer(netsnmp_session* session, netsnmp_pdu* pdu, u_char* data, size_t length) {
    Impl* self = current;
    self->decoded_for = nullptr;
    if (self->decoded.capacity() == 0) self->decoded = internal::TakeRecycledBindings();
    internal::AnswerHead head;
    if (!internal::DecodeCommonResponse({data, length}, head, self->decoded, self->reading_asked)) {
      return internal::ParseCommunityMessage(session, pdu, data, length);
    }
    session->s_snmp_errno = 0;
    session->s_errno = 0;
    pdu->transid = snmp_get_next_transid();
    pdu->version = SNMP_VERSION_2c;
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    pdu->securityModel = SNMP_SEC_MODEL_SNMPv2c;
    pdu->command = SNMP_MSG_RESPONSE;
    pdu->flags |= UCD_MSG_FLAG_RESPONSE_PDU;
    pdu->reqid = head.request_id;
    pdu->errstat = head.error_status;
    pdu->errindex = head.error_index;
    self->decoded_for = pdu;
    self->decoded_as_asked = head.names_as_asked;
    return SNMP_ERR_NOERROR;
  }

  // The parse hook of SNMPv3 sessions: the library's parse, but an answer of the common form
  // is decoded here as ParseAnswer decodes one (see ParseUsmMessage).
  static int ParseUsmAnswer(netsnmp_session* session, netsnmp_pdu* pdu, u_char* data,
                            size_t length) {
    Impl* self = current;
    self->decoded_for = nullptr;
    if (self->decoded.capacity() == 0) self->decoded = internal::TakeRecycledBindings();
    internal::UsmAnswer& answer = self->usm_answer;
    answer.asked = self->reading_asked;
    answer.bindings = &self->decoded;
    const int result =
        internal::ParseUsmMessage(self->reading_sp, session, pdu, data, length, answer);
    if (result == SNMPERR_SUCCESS && answer.decoded) {
      self->decoded_for = pdu;
      self->decoded_as_asked = answer.head.names_as_asked;
    }
    answer.asked = {};
    answer.bindings = nullptr;
    return result;
  }

  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    asio::post(io, [this, fn = std::move(fn)] {
      fn();
      RunCompletions();
    });
    return true;
  }

  static int Callback(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    Impl* self = current;
    auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(magic));
    if (RequestEnds(op, pdu)) {
      // The library frees the request after this: its bindings are the engine's.
      if (auto h = self->held_bindings.find(key); h != self->held_bindings.end()) {
        DropRequestBindings(h->second);
        self->held_bindings.erase(h);
      }
    }
    auto it = self->pending.find(key);
    if (it == self->pending.end()) return 1;
    Pending& p = it->second;
    bool report = op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr &&
                  pdu->command == SNMP_MSG_REPORT;
    if (p.final_op != 0) {
      // Some builds deliver the security error before the Report that explains it.
      if (report && p.final_op == NETSNMP_CALLBACK_OP_SEC_ERROR)
        p.report = snmpv3_get_report_type(pdu);
      return 1;
    }
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
      if (report) {
        p.report = snmpv3_get_report_type(pdu);
        if (!p.probe) return 1;  // a SEC_ERROR or the response follows
      } else if (pdu != nullptr) {
        Response r;
        r.error_status = static_cast<uint8_t>(std::clamp<long>(pdu->errstat, 0, 255));
        if (self->decoded_for == pdu) {
          self->decoded_for = nullptr;
          r.variables = std::exchange(self->decoded, {});
          r.names_as_asked = self->decoded_as_asked;
        } else {
          size_t count = 0;
          for (auto* vp = pdu->variables; vp != nullptr; vp = vp->next_variable) ++count;
          // Decoded into a list handed back by an earlier caller where there is one, so that
          // names and values reuse its strings.
          r.variables = internal::TakeRecycledBindings();
          r.variables.resize(count);
          size_t i = 0;
          for (auto* vp = pdu->variables; vp != nullptr; vp = vp->next_variable) {
            internal::AssignVarBind(vp, r.variables[i++]);
          }
        }
        p.response = std::move(r);
      }
    } else if (op == NETSNMP_CALLBACK_OP_RESEND) {
      return 1;
    }
    p.final_op = op;
    if (self->closing) p.final_op = -1;
    self->touched.push_back(key);
    return 1;
  }

  // Moves the response out of `p`, which is finished with.
  Result<Response> Outcome(Pending& p) {
    switch (p.final_op) {
      case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        if (p.response) return std::move(*p.response);
        return Fail(kErrSendFailed);
      case NETSNMP_CALLBACK_OP_TIMED_OUT:
        return Fail(kErrRequestTimeout);
      case NETSNMP_CALLBACK_OP_SEC_ERROR:
        return Fail(Errorf("{}: {}", kErrSecurity, ReportText(p.report)));
      case -1:
        return Fail(kErrConnClosed);
      case -2:
        return Fail(kErrEngineStopped);
      default:
        return Fail(kErrSendFailed);
    }
  }

  void Complete(Completion done, Result<Response> r) {
    if (done) completions.emplace_back(std::move(done), std::move(r));
  }

  // Finalises every request that saw its final event, then keeps the sessions moving.
  void Settle() {
    while (!touched.empty()) {
      uint64_t key = touched.front();
      touched.pop_front();
      auto it = pending.find(key);
      if (it == pending.end() || it->second.final_op == 0) continue;
      Pending p = std::move(it->second);
      pending.erase(it);
      if (p.deadline_entry) deadlines.erase(*p.deadline_entry);
      auto sit = sessions.find(p.session);
      Session* s = sit == sessions.end() ? nullptr : &sit->second;
      if (s != nullptr && s->inflight == key) {
        s->inflight = 0;
        s->asked = nullptr;
      }
      Result<Response> outcome = Outcome(p);
      if (p.probe) {
        if (s != nullptr) FinishProbe(*s, std::move(outcome));
      } else {
        if (s != nullptr && s->params.version == SnmpVersion::kV3 &&
            (p.final_op == NETSNMP_CALLBACK_OP_TIMED_OUT ||
             p.final_op == NETSNMP_CALLBACK_OP_SEC_ERROR)) {
          s->reopen = true;  // the agent may have a new engine id or new keys
        }
        Complete(std::move(p.done), std::move(outcome));
      }
      if (s != nullptr) Pump(p.session);
    }
  }

  void FinishProbe(Session& s, Result<Response> outcome) {
    netsnmp_session* ss = s.sp ? snmp_sess_session(s.sp) : nullptr;
    if (ss != nullptr && ss->securityEngineIDLen > 0) {
      if (!s.params.user.empty()) {
        // The cached user of (engine id, name) keeps the keys it was first made with;
        // replace it so this session's keys count.
        if (usmUser* old = usm_get_user(ss->securityEngineID, ss->securityEngineIDLen,
                                        const_cast<char*>(s.params.user.c_str()))) {
          usm_remove_user(old);
          usm_free_user(old);
        }
      }
      if (create_user_from_session(ss) == SNMPERR_SUCCESS) {
        s.discovered = true;
        return;
      }
      outcome = Fail(kErrSecurity);
    }
    if (outcome) outcome = Fail(kErrRequestTimeout);  // answered but no engine id learnt
    s.reopen = true;
    // Only the request that asked for the discovery fails; later ones try again.
    if (!s.queue.empty()) {
      Queued q = std::move(s.queue.front());
      s.queue.pop_front();
      Complete(std::move(q.done), std::move(outcome));
    }
  }

  void CloseLibrarySession(Session& s) {
    if (s.sp == nullptr) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
    closing = true;
    snmp_sess_close(s.sp);
    closing = false;
    s.sp = nullptr;
    s.fd = -1;
    s.discovered = false;
    s.inflight = 0;
    s.asked = nullptr;
  }

  Result<> OpenLibrarySession(SessionId id, Session& s) {
    netsnmp_session session;
    snmp_sess_init(&session);
    session.peername = const_cast<char*>(s.params.peer.c_str());
    session.retries = 0;
    session.timeout = 1000000;
    if (s.params.version == SnmpVersion::kV2c) {
      session.version = SNMP_VERSION_2c;
      session.community = reinterpret_cast<u_char*>(const_cast<char*>(s.params.community.data()));
      session.community_len = s.params.community.size();
    } else {
      session.version = SNMP_VERSION_3;
      session.securityModel = SNMP_SEC_MODEL_USM;
      session.securityName = const_cast<char*>(s.params.user.c_str());
      session.securityNameLen = s.params.user.size();
      session.securityLevel = SecLevel(s.params.flags);
      // Protocols the level does not use are left out, as their keys are.
      auto auth = AuthOid(UsesAuth(s.params) ? s.params.auth : AuthProtocol::kNoAuth);
      session.securityAuthProto = const_cast<oid*>(auth.data());
      session.securityAuthProtoLen = auth.size();
      auto priv = PrivOid(UsesPriv(s.params) ? s.params.priv : PrivProtocol::kNoPriv);
      session.securityPrivProto = const_cast<oid*>(priv.data());
      session.securityPrivProtoLen = priv.size();
      std::copy(s.params.auth_ku.begin(), s.params.auth_ku.end(), session.securityAuthKey);
      session.securityAuthKeyLen = s.params.auth_ku.size();
      std::copy(s.params.priv_ku.begin(), s.params.priv_ku.end(), session.securityPrivKey);
      session.securityPrivKeyLen = s.params.priv_ku.size();
    }
    void* sp = nullptr;  // the library copies everything of `session` it keeps
    // Opened as the library's own open does, with the answer decoder as the parse hook and the
    // request encoder as the build hook.
    netsnmp_transport* transport =
        netsnmp_tdomain_transport_full("snmp", session.peername, 0, "udp,udp6", nullptr);
    if (transport != nullptr) {
      if (s.params.version == SnmpVersion::kV2c) {
        sp = snmp_sess_add_ex(&session, transport, nullptr, &ParseAnswer, nullptr, nullptr,
                              &BuildRequest, nullptr, nullptr);
      } else {
        sp = snmp_sess_add_ex(&session, transport, nullptr, &ParseUsmAnswer, nullptr, nullptr,
                              &BuildUsmRequest, nullptr, nullptr);
      }
    }
    ::explicit_bzero(session.securityAuthKey, sizeof session.securityAuthKey);
    ::explicit_bzero(session.securityPrivKey, sizeof session.securityPrivKey);
    if (sp == nullptr) return Fail(kErrOpenFailed);
    snmp_sess_session(sp)->flags |= SNMP_FLAGS_DONT_PROBE;
    netsnmp_transport* t = snmp_sess_transport(sp);
    if (t != nullptr && t->f_recv == &netsnmp_udpbase_recv) t->f_recv = &ReceiveDatagram;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (t == nullptr || t->sock < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, t->sock, &ev) != 0) {
      snmp_sess_close(sp);
      return Fail(kErrOpenFailed);
    }
    s.sp = sp;
    s.fd = t->sock;
    s.discovered = s.params.version != SnmpVersion::kV3;
    s.reopen = false;
    return {};
  }

  // Sends `pdu` for session `id`; the library owns it from here unless sending fails.
  void Send(SessionId id, Session& s, netsnmp_pdu* pdu, Pending p) {
    uint64_t key = next_key++;
    snmp_sess_session(s.sp)->timeout = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(p.deadline - SteadyClock::now())
            .count());
    p.session = id;
    const SteadyClock::time_point deadline = p.deadline;
    Pending& entry = pending.emplace(key, std::move(p)).first->second;
    entry.deadline_entry = deadlines.emplace(deadline, key);
    ArmTimer();
    s.inflight = key;
    sending = s.asked;
    const int accepted = snmp_sess_async_send(s.sp, pdu, &Callback,
                                              reinterpret_cast<void*>(static_cast<uintptr_t>(key)));
    sending = nullptr;
    if (accepted == 0) {
      DropRequestBindings(pdu);
      snmp_free_pdu(pdu);
      Pending& sent = pending.at(key);
      if (sent.final_op == 0) sent.final_op = NETSNMP_CALLBACK_OP_SEND_FAILED;
      touched.push_back(key);
      return;
    }
    // The library keeps a sent request only to send it again, and with no retries a v2c
    // request is never sent again: its bindings are released at once. A v3 request may be
    // sent again after a time-window Report, so its bindings stay until the request ends.
    if (pdu->variables == nullptr) return;
    if (s.params.version == SnmpVersion::kV2c) {
      DropRequestBindings(pdu);
    } else {
      held_bindings.emplace(key, pdu);
    }
  }

  // The interned form of `texts`, made at its first request; nullptr when one of them is not
  // an OID or the bound is reached.
  const InternedBatch* InternBatch(const std::vector<std::string>& texts) {
    batch_key.clear();
    for (const std::string& text : texts) {
      // Each text after its length, so that no two lists of texts give the same key.
      const size_t n = text.size();
      for (int shift = 0; shift < 32; shift += 8)
        batch_key.push_back(static_cast<char>(n >> shift));
      batch_key.append(text);
    }
    if (auto it = interned_batches.find(batch_key); it != interned_batches.end()) {
      return &it->second;
    }
    if (interned_names + texts.size() > kMaxInternedNames) return nullptr;
    InternedBatch batch;
    batch.words.reserve(texts.size());
    batch.asked.reserve(texts.size());
    std::array<oid, MAX_OID_LEN> name;
    for (const std::string& text : texts) {
      const size_t len = ParseOid(text, name);
      if (len == 0) return nullptr;
      batch.words.emplace_back(name.begin(), name.begin() + static_cast<long>(len));
      batch.asked.push_back(internal::MakeAskedName(text));
    }
    batch.names.assign(batch.words.begin(), batch.words.end());
    interned_names += texts.size();
    return &interned_batches.emplace(batch_key, std::move(batch)).first->second;
  }

  // Starts the next step of a session when nothing of it is on the wire.
  void Pump(SessionId id) {
    while (true) {
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      Session& s = it->second;
      if (s.inflight != 0 || s.queue.empty()) return;
      if (s.sp == nullptr || s.reopen) {
        CloseLibrarySession(s);
        if (auto r = OpenLibrarySession(id, s); !r) {
          Queued q = std::move(s.queue.front());
          s.queue.pop_front();
          Complete(std::move(q.done), Fail(r.error()));
          continue;
        }
      }
      const Duration timeout = BoundRequestTimeout(s.queue.front().request.timeout);
      Pending p;
      p.deadline = SteadyClock::now() + timeout;
      p.hard_deadline = p.deadline + kGrace;
      if (!s.discovered) {
        netsnmp_pdu* probe = snmp_pdu_create(SNMP_MSG_GET);
        probe->version = SNMP_VERSION_3;
        probe->securityModel = SNMP_SEC_MODEL_USM;
        probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
        probe->securityName = ::strdup("");
        probe->securityNameLen = 0;
        p.probe = true;
        Send(id, s, probe, std::move(p));
        return;
      }
      Queued q = std::move(s.queue.front());
      s.queue.pop_front();
      // A batch's OIDs come again at every poll: parsed once, then found by their texts.
      // Others (a walk's next OID, a batch past the bound or with an invalid OID) are parsed
      // into the request's own block.
      const InternedBatch* batch =
          q.request.borrowed_oids != nullptr ? InternBatch(*q.request.borrowed_oids) : nullptr;
      bool ok = true;
      std::array<oid, MAX_OID_LEN> name;
      name_words.clear();
      name_lengths.clear();
      for (const auto& text : batch != nullptr ? std::span<const std::string>()
                                               : std::span<const std::string>(q.request.OIDs())) {
        const size_t len = ParseOid(text, name);
        if (len == 0) {
          ok = false;
          break;
        }
        name_words.insert(name_words.end(), name.begin(), name.begin() + static_cast<long>(len));
        name_lengths.push_back(len);
      }
      if (!ok) {
        Complete(std::move(q.done), Fail(kErrInvalidOID));
        continue;
      }
      netsnmp_pdu* pdu =
          snmp_pdu_create(q.request.kind == PduKind::kGet ? SNMP_MSG_GET : SNMP_MSG_GETNEXT);
      pdu->variables = batch != nullptr ? NewSharedNameBindings(batch->names)
                                        : NewRequestBindings(name_words, name_lengths);
      if (pdu->variables == nullptr &&
          !(batch != nullptr ? batch->names.empty() : name_lengths.empty())) {
        snmp_free_pdu(pdu);
        Complete(std::move(q.done), Fail(kErrSendFailed));
        continue;
      }
      p.done = std::move(q.done);
      s.asked = batch;
      Send(id, s, pdu, std::move(p));
      return;
    }
  }

  // Calls the library's timer handling for requests past their time-out, and completes
  // requests the library lost track of.
  void HandleTimers() {
    auto now = SteadyClock::now();
    std::vector<SessionId> due;
    std::vector<uint64_t> again;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const uint64_t key = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      auto it = pending.find(key);
      if (it == pending.end()) continue;
      Pending& p = it->second;
      p.deadline_entry.reset();
      if (p.final_op != 0) continue;
      if (now >= p.hard_deadline) {
        p.final_op = NETSNMP_CALLBACK_OP_TIMED_OUT;
        touched.push_back(key);
        continue;
      }
      due.push_back(p.session);
      again.push_back(key);
    }
    for (uint64_t key : again) {
      // Look again soon if the library holds on (a resend).
      Pending& p = pending.at(key);
      p.deadline = now + 20ms;
      p.deadline_entry = deadlines.emplace(p.deadline, key);
    }
    std::sort(due.begin(), due.end());
    due.erase(std::unique(due.begin(), due.end()), due.end());
    for (SessionId id : due) {
      auto it = sessions.find(id);
      if (it != sessions.end() && it->second.sp != nullptr) snmp_sess_timeout(it->second.sp);
      Settle();
    }
    Settle();
  }

  // Arms the timer for the earliest deadline unless it is armed for that one or an earlier one.
  void ArmTimer() {
    if (deadlines.empty()) return;
    const SteadyClock::time_point next = deadlines.begin()->first;
    if (timer_at && *timer_at <= next) return;
    timer_at = next;
    timer.expires_at(next);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed for an earlier deadline, or shut down
      timer_at.reset();
      HandleTimers();
      RunCompletions();
      ArmTimer();
    });
  }

  void Read(SessionId id) {
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second.sp == nullptr) return;
    const int fd = it->second.fd;
    if (it->second.asked != nullptr) reading_asked = it->second.asked->asked;
    reading_sp = it->second.sp;
    NETSNMP_LARGE_FD_SET(fd, &read_set.set);  // grows the set to `fd` the first time
    snmp_sess_read2(it->second.sp, &read_set.set);
    NETSNMP_LARGE_FD_CLR(fd, &read_set.set);
    reading_asked = {};
    reading_sp = nullptr;
    decoded_for = nullptr;  // an answer no request took; its bindings serve the next one
    Settle();
  }

  void RunCompletions() {
    auto list = std::move(completions);
    completions.clear();
    for (auto& [done, result] : list) done(std::move(result));
  }

  // Waits for a readable session socket, reads every ready one, and waits again.
  void WatchSockets() {
    epoll_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this](const boost::system::error_code& ec) {
                              if (ec) return;
                              ReadReady();
                            });
  }

  // The epoll set is level-triggered: a socket with a second datagram queued is reported again,
  // so the pass repeats until nothing is ready. A long pass yields to the rest of the loop.
  //
  // Answers come in bursts (every device of a tick asks at once, and each answer lets its
  // device's next request go). Waking for each would cost a wake of the loop and a re-arm of
  // the watch per answer, more than reading it. So after a pass that read answers the loop
  // gathers: it looks again at the next instant of the wake grid that device sleeps also end
  // on (at most coro::kWakeGrid later) instead of watching the set, and goes back to watching
  // only after a pass that found nothing. An answer waits at most one grid step for its read.
  void ReadReady() {
    // At most this many sockets are read before the requests they complete resume. Until its
    // poll takes it, an answer waits as converted bindings, so reading a burst of answers from
    // a thousand devices at once would hold them all in memory at the same time.
    constexpr int kMaxEvents = 64;
    std::array<epoll_event, kMaxEvents> events;
    const int n = ::epoll_wait(epoll_fd, events.data(), kMaxEvents, 0);
    for (int i = 0; i < n; ++i) Read(events[static_cast<size_t>(i)].data.u64);
    RunCompletions();
    if (n <= 0) {  // nothing ready (or the wait was interrupted): watch the set again
      WatchSockets();
      return;
    }
    if (n < kMaxEvents) {
      gather_timer.expires_at(coro::OnWakeGrid(SteadyClock::now()));
      gather_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;  // shut down
        ReadReady();
      });
      return;
    }
    // More may be ready: read on after the resumed requests, which were queued first.
    asio::post(io, [this] { ReadReady(); });
  }

  // The last command: everything still open ends now, and the loop stops.
  void Finish() {
    for (auto& [id, s] : sessions) {
      for (auto& q : s.queue) Complete(std::move(q.done), Fail(kErrEngineStopped));
      s.queue.clear();
      CloseLibrarySession(s);
    }
    for (auto& [key, p] : pending) {
      if (!p.probe) Complete(std::move(p.done), Fail(kErrEngineStopped));
    }
    pending.clear();
    deadlines.clear();
    sessions.clear();
    RunCompletions();
    snmp_shutdown("varnel");
    timer.cancel();
    gather_timer.cancel();
    epoll_watch->cancel();
    work.reset();
    io.stop();
  }
};

Engine::Impl* Engine::Impl::current = nullptr;

Engine::Engine() : impl_(std::make_unique<Impl>()) {
  InitLibrary();
  Impl* impl = impl_.get();
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->epoll_watch.emplace(impl->io, impl->epoll_fd);  // owns the descriptor from here
  impl->WatchSockets();
  impl->work.emplace(impl->io.get_executor());
  Impl::current = impl;
  impl->thread = std::thread([impl] { impl->io.run(); });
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

void Engine::Open(SessionParams params, OpenCompletion done) {
  auto shared = std::make_shared<OpenCompletion>(std::move(done));
  Impl* impl = impl_.get();
  bool posted = impl->Post([impl, shared, params = std::move(params)]() mutable {
    SessionId id = impl->next_session++;
    Impl::Session& s = impl->sessions[id];
    s.params = std::move(params);
    if (auto r = impl->OpenLibrarySession(id, s); !r) {
      impl->sessions.erase(id);
      (*shared)(Fail(r.error()));
      return;
    }
    (*shared)(id);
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
    impl->Pump(session);
    impl->Settle();
  });
  if (!posted) (*shared)(Fail(kErrEngineStopped));
}

void Engine::Close(SessionId session) {
  Impl* impl = impl_.get();
  impl->Post([impl, session] {
    auto it = impl->sessions.find(session);
    if (it == impl->sessions.end()) return;
    Impl::Session& s = it->second;
    for (auto& q : s.queue) impl->Complete(std::move(q.done), Fail(kErrConnClosed));
    s.queue.clear();
    impl->CloseLibrarySession(s);
    for (auto& [key, p] : impl->pending) {
      if (p.session == session && p.final_op == 0) {
        p.final_op = -1;
        impl->touched.push_back(key);
      }
    }
    impl->sessions.erase(it);
    impl->Settle();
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

}  // namespace varnel::snmp
