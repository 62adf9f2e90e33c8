// File: varnel/clients/device_monitoring_client.h
//
// The device monitoring client: sends each status message as JSON with an HTTP PUT to
// <base URL>/devicestatus of the device monitoring logic service.
//
//   std::unique_ptr<DeviceMonitoringClient> client = NewDeviceMonitoringClient(url_text);
//   sender::Service sender(rolling_stock_number, devices, *client);
//
// A streamed body (SendStreamed, the sender's way) is written to the connection as it is
// produced; SendEncoded sends bytes held whole the same way.
//
// The target is the base URL's text followed directly by "/devicestatus" (plain text: a base
// ending in "/" gives "//devicestatus", a base with a query puts the suffix into the query),
// parsed once when the client is made. The request carries "Content-Type: application/json"
// and the body's length. It goes down the send path's layers, which the client owns:
// instrumentation (counted in the service metrics, "ToQUMA_HTTP", "http_send_count"), then
// tracing (timed for chain monitoring under "ToQUMA_DeviceStatus_<class>" until the response
// head), then the transport. The outcome is the status of the response head: 200 and 204 are
// success; any other status, and every send without a response head (one-second time-out), is
// a failure. The response body plays no part.
//
// A target that cannot be parsed is logged at error level at every send, "failed to create
// HTTP PUT request" with `parse "<url>": <reason>` in the field "error"; nothing is sent and
// the failure count is unchanged.
//
// Failures are logged at error level with the URL and the error in the field "error":
// "Failed to send content to <url>" for the first four in a row, "Too many attempts to send
// content to <url>, logging is stopped" for the fifth, then nothing until a success. The first
// success after failures is logged at information level: "Sending content to <url> works
// again after <n> failed attempts" (every failure counted, also those not logged).
//
// Every send is also recorded: its whole duration in "status_send_duration_seconds", a success
// in "status_send_last_success_timestamp_seconds", and both in record() for the status pages.
//
// Thread contract: Send, SendEncoded and SendStreamed are called from the sender's task only (one
// send at a time); record() may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/chainmonitoring/http/tracing_client.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/http/client.h"
#include "varnel/metrics/client.h"
#include "varnel/metrics/metrics.h"
#include "varnel/sender/message.h"
#include "varnel/sender/sender.h"

namespace varnel::clients {

// The overall time-out of one send.
inline constexpr std::chrono::seconds kSendTimeout{1};
// Failures logged in a row before the log goes quiet (the last one says so).
inline constexpr uint8_t kMaxLoggedFailures = 5;

class DeviceMonitoringClient final : public sender::Client {
 public:
  // Sends through `transport`, recording into `metrics` and tracing into `spooler`; both
  // layers above the transport time themselves with `clock`.
  DeviceMonitoringClient(std::string base_url, std::unique_ptr<http::HttpClient> transport,
                         metrics::Metrics& metrics = metrics::Instance(),
                         chainmonitoring::Spooler& spooler = chainmonitoring::SpoolerInstance(),
                         Clock& clock = SystemClock());

  void SendEncoded(std::string_view body) override;
  // Sends the body as it is produced, with its length announced up front; the same outcome,
  // logs and records as SendEncoded.
  void SendStreamed(StreamedBody& body) override;

  // Failed sends since the last success, at most kMaxLoggedFailures.
  [[nodiscard]] uint8_t error_count() const { return error_count_; }
  // The last success and failure, for the status pages; readable from any thread.
  [[nodiscard]] const sender::SendRecord& record() const { return record_; }

 private:
  void LogError(const std::string& url, const Error& err);

  // The PUT to the target, made once; each send sets its body.
  Result<http::HttpRequest> request_;
  // The layers, each over the one before it.
  const std::unique_ptr<http::HttpClient> transport_;
  chainmonitoring::http::TracingClient tracing_;
  metrics::Client client_;
  metrics::Metrics& metrics_;
  Clock& clock_;
  sender::SendRecord record_;
  uint8_t error_count_ = 0;
  uint64_t failed_in_row_ = 0;  // failed sends since the last success, uncapped
};

// A client for `base_url` (the checked text of the service configuration) over the HTTP
// transport with a one-second time-out, recording into the process-wide metrics.
std::unique_ptr<DeviceMonitoringClient> NewDeviceMonitoringClient(std::string base_url);

}  // namespace varnel::clients
