// File: varnel/metrics/client.h
//
// An HTTP client whose every send is recorded in the service metrics.
//
//   Client client(kzv::Prefix::kToQUMA, http);
//   Result<HttpResponse> r = client.Do(request);   // like http.Do, plus the records
//
// `HttpClient` is the seam for the transport: it sends one request and reports the response
// status, or an error when no response came (refused connection, time-out, a peer that
// closed the connection, an unsupported URL scheme).
//
// Thread contract: Client::Do may be called from any thread when the HttpClient allows it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/kzv/prefix.h"

namespace varnel::chainmonitoring::http {
class ClientTrace;
}  // namespace varnel::chainmonitoring::http

namespace varnel::metrics {

class Metrics;

struct HttpRequest {
  std::string method;  // e.g. "PUT"
  std::string url;     // absolute URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its length when not empty
  // Chain-monitoring tracing of this request; its hooks are attached to the transport for
  // the request and removed afterwards. May be null.
  chainmonitoring::http::ClientTrace* trace = nullptr;
};

struct HttpResponse {
  long status_code = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `request`; the response's status, or an error when no response came.
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// The status recorded for a send that got no response.
inline constexpr std::string_view kNoResponseStatus = "418";

class Client {
 public:
  // Records into `metrics` (the process-wide instance by default); `clock` times the sends.
  Client(chainmonitoring::kzv::Prefix prefix, HttpClient& client);
  Client(chainmonitoring::kzv::Prefix prefix, HttpClient& client, Metrics& metrics,
         Clock& clock = SystemClock());

  // Sends `request` with the underlying client and records the send with the URL's path
  // and host (host and port as written), the method, the response status ("418" without a
  // response) and the elapsed time. Returns the underlying client's result unchanged.
  Result<HttpResponse> Do(const HttpRequest& request);

 private:
  chainmonitoring::kzv::Prefix kzv_prefix_;
  HttpClient& client_;
  Metrics& metrics_;
  Clock& clock_;
};

// NewClient with the process-wide metrics instance.
inline Client NewClient(chainmonitoring::kzv::Prefix prefix, HttpClient& client) {
  return Client(prefix, client);
}

}  // namespace varnel::metrics
