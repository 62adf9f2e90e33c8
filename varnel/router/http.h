// File: varnel/router/http.h
//
// The HTTP vocabulary shared by the router, the HTTP server (varnel/async/server.h) and every
// endpoint: a parsed request, the response a handler returns, the handler and middleware
// types. Nothing here depends on a server library, so handlers and their tests compile
// without it.
//
//   Handler h = [](Request& r) { return Response::Text(200, "hello " + r.path); };
//   Middleware m = [](Handler next) {
//     return Handler([next](Request& r) { r.SetValue(kUserKey, std::string("x")); return next(r);
//     });
//   };
//
// A request carries request-scoped values (the Go request context) under `ContextKey`s. A key
// is identified by its address, never by its text, so two components cannot clash on a name.
//
// Thread contract: Request and Response are plain values used by one thread at a time. A
// Handler may be called from any thread; the server calls it on its I/O thread. A BodyWriter
// is used by the one thread that streams the body (Response::stream_body).
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/base/streamed_body.h"

namespace varnel::router {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The value of the first field named `name`, or empty.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  // Replaces every field named `name` by one field.
  void Set(std::string_view name, std::string value);
  // Appends a field (a repeated header).
  void Add(std::string name, std::string value);
  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Key of a request-scoped value; identity is the address. Declare as
// `inline constexpr ContextKey kFoo{"foo"};` in the header of the component that owns it.
struct ContextKey {
  std::string_view name;
};

class Request {
 public:
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent, e.g. "/infoz?x=1"
  std::string path;    // the target's path, not percent-decoded, e.g. "/infoz"
  std::string query;   // the text after "?", without it
  Headers headers;
  std::string body;
  std::string remote_address;  // "ip:port" of the peer, empty when unknown

  // Builds a request for `method` and `target`, splitting path and query.
  static Request Make(std::string method, std::string target, std::string body = {});

  // Stores `value` under `key`, replacing an earlier one.
  template <typename T>
  void SetValue(const ContextKey& key, T value) {
    for (auto& [k, v] : values_) {
      if (k == &key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(&key, std::any(std::move(value)));
  }

  // The value stored under `key` if it has type T, otherwise null.
  template <typename T>
  [[nodiscard]] const T* Value(const ContextKey& key) const {
    for (const auto& [k, v] : values_) {
      if (k == &key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<const ContextKey*, std::any>> values_;
};

// Where a streamed body goes (Response::stream_body): the writer outbound bodies use too. The
// server sends each piece (an empty one sends nothing); the piece is on its way to the
// client when Write returns, so the producer may reuse its buffer at once. Write answers false
// when the body cannot go on (the client went away, a write ran out of time, the server shut
// down): the producer should return then; every later call answers false too.
using BodyWriter = ::varnel::BodyWriter;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // For a body too slow to write on the server's I/O thread (a page over a whole train):
  // when set, the server calls it on a thread of its own, serves other requests meanwhile,
  // and sends what it returns as the body instead of `body`. An exception it throws becomes
  // a 500 answer.
  std::function<std::string()> produce_body;
  // For a body too large to hold whole (a page over a whole train): when set (and
  // produce_body is not), the server calls it on a thread of its own like produce_body and
  // sends what it writes as it is written, without a Content-Length (see async/server.h).
  // An exception it throws before its first piece becomes a 500 answer; after that it cuts
  // the connection.
  std::function<void(BodyWriter&)> stream_body;

  // A response with `status` and no body.
  static Response Status(int status);
  // A response with `status`, the body and Content-Type "text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
};

using Handler = std::function<Response(Request&)>;
// Takes the next handler and returns the handler that wraps it.
using Middleware = std::function<Handler(Handler next)>;

}  // namespace varnel::router
