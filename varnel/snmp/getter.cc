#include "varnel/snmp/getter.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "varnel/base/intern.h"
#include "varnel/snmp/value.h"

namespace varnel::snmp {
namespace {

// The failure AsyncGetValues reports for an error status it does not accept.
Error StatusError(uint8_t status) {
  return Errorf("{}: {}", kErrAgentErrorCode, static_cast<int>(status));
}

bool Accepted(uint8_t status) {
  return status == kErrorStatusNoError || status == kErrorStatusNoSuchName;
}

// The answer to one GET, or the failure AsyncGetValues reports (the error statuses it does not
// accept included).
coro::Task<Result<Response>> AsyncGetAccepted(Conn& conn, const std::vector<std::string>& oids) {
  Result<Response> response = co_await conn.AsyncGet(oids);
  if (!response.has_value()) co_return Fail(std::move(response.error()));
  if (!Accepted(response->error_status)) co_return Fail(StatusError(response->error_status));
  co_return std::move(*response);
}

// Each OID of a list with its position, ascending by OID, then by position.
using Positions = std::vector<std::pair<std::string_view, size_t>>;

// The positions of `oids`, made once per distinct list for the life of the process and shared
// by every device that asks for that list: they never change once made.
std::shared_ptr<const Positions> SharedPositions(const std::vector<std::string>& oids) {
  // The shared list is one per distinct content and lives as long as the process, so its
  // address names the content.
  const std::shared_ptr<const std::vector<std::string>> list = ShareOIDs(oids);
  static std::mutex mutex;
  static std::map<const std::vector<std::string>*, std::shared_ptr<const Positions>> by_list;
  std::lock_guard lock(mutex);
  std::shared_ptr<const Positions>& shared = by_list[list.get()];
  if (shared == nullptr) {
    // The OIDs are interned: devices with the same properties share their texts.
    Positions positions;
    positions.reserve(oids.size());
    for (size_t i = 0; i < oids.size(); ++i) positions.emplace_back(Intern(oids[i]), i);
    std::stable_sort(positions.begin(), positions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    shared = std::make_shared<const Positions>(std::move(positions));
  }
  return shared;
}

class BatchGetter final : public Getter {
 public:
  BatchGetter(Conn& conn, BatchHandler& handler, const std::vector<std::string>& oids,
              internal::Batches batches, size_t limit)
      : conn_(conn),
        handler_(handler),
        limit_(limit),
        size_(limit),
        positions_(SharedPositions(oids)) {
    setBatches(std::move(batches));
  }

  Result<> FetchItems() override { return coro::RunToCompletion(AsyncFetchItems()); }

  coro::Task<Result<>> AsyncFetchItems() override {
    Pass pass;
    for (Slot& slot : slots_) {
      OIDBatch* const batch = slot.batch.get();
      const size_t n = batch->OIDs().size();
      pass.failures.clear();
      if (Result<> r = co_await ask(slot, 0, n, pass); !r.has_value()) co_return r;
      if (pass.failures.empty()) {
        batch->PreviousErr.reset();
        slot.failed_part.PreviousErr.reset();
        continue;
      }
      // A failure of every OID is the batch's own; otherwise only the failed OIDs fail.
      std::sort(pass.failures.begin(), pass.failures.end(),
                [](const Failure& a, const Failure& b) { return a.lo < b.lo; });
      size_t failed = 0;
      for (const Failure& f : pass.failures) failed += f.hi - f.lo;
      OIDBatch* target = batch;
      if (failed < n) {
        batch->PreviousErr.reset();
        auto oids = std::make_shared<std::vector<std::string>>();
        oids->reserve(failed);
        for (const Failure& f : pass.failures) {
          for (size_t i = f.lo; i < f.hi; ++i) oids->push_back(batch->OIDs()[i]);
        }
        slot.failed_part.oids = std::move(oids);
        target = &slot.failed_part;
      } else {
        slot.failed_part.PreviousErr.reset();
      }
      target->CurrentErr = pass.failures.front().error;
      const bool stop = handler_.HandleError(*target);
      target->PreviousErr = target->CurrentErr;
      if (stop) co_return Fail(*target->CurrentErr);
    }
    resize(pass);
    co_return Result<>{};
  }

 private:
  // One batch with the position of its first OID in the Getter's list, and the batch that
  // carries the failed OIDs when a split ends in some answers and some failures.
  struct Slot {
    std::unique_ptr<OIDBatch> batch;
    size_t first = 0;
    OIDBatch failed_part;
  };
  // Positions [lo, hi) of a batch that failed, and why.
  struct Failure {
    size_t lo;
    size_t hi;
    Error error;
  };
  // What one pass learnt.
  struct Pass {
    std::vector<Failure> failures;  // of the batch being asked
    bool answered = false;          // the device answered some request
    bool split = false;             // some request was answered tooBig and split
    size_t largest_ok = 0;          // the most OIDs a request of this pass got answers for
  };

  // Asks for positions [lo, hi) of the slot's batch, splitting on tooBig. Failures go to
  // `pass`; only a handler's error is returned.
  coro::Task<Result<>> ask(Slot& slot, size_t lo, size_t hi, Pass& pass) {
    const std::vector<std::string>& all = slot.batch->OIDs();
    const bool whole = lo == 0 && hi == all.size();
    std::vector<std::string> part;
    if (!whole)
      part.assign(all.begin() + static_cast<std::ptrdiff_t>(lo),
                  all.begin() + static_cast<std::ptrdiff_t>(hi));
    const std::vector<std::string>& oids = whole ? all : part;
    Result<Response> answer = co_await conn_.AsyncGet(oids);
    if (!answer.has_value()) {
      pass.failures.push_back({lo, hi, std::move(answer.error())});
      co_return Result<>{};
    }
    pass.answered = true;
    const uint8_t status = answer->error_status;
    if (status == kErrorStatusTooBig && hi - lo > 1) {
      pass.split = true;
      handler_.HandleSplit(oids);
      const size_t mid = lo + (hi - lo) / 2;
      using boost::asio::experimental::awaitable_operators::operator&&;
      auto [first, second] = co_await (ask(slot, lo, mid, pass) && ask(slot, mid, hi, pass));
      if (!first.has_value()) co_return first;
      co_return second;
    }
    if (!Accepted(status)) {
      pass.failures.push_back({lo, hi, StatusError(status)});
      co_return Result<>{};
    }
    pass.largest_ok = std::max(pass.largest_ok, hi - lo);
    co_return deliver(slot, lo, hi, *answer);
  }

  // Hands the bindings of an answer to positions [lo, hi) to the handler.
  Result<> deliver(const Slot& slot, size_t lo, size_t hi, Response& answer) {
    std::vector<VarBind>& values = answer.variables;
    const std::vector<std::string>& all = slot.batch->OIDs();
    const size_t count = hi - lo;
    // Where the connection already knows the names to be the ones asked, in order, they are
    // not compared again.
    const bool as_asked = answer.names_as_asked && values.size() == count;
    for (size_t i = 0; i < values.size(); ++i) {
      const VarBind& vb = values[i];
      size_t position = 0;
      if (as_asked || (i < count && vb.name == all[lo + i])) {
        position = slot.first + lo + i;
      } else if (const std::optional<size_t> found = findPosition(vb.name); found.has_value()) {
        position = *found;
      } else {
        continue;
      }
      if (Result<> handled = handler_.HandleValue(position, vb); !handled.has_value()) {
        return handled;
      }
    }
    RecycleBindings(std::move(values));
    return {};
  }

  // After a pass: a split makes its largest answered request the batch size; a device that
  // answered nothing gets the configured size again.
  void resize(const Pass& pass) {
    size_t next = size_;
    if (pass.split && pass.largest_ok > 0) {
      next = std::min(pass.largest_ok, size_);
    } else if (!pass.answered) {
      next = limit_;
    }
    if (next == size_) return;
    size_ = next;
    std::vector<std::string> oids;
    for (const Slot& slot : slots_) {
      oids.insert(oids.end(), slot.batch->OIDs().begin(), slot.batch->OIDs().end());
    }
    // The OIDs that failed on their own last pass keep that failure as their previous error
    // in the new batch that holds them all, so that a failure that repeats stays quiet.
    std::vector<OIDBatch> failed_parts;
    for (Slot& slot : slots_) {
      if (slot.failed_part.PreviousErr.has_value()) {
        failed_parts.push_back(std::move(slot.failed_part));
      }
    }
    std::vector<std::unique_ptr<OIDBatch>> batches;
    for (size_t at = 0; at < oids.size(); at += size_) {
      const auto from = oids.begin() + static_cast<std::ptrdiff_t>(at);
      auto batch = std::make_unique<OIDBatch>();
      batch->oids = ShareOIDs(std::vector<std::string>(
          from, from + static_cast<std::ptrdiff_t>(std::min(size_, oids.size() - at))));
      batches.push_back(std::move(batch));
    }
    setBatches(std::move(batches));
    for (OIDBatch& part : failed_parts) {
      for (Slot& slot : slots_) {
        const std::vector<std::string>& held = slot.batch->OIDs();
        const bool holds_all =
            std::all_of(part.OIDs().begin(), part.OIDs().end(), [&held](const std::string& oid) {
              return std::find(held.begin(), held.end(), oid) != held.end();
            });
        if (holds_all) {
          slot.failed_part = std::move(part);
          break;
        }
      }
    }
  }

  void setBatches(std::vector<std::unique_ptr<OIDBatch>> batches) {
    slots_.clear();
    slots_.reserve(batches.size());
    // The batches hold the OIDs in the order of the list, so each starts where the one
    // before it ends.
    size_t first = 0;
    for (std::unique_ptr<OIDBatch>& batch : batches) {
      Slot& slot = slots_.emplace_back();
      slot.first = first;
      first += batch->OIDs().size();
      slot.batch = std::move(batch);
    }
  }

  // The position of `oid` in the list (the last one, should it be listed twice), or none.
  [[nodiscard]] std::optional<size_t> findPosition(std::string_view oid) const {
    const Positions& positions = *positions_;
    const auto it =
        std::upper_bound(positions.begin(), positions.end(), oid,
                         [](std::string_view key, const std::pair<std::string_view, size_t>& e) {
                           return key < e.first;
                         });
    if (it == positions.begin() || std::prev(it)->first != oid) return std::nullopt;
    return std::prev(it)->second;
  }

  Conn& conn_;
  BatchHandler& handler_;
  // The configured largest request, and the batch size of the next pass.
  const size_t limit_;
  size_t size_;
  // Each OID of the list with its position; shared by the devices with the same list.
  const std::shared_ptr<const Positions> positions_;
  std::vector<Slot> slots_;
};

}  // namespace

std::shared_ptr<const std::vector<std::string>> ShareOIDs(std::vector<std::string> oids) {
  using List = std::shared_ptr<const std::vector<std::string>>;
  struct ByContent {
    using is_transparent = void;
    bool operator()(const List& a, const List& b) const { return *a < *b; }
    bool operator()(const List& a, const std::vector<std::string>& b) const { return *a < b; }
    bool operator()(const std::vector<std::string>& a, const List& b) const { return a < *b; }
  };
  static std::mutex mutex;
  static std::set<List, ByContent> lists;
  std::lock_guard lock(mutex);
  if (const auto it = lists.find(oids); it != lists.end()) return *it;
  List list = std::make_shared<const std::vector<std::string>>(std::move(oids));
  lists.insert(list);
  return list;
}

namespace internal {

Batches getBatches(const std::vector<std::string>& oids, int64_t maxOIDs) {
  const auto limit = static_cast<std::size_t>(maxOIDs > 0 ? maxOIDs : kMaxOIDsPerRequest);
  Batches out;
  std::vector<std::string> current;
  const auto close = [&] {
    auto batch = std::make_unique<OIDBatch>();
    batch->oids = ShareOIDs(std::move(current));
    out.push_back(std::move(batch));
    current.clear();
  };
  for (const std::string& oid : oids) {
    current.push_back(oid);
    if (current.size() == limit) close();
  }
  if (!current.empty()) close();
  return out;
}

}  // namespace internal

std::unique_ptr<Getter> NewGetter(Conn& conn, BatchHandler& handler,
                                  const std::vector<std::string>& oids, int64_t maxOIDs) {
  const auto limit = static_cast<size_t>(maxOIDs > 0 ? maxOIDs : kMaxOIDsPerRequest);
  return std::make_unique<BatchGetter>(conn, handler, oids, internal::getBatches(oids, maxOIDs),
                                       limit);
}

Result<std::vector<VarBind>> GetValues(Conn& conn, const std::vector<std::string>& oids) {
  return coro::RunToCompletion(AsyncGetValues(conn, oids));
}

coro::Task<Result<std::vector<VarBind>>> AsyncGetValues(Conn& conn,
                                                        const std::vector<std::string>& oids) {
  Result<Response> response = co_await AsyncGetAccepted(conn, oids);
  if (!response.has_value()) co_return Fail(std::move(response.error()));
  co_return std::move(response->variables);
}

Result<std::vector<VarBind>> WalkValue(Conn& conn, std::stop_token stop, const std::string& root) {
  return coro::RunToCompletion(AsyncWalkValue(conn, std::move(stop), root));
}

coro::Task<Result<std::vector<VarBind>>> AsyncWalkValue(Conn& conn, std::stop_token stop,
                                                        const std::string& root) {
  std::vector<VarBind> collected;
  const std::function<Result<>(const VarBind&)> collect = [&collected](const VarBind& vb) {
    collected.push_back(vb);
    return Result<>{};
  };
  Result<> walked = co_await conn.AsyncWalk(std::move(stop), root, collect);
  if (!walked.has_value()) co_return Fail(std::move(walked.error()));
  co_return std::move(collected);
}

}  // namespace varnel::snmp
