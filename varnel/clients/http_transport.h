// File: varnel/clients/http_transport.h
//
// The transport layer of the outbound HTTP path: an HTTP/1.1 client over one kept-alive
// connection (Boost.Beast on a private Asio context), so consecutive requests to the same server
// share a connection.
//
//   HttpTransport http(std::chrono::seconds(1));
//   Result<http::HttpResponse> r = http.Do(request, events);
//
// Every request has an overall time-out (name lookup, connection, request and response head
// together). The request carries "Host", "Accept: */*", the request's own headers, an
// "Authorization: Basic" header when the URL holds user information, and, for methods other
// than GET and HEAD, the body with its length up front ("Content-Length", never chunked, never
// "Expect: 100-continue"). A streamed body (HttpRequest::streamed_body) is announced with its
// stated length and written piece by piece as it is produced, the head with the first piece;
// each write is bounded by the request's one time-out. When the produced bytes differ from the
// announced length, the connection is closed (the server never sees a complete wrong body) and
// the send fails. Only http and https URLs are accepted (the scheme as parsed into the
// request's Url); redirects are not followed; no proxy is used. https verifies the server's
// certificate against the system's trusted authorities and its name against the URL's host.
//
// The outcome is the status of the first final (non-1xx) response head. The body is not part
// of it: a body that has fully arrived with the head is consumed, so the connection can serve
// the next request; any other body (still missing, slow, cut short, chunked, of unknown length)
// ends the exchange at once and the connection is closed. A body longer than announced closes
// the connection too. So a send costs no more than the time to the response head.
//
// A kept-alive connection may have been closed by the server since the last request: when such
// a reused connection fails before any byte of a response has come, the request is sent once
// more on a new connection, within the same time-out; a streamed body is produced again for it.
//
// Name lookups run on Asio's one resolver thread, which is started by the first lookup of a
// name (an IP address needs none), so a lookup that hangs never holds the caller past the
// time-out. The network steps (lookup start, connection attempt, connection ready) are reported
// to the request's events, when given, on the calling thread.
//
// Errors (no response head): `<Method> "<url>": <reason>`, the reason being one of
// "Could not resolve host: <host>", "Failed to connect to <host> port <port> after <n> ms:
// <system message>", "Operation timed out after <n> milliseconds with <m> bytes received",
// "Empty reply from server", "Send failure: <system message>", "Recv failure: <system
// message>", "Send failure: body of <n> bytes, <m> announced", "Send failure: body longer
// than its announced <m> bytes", "Invalid response head: <parser message>", "TLS handshake failed:
// <message>" or `unsupported protocol scheme "<scheme>"`.
//
// Thread contract: Do may be called from any thread; requests are performed one at a time.
// Destroying the transport waits for a name lookup still running, if any.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "varnel/base/error.h"
#include "varnel/http/client.h"

namespace varnel::clients {

class HttpTransport final : public http::HttpClient {
 public:
  explicit HttpTransport(std::chrono::milliseconds timeout);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  Result<http::HttpResponse> Do(const http::HttpRequest& request,
                                http::HttpEvents* events) override;

 private:
  struct State;  // the Asio context and the kept-alive connection

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::unique_ptr<State> state_;  // guarded by mu_
};

}  // namespace varnel::clients
