// File: varnel/clients/curl_http_client.h
//
// The transport layer of the outbound HTTP path: an HTTP client over one reused libcurl easy
// handle, so consecutive requests to the same server share a kept-alive connection.
//
//   if (auto r = InitLibcurl(); !r) ...        // once, in main, before any thread starts
//   CurlHttpClient http(std::chrono::seconds(1));
//   Result<metrics::HttpResponse> r = http.Do(request, events);
//
// Every request has an overall time-out (connection, request and response together). The
// body, when not empty, is sent with its length up front and without "Expect: 100-continue".
// Only http and https URLs are accepted (the scheme as parsed into the request's Url); redirects
// are not followed.
//
// The outcome is the status of the first final (non-1xx) response head. The body is not part
// of it: a body that has fully arrived with the head is consumed, so the connection can serve
// the next request; any other body (still missing, slow, cut short, of unknown length) ends the
// transfer at once and the connection is closed. A body longer than announced closes the
// connection too. So a send costs no more than the time to the response head.
//
// The network steps (lookup start, connection attempt, connection ready) are reported to the
// request's events, when given.
//
// Errors (no response head): `<Method> "<url>": <reason>`, the reason being libcurl's message
// ("Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused", "Operation timed
// out after 1000 milliseconds with 0 bytes received", "Empty reply from server") or
// `unsupported protocol scheme "<scheme>"`.
//
// Thread contract: Do may be called from any thread; requests are performed one at a time.
#pragma once

#include <chrono>
#include <mutex>

#include <curl/curl.h>

#include "varnel/base/error.h"
#include "varnel/metrics/http_client.h"

namespace varnel::clients {

// libcurl's process-wide initialisation. Call once from main before any thread starts.
// Error: "cannot initialise libcurl: <reason>".
Result<> InitLibcurl();

class CurlHttpClient final : public metrics::HttpClient {
 public:
  explicit CurlHttpClient(std::chrono::milliseconds timeout);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<metrics::HttpResponse> Do(const metrics::HttpRequest& request,
                                   metrics::HttpEvents* events) override;

 private:
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  CURL* curl_;  // guarded by mu_; null when libcurl could not make a handle
};

}  // namespace varnel::clients
