// File: varnel/http/client.h
//
// The one interface of the outbound HTTP path, and the parsed URL its requests carry.
//
//   Result<Url> url = ParseUrl("http://127.0.0.1:8080/devicestatus");   // once, at set-up
//   HttpRequest request{"PUT", *url, {{"Content-Type", "application/json"}}, body};
//   Result<HttpResponse> r = client.Do(request, nullptr);
//
// The send path is built as layers that each implement `HttpClient` over the next one: the
// transport (varnel/clients, over Boost.Beast), the chain-monitoring trace
// (varnel/chainmonitoring/http) and the service-metrics instrumentation (varnel/metrics/client.h).
// A layer may watch the network steps of a request by passing its own `HttpEvents` down; the
// transport reports them.
//
// `Do` reports the status of the response head, or an error when no head came (refused
// connection, time-out, a peer that closed the connection, an unsupported URL scheme). The
// response body plays no part in the outcome.
//
// Thread contract: Url, HttpRequest and HttpResponse are values. An HttpClient states its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/base/streamed_body.h"

namespace varnel::http {

// An absolute or relative URL reference, parsed once.
struct Url {
  std::string text;    // as given; what the transport connects to
  std::string scheme;  // lower case; empty for a relative reference
  std::string path;    // percent-decoded
  std::string host;    // host and port as written
  // What a transport needs to reach it, from the same parse:
  std::string host_name;  // the host alone, percent-decoded, without an IPv6 literal's brackets
  std::string port;       // as written; empty when the URL names none
  std::string target;     // the request target: encoded path ("/" when empty) and query
  std::string userinfo;   // "user:password" percent-decoded; empty when the URL carries none
};

// Parses `text` as a URI reference. Error: `parse "<text>": <reason>`.
Result<Url> ParseUrl(std::string text);

struct HttpRequest {
  std::string method;  // e.g. "PUT"
  Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its length when not empty
  // Sent instead of `body` when not empty: bytes of the caller's, which outlive the call.
  std::string_view borrowed_body;
  // Sent instead of both when set: a body of the caller's, which outlives the call, with its
  // length announced up front and its bytes written as they are produced. A transport may
  // produce it more than once (a resend on a new connection). The layers pass it on as is.
  StreamedBody* streamed_body = nullptr;

  // What is sent when there is no streamed body: the borrowed body when there is one, else
  // `body`.
  [[nodiscard]] std::string_view Body() const {
    return borrowed_body.empty() ? std::string_view(body) : borrowed_body;
  }
};

// The response head.
struct HttpResponse {
  long status_code = 0;
};

// The network steps of one request, as the transport reports them, on the thread that
// called Do. Each default does nothing.
class HttpEvents {
 public:
  virtual ~HttpEvents() = default;
  virtual void OnLookupStart() {}         // a host-name lookup starts
  virtual void OnConnectStart() {}        // a connection attempt starts
  virtual void OnConnectionObtained() {}  // the connection for the request is ready (new or reused)
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `request`; the status of the response head, or an error when no head came.
  // `events`, when not null, hears of the request's network steps.
  virtual Result<HttpResponse> Do(const HttpRequest& request, HttpEvents* events) = 0;
};

}  // namespace varnel::http
