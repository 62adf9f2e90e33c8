#include "varnel/snmp/getter.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "varnel/base/intern.h"
#include "varnel/snmp/value.h"

namespace varnel::snmp {
namespace {

// The answer to one GET, or the failure AsyncGetValues reports (the error statuses it does not
// accept included).
coro::Task<Result<Response>> AsyncGetAccepted(Conn& conn, const std::vector<std::string>& oids) {
  Result<Response> response = co_await conn.AsyncGet(oids);
  if (!response.has_value()) co_return Fail(std::move(response.error()));
  if (response->error_status != kErrorStatusNoError &&
      response->error_status != kErrorStatusNoSuchName) {
    co_return Fail(Errorf("{}: {}", kErrAgentErrorCode, static_cast<int>(response->error_status)));
  }
  co_return std::move(*response);
}

class BatchGetter final : public Getter {
 public:
  BatchGetter(Conn& conn, BatchHandler& handler, internal::Batches batches)
      : conn_(conn), handler_(handler), oid_batches_(std::move(batches.batches)) {
    // OIDs and names are interned: devices with the same properties share their texts.
    oid_to_name_mapping_.reserve(batches.oid_to_name.size());
    for (const auto& [oid, name] : batches.oid_to_name) {
      oid_to_name_mapping_.emplace_back(Intern(oid), &Intern(name));
    }
    // Agents answer in the order asked, so a binding is matched to its name by position
    // first; the map lookup is the fallback.
    for (const std::unique_ptr<OIDBatch>& batch : oid_batches_) {
      std::vector<const std::string*>& names = names_by_position_.emplace_back();
      std::vector<const std::string*>& oids = oids_by_position_.emplace_back();
      for (const std::string& oid : batch->OIDs()) {
        names.push_back(findName(oid));
        oids.push_back(&Intern(oid));
      }
    }
  }

  Result<> FetchItems() override { return coro::RunToCompletion(AsyncFetchItems()); }

  coro::Task<Result<>> AsyncFetchItems() override {
    for (size_t b = 0; b < oid_batches_.size(); ++b) {
      OIDBatch* const batch = oid_batches_[b].get();
      Result<Response> answer = co_await AsyncGetAccepted(conn_, batch->OIDs());
      if (!answer.has_value()) {
        batch->CurrentErr = answer.error();
        const bool stop = handler_.HandleError(*batch);
        batch->PreviousErr = batch->CurrentErr;
        if (stop) co_return Fail(std::move(answer.error()));
        continue;
      }
      batch->PreviousErr.reset();
      std::vector<VarBind>& values = answer->variables;
      // Where the connection already knows the names to be the batch's, in order, they are
      // not compared again.
      const bool as_asked = answer->names_as_asked && values.size() == batch->OIDs().size();
      for (size_t i = 0; i < values.size(); ++i) {
        const VarBind& vb = values[i];
        Result<> handled;
        if (as_asked || (i < batch->OIDs().size() && vb.name == batch->OIDs()[i])) {
          handled =
              handler_.HandleAskedValue(*oids_by_position_[b][i], *names_by_position_[b][i], vb);
        } else if (const std::string* found = findName(vb.name); found != nullptr) {
          handled = handler_.HandleValue(*found, vb);
        } else {
          continue;
        }
        if (!handled.has_value()) co_return handled;
      }
      RecycleBindings(std::move(values));
    }
    co_return Result<>{};
  }

 private:
  Conn& conn_;
  BatchHandler& handler_;
  // The name of `oid`, or nullptr.
  [[nodiscard]] const std::string* findName(std::string_view oid) const {
    const auto it = std::lower_bound(oid_to_name_mapping_.begin(), oid_to_name_mapping_.end(), oid,
                                     [](const std::pair<std::string_view, const std::string*>& e,
                                        std::string_view key) { return e.first < key; });
    return it != oid_to_name_mapping_.end() && it->first == oid ? it->second : nullptr;
  }

  // OID -> name, ascending by OID (made from a std::map, so sorted and unique).
  std::vector<std::pair<std::string_view, const std::string*>> oid_to_name_mapping_;
  const std::vector<std::unique_ptr<OIDBatch>> oid_batches_;
  // For each batch, the name of each of its OIDs and the OID itself (both interned).
  std::vector<std::vector<const std::string*>> names_by_position_;
  std::vector<std::vector<const std::string*>> oids_by_position_;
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

Batches getBatches(const std::map<std::string, std::string>& items, int64_t maxOIDs) {
  const auto limit = static_cast<std::size_t>(maxOIDs > 0 ? maxOIDs : kMaxOIDsPerRequest);
  Batches out;
  std::vector<std::string> current;
  const auto close = [&] {
    auto batch = std::make_unique<OIDBatch>();
    batch->oids = ShareOIDs(std::move(current));
    out.batches.push_back(std::move(batch));
    current.clear();
  };
  // std::map iterates its keys in ascending byte order, which is the batch order.
  for (const auto& [name, oid] : items) {
    out.oid_to_name[oid] = name;
    current.push_back(oid);
    if (current.size() == limit) close();
  }
  if (!current.empty()) close();
  return out;
}

}  // namespace internal

std::unique_ptr<Getter> NewGetter(Conn& conn, BatchHandler& handler,
                                  const std::map<std::string, std::string>& items,
                                  int64_t maxOIDs) {
  return std::make_unique<BatchGetter>(conn, handler, internal::getBatches(items, maxOIDs));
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
