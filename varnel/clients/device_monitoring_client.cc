/*
 * Puts a status body to one fixed target and turns the outcome into log lines, metrics and a
 * record. Both send methods end in SendStreamed, which lends the body to the stored request,
 * passes it through client_ and classifies the response. Success resets the two failure counters,
 * while failure goes through LogError, which decides whether it is still logged. The request and
 * counters are changed without a lock, so sends must not overlap.
 */
#include "varnel/clients/device_monitoring_client.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "varnel/chainmonitoring/kzv/prefix.h"
#include "varnel/clients/http_transport.h"
#include "varnel/log/log.h"

namespace varnel::clients {

using chainmonitoring::kzv::Prefix;

namespace {

// The suffix of the base URL that names the status resource.
constexpr std::string_view kStatusResource = "/devicestatus";

// A parse error is returned rather than thrown, so the constructor can store it in request_ and
// each send can report it.
Result<http::HttpRequest> PutRequest(const std::string& base_url) {
  auto url = http::ParseUrl(base_url + std::string(kStatusResource));
  if (!url) return Fail(url.error());
  http::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(*url);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace

// Initialisation follows the declaration order of the members: transport_ must exist before
// tracing_ refers to it, and tracing_ before client_. The parameter `transport` is already empty
// by then, hence `*transport_`.
DeviceMonitoringClient::DeviceMonitoringClient(std::string base_url,
                                               std::unique_ptr<http::HttpClient> transport,
                                               metrics::Metrics& metrics,
                                               chainmonitoring::Spooler& spooler, Clock& clock)
    : request_(PutRequest(base_url)),
      transport_(std::move(transport)),
      tracing_(chainmonitoring::kzv::GetName(Prefix::kToQUMA, {"DeviceStatus"}), *transport_,
               nullptr, spooler, clock),
      client_(Prefix::kToQUMA, tracing_, metrics, clock),
      metrics_(metrics),
      clock_(clock) {}

void DeviceMonitoringClient::SendEncoded(std::string_view body) {
  StringBody whole(body);
  SendStreamed(whole);
}

void DeviceMonitoringClient::SendStreamed(StreamedBody& body) {
  if (!request_) {
    log::WithError(request_.error()).Error("failed to create HTTP PUT request");
    return;
  }
  http::HttpRequest& request = *request_;
  const Clock::SteadyPoint started = clock_.Steady();
  // Lent for the call: the transport writes it as it is produced.
  request.streamed_body = &body;
  const Result<http::HttpResponse> response = client_.Do(request, nullptr);
  // request_ outlives the caller's body, so the pointer must not remain after the call.
  request.streamed_body = nullptr;
  const Duration took = clock_.Steady() - started;
  const std::string& url = request.url.text;
  std::optional<Error> failure;
  if (!response) {
    failure = response.error();
  } else if (const long status = response->status_code; status == 200 || status == 204) {
    log::Debugf("success response code: {} - {}", url, status);
    if (failed_in_row_ > 0) {
      // Also after the failure log went quiet: say that sending works again.
      log::Infof("Sending content to {} works again after {} failed attempts", url, failed_in_row_);
    }
    error_count_ = 0;
    failed_in_row_ = 0;
  } else {
    failure = Error(fmt::format("unexpected response code {}", status));
  }
  // One wall-clock reading serves both metrics and record; the duration comes from the steady
  // clock, which clock adjustments do not affect.
  const Time now = clock_.Now();
  metrics_.RecordStatusSend(!failure.has_value(), took, now);
  if (!failure) {
    record_.Succeeded(now);
    return;
  }
  record_.Failed(now, failure->Text());
  LogError(url, *failure);
}

// With a limit of 5, failure four leaves error_count_ at 4 and logs normally, failure five makes
// it 5 and logs the notice, and failure six raises only failed_in_row_. Stopping there also keeps
// the 8-bit counter from wrapping.
void DeviceMonitoringClient::LogError(const std::string& url, const Error& err) {
  ++failed_in_row_;
  if (error_count_ >= kMaxLoggedFailures) return;
  ++error_count_;
  if (error_count_ < kMaxLoggedFailures) {
    log::WithError(err).Error(fmt::format("Failed to send content to {}", url));
  } else {
    log::WithError(err).Error(
        fmt::format("Too many attempts to send content to {}, logging is stopped", url));
  }
}

std::unique_ptr<DeviceMonitoringClient> NewDeviceMonitoringClient(std::string base_url) {
  return std::make_unique<DeviceMonitoringClient>(std::move(base_url),
                                                  std::make_unique<HttpTransport>(kSendTimeout));
}

}  // namespace varnel::clients
