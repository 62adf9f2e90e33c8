// File: varnel/metrics/client.h
//
// The instrumentation layer of the outbound HTTP path: an HTTP client whose every send is
// recorded in the service metrics.
//
//   Client client(kzv::Prefix::kToQUMA, next);        // next: the layer below
//   Result<http::HttpResponse> r = client.Do(request, nullptr);   // like next.Do, plus the records
//
// Each send is timed with the client's own clock, from the call to the layer below until it
// returns, and recorded with the request URL's path and host as parsed when the request was
// made.
//
// Thread contract: Client::Do may be called from any thread when the layer below allows it.
#pragma once

#include <string_view>

#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/chainmonitoring/kzv/prefix.h"
#include "varnel/http/client.h"

namespace varnel::metrics {

class Metrics;

// The status recorded for a send that got no response.
inline constexpr std::string_view kNoResponseStatus = "418";

class Client final : public http::HttpClient {
 public:
  // Records into `metrics` (the process-wide instance by default); `clock` times the sends.
  Client(chainmonitoring::kzv::Prefix prefix, http::HttpClient& next);
  Client(chainmonitoring::kzv::Prefix prefix, http::HttpClient& next, Metrics& metrics,
         Clock& clock = SystemClock());

  // Sends `request` with the layer below (passing `events` on) and records the send with the
  // URL's path and host, the method, the response status ("418" without a response) and the
  // elapsed time. Returns the result of the layer below unchanged.
  Result<http::HttpResponse> Do(const http::HttpRequest& request,
                                http::HttpEvents* events) override;

 private:
  chainmonitoring::kzv::Prefix kzv_prefix_;
  http::HttpClient& next_;
  Metrics& metrics_;
  Clock& clock_;
};

// A Client recording into the process-wide metrics instance.
inline Client NewClient(chainmonitoring::kzv::Prefix prefix, http::HttpClient& next) {
  return Client(prefix, next);
}

}  // namespace varnel::metrics
