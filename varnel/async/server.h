// File: varnel/async/server.h
//
// `StartServer` serves a request handler over HTTP/1.1 on a thread of its own and hands back
// the operation that shuts the server down gracefully.
//
//   std::function<void()> shutdown = StartServer(wg, "", port, router.AsHandler());
//   ...  shutdown();   // at most 10 s; in-flight requests finish
//   wg.Wait();
//
// Log messages (information level unless noted): "HTTP interface starting on <host>:<port>";
// when serving ends for another reason than shutdown (a port in use, no permission)
// "http server stopped unexpectedly" (error level, with the error); in every case then
// "http server stopped" with the error ("http: Server closed" after a shutdown); and from the
// shutdown operation "http server shutdown error: <error>" when it failed or ran out of time,
// then always "http server shutdown complete". A server that cannot listen never ends the
// program: it logs the two stop messages and its shutdown operation only logs the last one.
//
// Behaviour: one I/O thread serves every connection; an idle keep-alive connection costs no
// thread. TCP_NODELAY is set on every connection. A request's header must arrive completely
// within the read-header timeout (10 s), counted from the connection's acceptance for its
// first request and from the first byte of each later one; a connection that misses it is
// closed. Each piece of a streamed body (below) must be written within the write timeout
// (10 s), or the connection is closed. There are no other time-outs: an idle keep-alive
// connection stays open until the client or the shutdown closes it. The shutdown stops listening,
// closes idle connections at once, lets requests in progress finish (their connections are closed
// after the response) and gives up after the shutdown timeout (10 s), closing whatever is left.
//
// Handlers run on the I/O thread, one request at a time: they must answer quickly and never
// block on other work. An exception escaping a handler becomes a 500 answer. A response whose
// body takes long to write sets `produce_body` (router/http.h): the server calls it on a
// thread of its own and answers other requests meanwhile; at most 4 such bodies are produced
// at once, a request beyond that gets 503 with "Retry-After: 1". The shutdown waits for a
// body in production like for any request in progress.
//
// A body too large to hold whole sets `stream_body` instead: it runs on a thread of its own
// too (sharing the 4 places) and writes the body in pieces; each piece is written to the
// connection (on the I/O thread) before the producer's Write returns, so the server holds one
// piece at a time. To HTTP/1.1 the body goes with "Transfer-Encoding: chunked" and the
// connection is kept alive as for any answer; to HTTP/1.0 it has no length and ends where
// the server closes the connection. The header leaves with the first piece: a producer that
// throws before it gets a 500 answer, one that throws later has its connection cut without
// the last chunk. A client that goes away or does not take a piece within the write timeout
// ends the body: Write returns false from then on and the connection is closed. A HEAD
// request gets the header alone and the body is not produced. 1xx, 204 and 304 answers
// never carry a body.
//
// The host is an IP address (IPv6 with or without brackets), "localhost" (127.0.0.1) or empty
// for all interfaces (IPv6 and IPv4 where available); other host names are not resolved. The
// port is 0 (any free port) to 65535; any other value is a port that cannot be listened on
// ("listen tcp <host>:<port>: invalid port <port>"), never narrowed to another one.
//
// Thread contract: StartServer may be called from any thread; the shutdown operation may be
// called from any thread, more than once (later calls only log the last message).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "varnel/base/error.h"
#include "varnel/base/wait_group.h"
#include "varnel/router/http.h"

namespace varnel::async {

// The error that serving ends with after a shutdown.
inline constexpr Sentinel kErrServerClosed{"http: Server closed"};
// The shutdown ran out of time before every connection was closed.
inline constexpr Sentinel kErrShutdownTimeout{"context deadline exceeded"};

struct ServerOptions {
  // Time allowed to receive a request's complete header.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // Longest time the shutdown operation waits for requests in progress.
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(10);
  // Time allowed to write each piece of a streamed body (router::Response::stream_body) to
  // the client; a client that takes longer has its connection closed.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
};

struct StartedServer {
  // The graceful shutdown operation (see above).
  std::function<void()> shutdown;
  // The port the server listens on (useful with port 0); 0 when it could not listen.
  int port = 0;
  // Runs a function on the server's I/O thread, later (a liveness check); false once the
  // I/O loop has ended or when the server could not listen. Any thread.
  std::function<bool(std::function<void()>)> post = [](const std::function<void()>&) {
    return false;
  };
};

// Starts serving `handler` on host:port; see the file comment. Joins `wg` while serving.
std::function<void()> StartServer(WaitGroup& wg, std::string_view host, int64_t port,
                                  router::Handler handler);

// StartServer with explicit time-outs, also reporting the bound port.
StartedServer StartServerWithOptions(WaitGroup& wg, std::string_view host, int64_t port,
                                     router::Handler handler, const ServerOptions& options);

}  // namespace varnel::async
