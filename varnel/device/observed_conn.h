// File: varnel/device/observed_conn.h
//
// A layer around a device's connection that sees the outcome of every request: it counts
// each in the device's `device_snmp_requests_total{outcome}` series (when given) and keeps
// the last failure of the current poll, which the polling service turns into the reason a
// device is unavailable.
//
//   auto observed = std::make_unique<ObservedConn>(std::move(conn), series);
//   observed->StartPoll();
//   ... the handler and the getter use *observed ...
//   if (auto why = observed->LastFailure()) ... "time-out: snmp: request timeout"
//
// A walk counts as one request, with the outcome of its end. A walk ended by shutdown
// (kErrWalkStopped) counts nothing.
//
// Thread contract: as snmp::Conn: one thread (or coroutine) at a time; LastFailure and
// StartPoll on that thread too.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "varnel/metrics/device_metrics.h"
#include "varnel/snmp/conn.h"

namespace varnel::device {

// The words of a request outcome as the maintainer tools show them: "time-out",
// "security error", "agent error", "request error".
std::string_view FailureWords(metrics::RequestOutcome outcome);

// The outcome of one request: the error of a failed one, else the answer's error status.
metrics::RequestOutcome OutcomeOf(const Result<snmp::Response>& answer);
metrics::RequestOutcome OutcomeOf(const Error& err);

class ObservedConn final : public snmp::Conn {
 public:
  // `series` may be null (nothing counted); it must outlive this layer.
  ObservedConn(std::unique_ptr<snmp::Conn> inner, metrics::DeviceSeries* series)
      : inner_(std::move(inner)), series_(series) {}

  // Counts in `series` (may be null) from now on; before the device's task starts.
  void SetSeries(metrics::DeviceSeries* series) { series_ = series; }

  // Forgets the previous poll's failure.
  void StartPoll() { last_failure_.reset(); }
  // "<words>: <error text>" of the last failed request since StartPoll, or none.
  [[nodiscard]] const std::optional<std::string>& LastFailure() const { return last_failure_; }

  Result<> Connect() override { return inner_->Connect(); }
  Result<snmp::Response> Get(const std::vector<std::string>& oids) override;
  Result<> Walk(std::stop_token stop, const std::string& root,
                const std::function<Result<>(const snmp::VarBind&)>& fn) override;
  coro::Task<Result<>> AsyncConnect() override { return inner_->AsyncConnect(); }
  coro::Task<Result<snmp::Response>> AsyncGet(const std::vector<std::string>& oids) override;
  coro::Task<Result<>> AsyncWalk(std::stop_token stop, const std::string& root,
                                 const std::function<Result<>(const snmp::VarBind&)>& fn) override;

 private:
  void observe(const Result<snmp::Response>& answer);
  void observeWalk(const Result<>& walked);
  void record(metrics::RequestOutcome outcome, std::string text);

  std::unique_ptr<snmp::Conn> inner_;
  metrics::DeviceSeries* series_;
  std::optional<std::string> last_failure_;
};

}  // namespace varnel::device
