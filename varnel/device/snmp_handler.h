// File: varnel/device/snmp_handler.h
//
// The SNMP handler of one device: connects on demand, walks the count properties, receives
// the values and failures of the device's batched GETs (as the Getter's BatchHandler) and
// keeps the device's SNMP health for the current poll: availability, whether the poll was
// free of SNMP errors, and an error counter (0..3) with its derived status ("1" below 3,
// "0" at 3).
//
//   auto handler = NewHandler("router1", *conn, properties, 10s, SystemClock());
//   auto getter = snmp::NewGetter(*conn, *handler, properties.PolledOIDs(), 50);
//   handler->Connect(); handler->Refresh(); handler->FetchCounts(stop); getter->FetchItems();
//   ... read the properties ...
//   handler->IncrementMetric();
//
// Every failed batch and every failed count walk raises the counter by one (saturating at
// 3, which leaves the counter and its times alone); one error-free poll sets it back to 0.
// At the end of every poll the result ("ok"/"nok") is counted in the chain-monitoring rate
// FromRS_SNMP_<device> / device_snmp_properties_fetched_<result> and in the Prometheus counter
// snmp_calls{device, result} of the process-wide registry. A request the device answered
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
#include "varnel/device/handler.h"
#include "varnel/device/properties.h"
#include "varnel/snmp/conn.h"
#include "varnel/snmp/getter.h"

namespace prometheus {
class Counter;
}  // namespace prometheus

namespace varnel::device {

class SnmpHandler final : public Handler, public snmp::BatchHandler {
 public:
  // Use NewHandler. `conn`, `properties` and `clock` must outlive the handler.
  SnmpHandler(std::string device_name, snmp::Conn& conn, Properties& properties,
              Duration reconnect_timeout, Clock& clock);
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
  void resetErrorCount();

  const std::string device_name_;
  // The chain-monitoring title of this device's poll results, made once.
  const std::string rate_title_;
  // This device's snmp_calls counters for the results "ok" and "nok", taken from the family
  // at their first use (the family never drops a counter).
  std::array<prometheus::Counter*, 2> calls_{};
  // This device's snmp_batch_splits_total counter, taken from its family at the first split.
  prometheus::Counter* splits_ = nullptr;
  snmp::Conn& conn_;
  Properties& properties_;
  const Duration reconnect_timeout_;
  Clock& clock_;
  bool connected_ = false;
  bool available_ = false;
  bool no_errors_ = false;
  int64_t error_count_ = 0;
  // The properties the Getter asks for, by position (Properties::Polled).
  const std::vector<Property*> polled_;
  Time error_count_updated_at_;
  Time status_updated_at_;
};

std::unique_ptr<SnmpHandler> NewHandler(std::string device_name, snmp::Conn& conn,
                                        Properties& properties, Duration reconnect_timeout,
                                        Clock& clock = SystemClock());

// Counts one poll result of a device: the chain-monitoring rate FromRS_SNMP_<device> with the
// subtitle "<label>_<result>" (skipped when chain monitoring refuses the names) and the
// Prometheus counter snmp_calls{device, result}.
void recordRate(std::string_view device_name, std::string_view label, std::string_view result);

}  // namespace varnel::device
