// File: varnel/snmp/conn.h
//
// The connection seam between the service and one SNMP device.
//
// `Conn` is what the rest of the service uses to talk to a device: Connect, Get (one GET
// with all given OIDs) and Walk (GETNEXT walk of a subtree, which shutdown may end). `VarBind`
// is one received binding; `Response` is the answer to a GET.
//
// Each call has an awaitable form (Async*) for callers on an event loop. A connection that
// talks to the network overrides both forms; the awaitable forms of a connection that only
// has the blocking ones (test fakes) call those.
//
// Thread contract: a Conn belongs to one device and is used by one thread (or one coroutine)
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/coro/coro.h"
#include "varnel/snmp/ber/varbind.h"

namespace varnel::snmp {

// The largest number of OIDs in one SNMP request, and so in one batch of a device's GETs; also
// what a maximum of 0 or less stands for.
inline constexpr int64_t kMaxOIDsPerRequest = 50;

// A walk ended because its stop token was triggered (the service shuts down). It says nothing
// about the device: callers drop what the walk was for rather than count it as a failure.
inline constexpr Sentinel kErrWalkStopped{"snmp: walk stopped by shutdown"};

struct Response {
  uint8_t error_status = 0;  // as in the PDU: 0 noError, 2 noSuchName, 5 genErr, ...
  std::vector<VarBind> variables;
  // True when the connection found, at no cost, that the bindings name exactly the OIDs of the
  // request, in order; false says nothing about them.
  bool names_as_asked = false;
};

// Hands a GET's bindings back once their caller is done with them: the engine decodes later
// answers into their names and buffers instead of allocating new ones. A caller that never
// hands them back loses nothing. May be called from any thread.
void RecycleBindings(std::vector<VarBind>&& bindings);

class Conn {
 public:
  virtual ~Conn() = default;
  // Prepares the client for requests. No error means requests can be sent.
  virtual Result<> Connect() = 0;
  // One SNMP GET carrying all `oids`. Errors: time-out, transport failure, more OIDs than
  // the connection's maximum.
  virtual Result<Response> Get(const std::vector<std::string>& oids) = 0;
  // GETNEXT walk below `root`; `fn` is called once per binding in the order received. An
  // error from `fn` ends the walk and is returned. Every walk ends: `stop` ends it promptly,
  // also while a request is under way, with kErrWalkStopped.
  virtual Result<> Walk(std::stop_token stop, const std::string& root,
                        const std::function<Result<>(const VarBind&)>& fn) = 0;

  // The awaitable forms; the arguments must outlive the await.
  virtual coro::Task<Result<>> AsyncConnect() { co_return Connect(); }
  virtual coro::Task<Result<Response>> AsyncGet(const std::vector<std::string>& oids) {
    co_return Get(oids);
  }
  virtual coro::Task<Result<>> AsyncWalk(std::stop_token stop, const std::string& root,
                                         const std::function<Result<>(const VarBind&)>& fn) {
    co_return Walk(std::move(stop), root, fn);
  }
};

}  // namespace varnel::snmp
