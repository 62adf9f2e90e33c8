/*
 * Turns what one device answers during a poll into property values and a health record. Refresh
 * opens the poll, the count walks and the Getter's callbacks then raise errors or mark the device
 * available, and IncrementMetric closes it by settling the error counter and counting one result.
 * Connect and FetchCounts only block on their coroutine forms, so the logic exists once. The
 * positions passed to HandleValue index a list taken at construction, which has to stay the one
 * the Getter was made with.
 */
#include "varnel/device/snmp_handler.h"

#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <prometheus/counter.h>

#include "varnel/chainmonitoring/spooler.h"
#include "varnel/chainmonitoring/kzv/prefix.h"
#include "varnel/log/damping.h"
#include "varnel/log/log.h"
#include "varnel/service/config.h"

namespace varnel::device {
namespace {

// How many positions ahead HandleValue fetches the next properties into the cache.
constexpr size_t kPrefetchAhead = 4;

// These must equal what recordRate composes from label and result, or the two would count in
// different rates.
constexpr std::string_view kFetchedOk = "device_snmp_properties_fetched_ok";
constexpr std::string_view kFetchedNok = "device_snmp_properties_fetched_nok";

// The chain-monitoring title of a device's poll results.
std::string rateTitle(std::string_view device_name) {
  return chainmonitoring::kzv::GetName(chainmonitoring::kzv::Prefix::kFromRS,
                                       {"SNMP", device_name});
}

// How a property shows in a log field.
std::string describe(const Property& property) {
  // Doubled braces are fmt's escape for a literal one, so the text reads "{name: ...,
  // defaultValue: ...}".
  return fmt::format("{{name: {}, deviceName: {}, oid: {}, type: {}, defaultValue: {}}}",
                     property.name(), property.device_name(), property.oid(), property.GetType(),
                     property.default_value());
}

}  // namespace

// Members are initialised in the order of their declaration: the title is made from device_name_,
// since the parameter has been moved from by then, and polled_ needs properties_ to be bound.
SnmpHandler::SnmpHandler(std::string device_name, snmp::Conn& conn, Properties& properties,
                         Duration reconnect_timeout, Clock& clock,
                         metrics::PollMetrics& poll_metrics)
    : device_name_(std::move(device_name)),
      rate_title_(rateTitle(device_name_)),
      poll_metrics_(poll_metrics),
      conn_(conn),
      properties_(properties),
      reconnect_timeout_(reconnect_timeout),
      clock_(clock),
      polled_(properties_.Polled()) {}

std::unique_ptr<SnmpHandler> NewHandler(std::string device_name, snmp::Conn& conn,
                                        Properties& properties, Duration reconnect_timeout,
                                        Clock& clock, metrics::PollMetrics& poll_metrics) {
  // Missing metrics do not stop the device from being polled: the handler is made all the same and
  // skips counters that are null.
  if (!poll_metrics.CallsRegistered()) {
    log::Error("metric snmp_calls could not be registered; snmp calls are not counted");
  }
  return std::make_unique<SnmpHandler>(std::move(device_name), conn, properties, reconnect_timeout,
                                       clock, poll_metrics);
}

Result<> SnmpHandler::Connect() { return coro::RunToCompletion(AsyncConnect()); }

coro::Task<Result<>> SnmpHandler::AsyncConnect() {
  // Nothing here sets connected_ back, so a device that vanishes later shows up as failed requests
  // and not as a new connect.
  if (connected_) co_return Result<>{};
  Result<> connected = co_await conn_.AsyncConnect();
  if (!connected.has_value()) {
    // A plain pause of this device's loop; shut-down is noticed when it ends.
    co_await coro::SleepFor(clock_, std::stop_token(), reconnect_timeout_);
    co_return Fail(Errorf("device '{}' unable to connect: {}", device_name_, connected.error()));
  }
  connected_ = true;
  co_return Result<>{};
}

Result<> SnmpHandler::FetchCounts(std::stop_token stop) {
  return coro::RunToCompletion(AsyncFetchCounts(std::move(stop)));
}

coro::Task<Result<>> SnmpHandler::AsyncFetchCounts(std::stop_token stop) {
  for (Property* property : properties_.Counts()) {
    // Only a walk ended by shutdown comes back as an error. An ordinary failure is dealt with
    // inside fetchCount, and the next property is still walked.
    if (Result<> r = co_await fetchCount(stop, *property); !r) co_return r;
  }
  co_return Result<>{};
}

coro::Task<Result<>> SnmpHandler::fetchCount(std::stop_token stop, Property& property) {
  // Taken before the walk, so a count carries the time its walk began, however long the walk
  // takes; values from GETs carry the time they arrive.
  const Time t = clock_.Now();
  Result<std::vector<snmp::VarBind>> walked =
      co_await snmp::AsyncWalkValue(conn_, std::move(stop), property.oid());
  if (!walked.has_value()) {
    // Shutdown says nothing about the device: the poll is dropped, not counted.
    if (walked.error().Is(snmp::kErrWalkStopped)) co_return Fail(std::move(walked.error()));
    incrementErrorCount();
    log::With("property", describe(property))
        .WithError(walked.error())
        .Error("failed to walk oid for updating count property state");
    property.RefreshState(t);
    co_return Result<>{};
  }
  // Set for a walk without rows too: the device has answered.
  available_ = true;
  property.UpdateState(std::span<const snmp::VarBind>(*walked), t);
  co_return Result<>{};
}

Time SnmpHandler::GetErrorCountUpdatedAt() const { return error_counter_.count_updated_at(); }

int64_t SnmpHandler::ErrorCount() const { return error_counter_.count(); }

Time SnmpHandler::GetStatusUpdatedAt() const { return error_counter_.status_updated_at(); }

void SnmpHandler::IncrementMetric() {
  // Settle closes the poll and tells whether it was free of errors, so it may run only once per
  // poll, after the last request.
  const bool ok = error_counter_.Settle(clock_.Now());
  if (chainmonitoring::RateMetric* rate =
          chainmonitoring::Rate(rate_title_, ok ? kFetchedOk : kFetchedNok);
      rate != nullptr) {
    rate->Increment();
  }
  // A reference into the cache, so the lookup happens once per result; a null answer is not kept
  // and is tried again at the next poll.
  prometheus::Counter*& counter = calls_[ok ? 0 : 1];
  if (counter == nullptr) counter = poll_metrics_.Calls(device_name_, ok ? "ok" : "nok");
  if (counter != nullptr) counter->Increment();
}

bool SnmpHandler::IsAvailable() const { return available_; }

bool SnmpHandler::IsConnected() const { return connected_; }

int64_t SnmpHandler::PropertyCount() const { return static_cast<int64_t>(properties_.size()); }

void SnmpHandler::Refresh() {
  // Only the availability starts afresh. The error count carries over, so failures add up across
  // polls until one is free of errors.
  available_ = false;
  error_counter_.StartPoll();
}

bool SnmpHandler::HandleError(snmp::OIDBatch& batch) {
  // One failure per batch, no matter how many OIDs it holds.
  incrementErrorCount();
  const Time t = clock_.Now();
  for (const std::string& oid : batch.OIDs()) {
    if (Property* property = properties_.Get(oid); property != nullptr) property->RefreshState(t);
  }
  logErrorIfNeeded(batch);
  return false;
}

Result<> SnmpHandler::HandleValue(size_t position, const snmp::VarBind& vb) {
  // Set before the position is checked, since even a binding that fits no property proves that the
  // device answers.
  available_ = true;
  if (position >= polled_.size()) return {};
  // The properties of a device lie apart in memory and are seldom in the cache when their
  // values come; values come in the order of the positions, so the property a few positions
  // on is fetched while this one is handled.
  if (position + kPrefetchAhead < polled_.size()) {
    const auto* ahead = reinterpret_cast<const char*>(polled_[position + kPrefetchAhead]);
    __builtin_prefetch(ahead);
    // The last byte is fetched as well because a property may reach into another cache line than
    // the one it starts in.
    __builtin_prefetch(ahead + sizeof(Property) - 1);
  }
  // The span covers the caller's binding without a copy.
  polled_[position]->UpdateState(std::span<const snmp::VarBind>(&vb, 1), clock_.Now());
  return {};
}

void SnmpHandler::HandleSplit(std::span<const std::string> oids) {
  log::With("deviceName", device_name_)
      .With("oids", static_cast<int64_t>(oids.size()))
      .Debug("device answered tooBig; request split in two");
  if (splits_ == nullptr) splits_ = poll_metrics_.Splits(device_name_);
  if (splits_ != nullptr) splits_->Increment();
}

void SnmpHandler::logErrorIfNeeded(const snmp::OIDBatch& batch) const {
  if (!batch.CurrentErr.has_value()) return;
  // Errors are compared by text: a time-out after a time-out counts as repeated, a time-out after
  // "send failed" does not.
  const bool repeated =
      batch.PreviousErr.has_value() && batch.PreviousErr->Text() == batch.CurrentErr->Text();
  log::DampedError(
      repeated,
      {{"oids", fmt::format("[{}]", fmt::join(batch.OIDs(), " "))}, {"deviceName", device_name_}},
      "failed to get many oids for updating state", *batch.CurrentErr);
}

void SnmpHandler::incrementErrorCount() { error_counter_.Raise(clock_.Now()); }

void recordRate(std::string_view device_name, std::string_view label, std::string_view result,
                metrics::PollMetrics& poll_metrics) {
  // Label "device_snmp_properties_fetched" and result "ok" give
  // "device_snmp_properties_fetched_ok". Unlike IncrementMetric, this looks up both metrics at
  // every call.
  const std::string subtitle = fmt::format("{}_{}", label, result);
  if (chainmonitoring::RateMetric* rate = chainmonitoring::Rate(rateTitle(device_name), subtitle);
      rate != nullptr) {
    rate->Increment();
  }
  if (prometheus::Counter* counter = poll_metrics.Calls(device_name, result); counter != nullptr) {
    counter->Increment();
  }
}

}  // namespace varnel::device
