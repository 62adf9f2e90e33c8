/*
 * Wraps the next HTTP layer, times its call and records one send whether it succeeded or failed,
 * then hands the result back.
 */
#include "varnel/metrics/client.h"

#include <string>

#include "varnel/metrics/metrics.h"

namespace varnel::metrics {

Client::Client(chainmonitoring::kzv::Prefix prefix, http::HttpClient& next)
    : Client(prefix, next, Instance()) {}

Client::Client(chainmonitoring::kzv::Prefix prefix, http::HttpClient& next, Metrics& metrics,
               Clock& clock)
    : kzv_prefix_(prefix), next_(next), metrics_(metrics), clock_(clock) {}

Result<http::HttpResponse> Client::Do(const http::HttpRequest& request, http::HttpEvents* events) {
  const Clock::SteadyPoint start = clock_.Steady();
  Result<http::HttpResponse> result = next_.Do(request, events);
  const Duration elapsed = clock_.Steady() - start;
  // An HTTP error such as 503 is still a response and is recorded as "503"; only an error result
  // takes the fixed status.
  const std::string status =
      result ? std::to_string(result->status_code) : std::string(kNoResponseStatus);
  metrics_.RecordHTTPSendRequest(kzv_prefix_, request.url.path, request.url.host, request.method,
                                 status, elapsed);
  return result;
}

}  // namespace varnel::metrics
