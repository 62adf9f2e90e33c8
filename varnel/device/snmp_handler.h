// File: varnel/device/snmp_handler.h
//
// The SNMP handler of one device: connects on demand, walks the count properties, receives
// the values and failures of the device's batched GETs (as the Getter's BatchHandler) and
// keeps the device's SNMP health for the current poll: availability, whether the poll was
// free of SNMP errors, and its error counter (ErrorCounter) with the derived status ("1"
// below 3, "0" at 3).
//
//   auto handler = NewHandler("router1", *conn, properties, 10s, SystemClock(), poll_metrics);
//   auto getter = snmp::NewGetter(*conn, *handler, properties.PolledOIDs(), 50);
//   handler->Connect(); handler->Refresh(); handler->FetchCounts(stop); getter->FetchItems();
//   ... read the properties ...
//   handler->IncrementMetric();
//
// Every failed batch and every failed count walk raises the counter by one (saturating at
// 3, which leaves the counter and its times alone); one error-free poll sets it back to 0.
// At the end of every poll the result ("ok"/"nok") is counted in the chain-monitoring rate
// FromRS_SNMP_<device> / device_snmp_properties_fetched_<result> and in the counter
// snmp_calls{device, result} of the handler's PollMetrics. A request the device answered
// tooBig, and that the Getter split, is counted in snmp_batch_splits_total{device}.
//
// Thread contract: a Handler belongs to one device's polling task; it takes no lock. The
// chain-monitoring store and the Prometheus counter guard themselves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/base/time.h"
#include "varnel/device/error_counter.h"
#include "varnel/device/handler.h"
#include "varnel/device/properties.h"
#include "varnel/metrics/poll_metrics.h"
#include "varnel/snmp/conn.h"
#include "varnel/snmp/getter.h"

namespace varnel::device {

class SnmpHandler final : public Handler, public snmp::BatchHandler {
 public:
  // Use NewHandler. `conn`, `properties`, `clock` and `poll_metrics` must outlive the
  // handler.
  SnmpHandler(std::string device_name, snmp::Conn& conn, Properties& properties,
              Duration reconnect_timeout, Clock& clock, metrics::PollMetrics& poll_metrics);
  SnmpHandler(const SnmpHandler&) = delete;
  SnmpHandler& operator=(const SnmpHandler&) = delete;

  // Handler
  // Connects once; after a failure it sleeps the reconnect time-out (not cut short by
  // shut-down) and returns "device '<name>' unable to connect: <error>".
  Result<> Connect() override;
  coro::Task<Result<>> AsyncConnect() override;
  // Walks the count properties in OID order. A walk ended by `stop` ends the pass at once
  // with kErrWalkStopped, counting nothing and leaving the property as it was.
  Result<> FetchCounts(std::stop_token stop) override;
  coro::Task<Result<>> AsyncFetchCounts(std::stop_token stop) override;
  [[nodiscard]] Time GetErrorCountUpdatedAt() const override;
  [[nodiscard]] int64_t ErrorCount() const override;
  [[nodiscard]] Time GetStatusUpdatedAt() const override;
  void IncrementMetric() override;
  [[nodiscard]] bool IsAvailable() const override;
  [[nodiscard]] bool IsConnected() const override;
  [[nodiscard]] int64_t PropertyCount() const override;
  void Refresh() override;

  // snmp::BatchHandler
  // Counts the failure, resets the batch's properties to their defaults and logs (quietly
  // when the batch failed the same way in the previous pass). Always false: the Getter goes
  // on with its next batch.
  bool HandleError(snmp::OIDBatch& batch) override;
  // Any binding makes the device available; the property at `position` of
  // Properties::Polled(), the list the Getter was made with, takes the value in place.
  // Never fails.
  Result<> HandleValue(size_t position, const snmp::VarBind& vb) override;
  // Counts the split in snmp_batch_splits_total{device} and logs it at debug level; the
  // error counter and the availability are left alone.
  void HandleSplit(std::span<const std::string> oids) override;

 private:
  coro::Task<Result<>> fetchCount(std::stop_token stop, Property& property);
  void logErrorIfNeeded(const snmp::OIDBatch& batch) const;
  void incrementErrorCount();

  const std::string device_name_;
  // The chain-monitoring title of this device's poll results, made once.
  const std::string rate_title_;
  metrics::PollMetrics& poll_metrics_;
  // This device's snmp_calls counters for the results "ok" and "nok", taken at their first
  // use (a family never drops a counter).
  std::array<prometheus::Counter*, 2> calls_{};
  // This device's snmp_batch_splits_total counter, taken at the first split.
  prometheus::Counter* splits_ = nullptr;
  snmp::Conn& conn_;
  Properties& properties_;
  const Duration reconnect_timeout_;
  Clock& clock_;
  bool connected_ = false;
  bool available_ = false;
  ErrorCounter error_counter_;
  // The properties the Getter asks for, by position (Properties::Polled).
  const std::vector<Property*> polled_;
};

std::unique_ptr<SnmpHandler> NewHandler(
    std::string device_name, snmp::Conn& conn, Properties& properties, Duration reconnect_timeout,
    Clock& clock = SystemClock(),
    metrics::PollMetrics& poll_metrics = metrics::DefaultPollMetrics());

// Counts one poll result of a device: the chain-monitoring rate FromRS_SNMP_<device> with the
// subtitle "<label>_<result>" (skipped when chain monitoring refuses the names) and the
// counter snmp_calls{device, result} of `poll_metrics`.
void recordRate(std::string_view device_name, std::string_view label, std::string_view result,
                metrics::PollMetrics& poll_metrics = metrics::DefaultPollMetrics());

}  // namespace varnel::device
