// File: varnel/router/router.h
//
// A small HTTP router: routes by method and path pattern, middleware, inline route groups,
// and default answers 404 (no route for the path) and 405 (a route for the path, but not for
// the request's method, with an "Allow" header).
//
//   Router r;
//   r.Use(RequestLogger);                          // wraps every request, before routing
//   r.Get("/livez", Live);
//   r.Group([](Router& g) {                        // inline group: shares r's routes
//     g.Use(NeedsAuth);                            // runs after routing, for g's routes only
//     g.Get("/users/{id}", GetUser);
//   });
//   r.With({Audit}).Post("/files/*", PutFile);
//   StartServer(wg, "", 8080, r.AsHandler());
//
// Patterns begin with "/" and are matched segment by segment against the request's path as
// sent (not percent-decoded): a literal segment matches itself, "{name}" matches one
// non-empty segment, and a final "*" matches the rest of the path (possibly empty). Literal
// segments win over parameters, parameters over "*". A trailing "/" is significant. Methods
// are matched exactly, after upper-casing the registered method.
//
// Once a request is routed its `RouteContext` (the matched pattern and the URL parameters) is
// stored under `kRouteContextKey` before the route's own middleware runs, so middleware of an
// inline group can see which route was chosen. Middleware given to `Use` of the root router
// runs before routing and cannot.
//
// Thread contract: register routes and middleware during start-up, from one thread; after
// that `Serve` and the handler of `AsHandler` may be called from any number of threads.
// Copies made by With/Group share the routes of the router they came from.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/router/http.h"

namespace varnel::router {

// Returned for a pattern that does not begin with "/", has an empty or unclosed parameter,
// or a "*" that is not the whole last segment.
inline constexpr Sentinel kErrInvalidPattern{"router: invalid route pattern"};

struct RouteContext {
  std::string route_pattern;                                    // e.g. "/users/{id}"
  std::vector<std::pair<std::string, std::string>> url_params;  // "*" holds the wildcard part

  // The value of URL parameter `name`, or empty.
  [[nodiscard]] std::string_view Param(std::string_view name) const;
};

inline constexpr ContextKey kRouteContextKey{"routeContext"};

// The routing context of a routed request, or null before routing.
const RouteContext* GetRouteContext(const Request& request);

// The default answers.
Response NotFoundResponse();          // 404, "404 page not found\n"
Response MethodNotAllowedResponse();  // 405, empty body

// One registered route, as listed by Routes().
struct RouteInfo {
  std::string pattern;
  std::vector<std::string> methods;  // sorted; "*" for a route of every method
};

class Router {
 public:
  // A new root router without routes.
  Router();

  // On the root router: wraps every request, before routing (also the 404 and 405 answers).
  // On an inline router: wraps the routes registered on it from now on, after routing.
  void Use(Middleware middleware);

  // An inline router sharing this router's routes, whose routes additionally run
  // `middlewares` (in order) after the middleware this router already adds.
  [[nodiscard]] Router With(std::vector<Middleware> middlewares) const;
  // Calls `fn` with an inline router that starts with this router's middleware.
  void Group(const std::function<void(Router&)>& fn) const;

  // Registers `handler` for `method` and `pattern`, replacing an earlier registration of the
  // same pair. Errors: kErrInvalidPattern.
  Result<> Method(std::string_view method, std::string_view pattern, Handler handler);
  // Registers `handler` for every method of `pattern` (methods registered explicitly win).
  Result<> Handle(std::string_view pattern, Handler handler);
  Result<> Get(std::string_view pattern, Handler h) { return Method("GET", pattern, std::move(h)); }
  Result<> Head(std::string_view pattern, Handler h) {
    return Method("HEAD", pattern, std::move(h));
  }
  Result<> Post(std::string_view pattern, Handler h) {
    return Method("POST", pattern, std::move(h));
  }
  Result<> Put(std::string_view pattern, Handler h) { return Method("PUT", pattern, std::move(h)); }
  Result<> Patch(std::string_view pattern, Handler h) {
    return Method("PATCH", pattern, std::move(h));
  }
  Result<> Delete(std::string_view pattern, Handler h) {
    return Method("DELETE", pattern, std::move(h));
  }
  Result<> Options(std::string_view pattern, Handler h) {
    return Method("OPTIONS", pattern, std::move(h));
  }

  // Replace the default 404 and 405 answers. The 405 handler receives the request with the
  // "Allow" value already computed; the router adds the header to its response.
  void NotFound(Handler handler);
  void MethodNotAllowed(Handler handler);

  // Answers one request.
  Response Serve(Request& request) const;
  // A handler that serves this router's routes (for StartServer); it keeps the routes alive.
  [[nodiscard]] Handler AsHandler() const;

  // Every route, in ascending order of pattern.
  [[nodiscard]] std::vector<RouteInfo> Routes() const;

 private:
  struct Tree;
  Router(std::shared_ptr<Tree> tree, std::vector<Middleware> middlewares);

  std::shared_ptr<Tree> tree_;
  bool inline_ = false;
  std::vector<Middleware> middlewares_;  // inline routers only
};

}  // namespace varnel::router
