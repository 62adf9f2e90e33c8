#include "varnel/clients/device_monitoring_client.h"

#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "varnel/clients/curl_http_client.h"
#include "varnel/cmhttp/client_trace.h"
#include "varnel/kzv/prefix.h"
#include "varnel/log/log.h"

namespace varnel::clients {

using chainmonitoring::kzv::Prefix;

DeviceMonitoringClient::DeviceMonitoringClient(std::string base_url,
                                               std::unique_ptr<metrics::HttpClient> http,
                                               metrics::Metrics& metrics)
    : path_(std::move(base_url)),
      http_(std::move(http)),
      client_(Prefix::kToQUMA, *http_, metrics) {}

void DeviceMonitoringClient::Send(sender::MessageRequest message) {
  metrics::HttpRequest request;
  request.method = "PUT";
  request.body = sender::MarshalMessage(message);
  request.url = path_ + "/devicestatus";
  if (auto parsed = boost::urls::parse_uri_reference(request.url); !parsed) {
    log::With("error", fmt::format("parse \"{}\": {}", request.url, parsed.error().message()))
        .Error("failed to create HTTP PUT request");
    return;
  }
  request.headers.emplace_back("Content-Type", "application/json");

  auto trace = chainmonitoring::http::WithClientTrace(
      chainmonitoring::kzv::GetName(Prefix::kToQUMA, {"DeviceStatus"}));
  if (trace) {
    request.trace = trace->get();
  } else {
    log::WithError(trace.error())
        .Debug(fmt::format("cannot set up HTTP client trace for request to {}", request.url));
  }

  Result<metrics::HttpResponse> response = client_.Do(request);
  if (!response) {
    LogError(request.url, response.error());
    return;
  }
  const long status = response->status_code;
  if (trace) {
    if (auto ended = (*trace)->End(status, ""); !ended) {
      log::WithError(ended.error())
          .Debug(fmt::format("cannot end HTTP client trace for request to {}", request.url));
    }
  }
  if (status == 200 || status == 204) {
    log::Debugf("success response code: {} - {}", request.url, status);
    error_count_ = 0;
    return;
  }
  LogError(request.url, Error(fmt::format("unexpected response code {}", status)));
}

void DeviceMonitoringClient::LogError(const std::string& url, const Error& err) {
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
                                                  std::make_unique<CurlHttpClient>(kSendTimeout));
}

}  // namespace varnel::clients
