// File: varnel/chainmonitoring/http/tracing_client.h
//
// The tracing layer of the outbound HTTP path: times every request it passes to the layer
// below for chain monitoring (see client_trace.h).
//
//   TracingClient traced("ToQUMA_DeviceStatus", transport);
//   Result<varnel::http::HttpResponse> r = traced.Do(request, nullptr);
//
// For each request a trace is made with the title, fed with the network steps the layer below
// reports, and ended with the response status and the request URL's path as soon as the layer
// below returns a response head. A request without a response leaves its trace unended (nothing
// recorded). Trace set-up and trace end failures are logged at debug level,
// "cannot set up HTTP client trace for request to <url>" and
// "cannot end HTTP client trace for request to <url>" with the error in the field "error";
// the request itself is unaffected and the result of the layer below is returned unchanged.
//
// Thread contract: Do may be called from any thread when the layer below allows it.
#pragma once

#include <string>

#include "varnel/base/clock.h"
#include "varnel/chainmonitoring/http/path_pattern_matcher.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/http/client.h"

namespace varnel::chainmonitoring::http {

class TracingClient final : public varnel::http::HttpClient {
 public:
  // Traces into `spooler`, timing with `clock`; with `matcher`, the pattern of the request path
  // becomes part of each histogram title.
  TracingClient(std::string title, varnel::http::HttpClient& next,
                const PathPatternMatcher* matcher = nullptr, Spooler& spooler = SpoolerInstance(),
                Clock& clock = SystemClock());

  // Passes `request` down with events that feed the trace (and reach `events` too).
  Result<varnel::http::HttpResponse> Do(const varnel::http::HttpRequest& request,
                                        varnel::http::HttpEvents* events) override;

 private:
  const std::string title_;
  varnel::http::HttpClient& next_;
  const PathPatternMatcher* const matcher_;
  Spooler& spooler_;
  Clock& clock_;
};

}  // namespace varnel::chainmonitoring::http
