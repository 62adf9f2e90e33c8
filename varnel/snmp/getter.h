// File: varnel/snmp/getter.h
//
// Batched retrieval of a fixed list of OIDs from one device.
//
// A `Getter` splits its OIDs once, at construction, into batches of at most `maxOIDs` OIDs,
// in the order given. Each `FetchItems` pass sends one GET per batch and hands every received
// binding whose OID it asked for to the `BatchHandler` (`HandleValue`) together with that
// OID's position in the list, and every failed batch to `HandleError`, which decides whether
// the pass goes on.
//
//   auto getter = NewGetter(conn, handler, {".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.3.0"}, 50);
//   Result<> r = getter->FetchItems();   // handler.HandleValue(0, sysName binding), ...
//
// Agents answer in the order asked, so a binding is first checked against the OID asked at
// its place in the request; only a binding that is not where it was asked for is looked up
// by its name among the Getter's OIDs, so an agent that reorders its answer still has each
// value reach its own position. OIDs are compared as text, exactly: they must have the form
// the connection reports (dotted decimal with a leading "."); a binding named otherwise is
// skipped.
//
// Agents with small buffers answer a large GET with tooBig (1). The Getter then splits the
// request in two halves and asks for both at once, recursively, within the same pass: at most
// 2n - 1 requests for a batch of n OIDs. A single OID still answered tooBig fails like any
// other agent error status, and only its own OID fails. A split that ends in answers is no
// failure: HandleError is called at most once per batch and pass, with the batch itself when
// every one of its OIDs failed, otherwise with a companion batch holding only the failed OIDs.
// Every split is reported to HandleSplit. Requests are never split after a time-out or any
// other status.
//
// The largest request that succeeded in a pass with a split becomes the batch size of the
// following passes (never more than `maxOIDs`): whether an answer fits depends on its bytes,
// so the size is a guess that a later tooBig corrects again. After a pass in which the device
// answered nothing at all (it was away, and may come back restarted or replaced) the batches
// are built at `maxOIDs` again.
//
// GetValues and WalkValue are the single-request helpers the Getter and the device handler
// use. GetValues accepts the error statuses noError (0) and noSuchName (2); any other
// status fails with kErrAgentErrorCode wrapped as "<text>: <status>".
//
// Every call has an awaitable form for callers on an event loop; the blocking forms run it on
// a private loop.
//
// Thread contract: a Getter belongs to one device and is driven by one thread at a time (the
// two halves of a split run as two coroutines of that thread's loop); the batches and their
// error fields need no lock. The index from OID to position is shared, read-only, by every
// Getter made for the same list (NewGetter may be called from any thread). GetValues and
// WalkValue keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/coro/coro.h"
#include "varnel/snmp/conn.h"

namespace varnel::snmp {

// The error statuses of an answer that GetValues accepts: noError, and noSuchName, whose
// bindings are passed on like those of a clean answer.
inline constexpr uint8_t kErrorStatusNoError = 0;
inline constexpr uint8_t kErrorStatusNoSuchName = 2;
// The error status of an answer that would not fit the agent's buffers: the Getter splits
// the request.
inline constexpr uint8_t kErrorStatusTooBig = 1;

// One batch of OIDs requested together. A batch lives until the Getter changes its batch size
// (after a split) or is destroyed.
struct OIDBatch {
  // The OIDs in request order; never empty. One list is shared by every batch that asks for
  // the same OIDs, on any device (ShareOIDs).
  std::shared_ptr<const std::vector<std::string>> oids;
  [[nodiscard]] const std::vector<std::string>& OIDs() const { return *oids; }
  // The error of this batch's most recent failed request; a later success leaves it as is.
  std::optional<Error> CurrentErr;
  // The error as it stood after the previous pass: that pass's error if it failed, none if
  // it succeeded or if there was no previous pass.
  std::optional<Error> PreviousErr;
};

// Receives what a Getter fetches. Called on the thread that runs FetchItems.
class BatchHandler {
 public:
  virtual ~BatchHandler() = default;
  // A batch's GET failed. `batch.CurrentErr` already holds the new error and
  // `batch.PreviousErr` still the previous pass's error. True ends the pass at once.
  virtual bool HandleError(OIDBatch& batch) = 0;
  // One received binding, which names the OID at `position` of the Getter's list. An error
  // ends the pass and is returned by FetchItems.
  virtual Result<> HandleValue(size_t position, const VarBind& vb) = 0;
  // The agent answered a GET of `oids` (more than one) with tooBig; the request is split in
  // two. Does nothing by default.
  virtual void HandleSplit(std::span<const std::string> /*oids*/) {}
};

// Drives the batched GETs of one device.
class Getter {
 public:
  virtual ~Getter() = default;
  // One pass over all batches, in order. Returns the GET error of a batch whose HandleError
  // returned true, or the first HandleValue error; otherwise no error, also when batches
  // failed.
  virtual Result<> FetchItems() = 0;
  // The awaitable form, for callers on an event loop.
  virtual coro::Task<Result<>> AsyncFetchItems() { co_return FetchItems(); }
};

// `oids` in request order, each OID once; `maxOIDs` <= 0 means kMaxOIDsPerRequest, and it is
// the largest request the Getter sends. `conn` and `handler` must outlive the Getter.
std::unique_ptr<Getter> NewGetter(Conn& conn, BatchHandler& handler,
                                  const std::vector<std::string>& oids, int64_t maxOIDs);

// One GET of `oids`. Errors: the connection's error unchanged; kErrAgentErrorCode for an
// error status other than 0 and 2.
Result<std::vector<VarBind>> GetValues(Conn& conn, const std::vector<std::string>& oids);
coro::Task<Result<std::vector<VarBind>>> AsyncGetValues(Conn& conn,
                                                        const std::vector<std::string>& oids);

// All bindings below `root` in the order received. On error nothing collected is returned;
// a triggered `stop` ends the walk with kErrWalkStopped.
Result<std::vector<VarBind>> WalkValue(Conn& conn, std::stop_token stop, const std::string& root);
coro::Task<Result<std::vector<VarBind>>> AsyncWalkValue(Conn& conn, std::stop_token stop,
                                                        const std::string& root);

// The stored list equal to `oids`, made on first request and kept for the life of the
// process: thousands of devices polling the same OIDs in the same batches share one list.
// May be called from any thread.
std::shared_ptr<const std::vector<std::string>> ShareOIDs(std::vector<std::string> oids);

namespace internal {

// In request order; each batch is heap-allocated so that its address stays fixed.
using Batches = std::vector<std::unique_ptr<OIDBatch>>;

// Splits `oids`, in their order, into batches of `maxOIDs` (kMaxOIDsPerRequest when <= 0);
// every batch but the last is full and no batch is empty.
Batches getBatches(const std::vector<std::string>& oids, int64_t maxOIDs);

}  // namespace internal
}  // namespace varnel::snmp
