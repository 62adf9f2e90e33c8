/*
 * Answers info, liveness and readiness requests for a service and tags requests with a route name.
 * Routes are first collected in a RouteGroup, which RegisterGroup validates and mounts behind the
 * name middleware. At request time the middleware puts the route name and the readiness conditions
 * into the request, and the endpoints read the conditions back from there. The router and its
 * middleware closures share one State object, so names and conditions added after a closure was
 * made are still found.
 */
#include "varnel/health/router.h"

#include <utility>

#include "varnel/base/json_escape.h"

namespace varnel::health {
namespace {

// Registration and request-time lookup must build the key the same way, or names are not found:
// "/livez" and "GET" give "/livez-GET".
std::string getNameKey(std::string_view pattern, std::string_view method) {
  return fmt::format("{}-{}", pattern, method);
}

// "livez" becomes "/livez", "/info" stays as it is, and an empty path becomes "/".
std::string preparePath(const std::string& path) {
  return path.starts_with('/') ? path : "/" + path;
}

// The three endpoints of one service.
class handler {
 public:
  explicit handler(std::string service_name) : service_name_(std::move(service_name)) {}

  router::Response getInfo(router::Request& r) const {
    // {"service_name":...,"readiness_conditions":{...}}: compact, keys of the map ascending.
    std::string body = "{\"service_name\":";
    AppendJsonString(body, service_name_);
    body += ",\"readiness_conditions\":{";
    bool first = true;
    for (const auto& [name, condition] : GetReadinessConditionsFromCtx(r)) {
      if (!condition) continue;
      // The flag changes after the null check, so a skipped entry leaves no stray comma.
      if (!first) body += ',';
      first = false;
      AppendJsonString(body, name);
      // Conditions are locked one at a time, so the body is not a single snapshot if states change
      // meanwhile.
      body += condition->GetConditionState() ? ":true" : ":false";
    }
    body += "}}";
    router::Response resp;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = std::move(body);
    return resp;
  }

  static router::Response getLive(router::Request&) { return router::Response::Status(200); }

  // One condition that is not ready decides the answer. With no conditions at all the service
  // counts as ready.
  static router::Response getReady(router::Request& r) {
    for (const auto& [name, condition] : GetReadinessConditionsFromCtx(r)) {
      if (condition && !condition->GetConditionState()) return router::Response::Status(500);
    }
    return router::Response::Status(200);
  }

 private:
  std::string service_name_;
};

}  // namespace

// Returns a copy of the map, but its pointers share the condition objects, so a state read through
// them is the current one.
ReadinessConditions GetReadinessConditionsFromCtx(const router::Request& request) {
  if (const auto* conditions = request.Value<ReadinessConditions>(kReadinessConditionsKey)) {
    return *conditions;
  }
  return {};
}

RouteGroup NewRouteGroup() { return RouteGroup(); }

RouteGroup& RouteGroup::WithMiddleware(router::Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

RouteGroup& RouteGroup::WithHandlerFunc(const std::string& pattern, const std::string& method,
                                        std::string name, router::Handler handler_func,
                                        std::vector<router::Middleware> middleware) {
  // Returning before operator[] runs keeps an empty pattern entry out of the map, so Validate
  // still sees a group without routes.
  if (!handler_func) return *this;
  handler_routes_[pattern].insert_or_assign(
      method, HandlerRoute{std::move(name), std::move(handler_func), std::move(middleware)});
  return *this;
}

Result<> RouteGroup::Validate() const {
  if (handler_routes_.empty()) {
    return Fail(Errorf("{}: no routes supplied", kErrRouteGroupValidation));
  }
  for (const auto& [pattern, methods] : handler_routes_) {
    for (const auto& [method, route] : methods) {
      if (!route.handler_func) {
        return Fail(Errorf("{}: no handler or handlerFunc for route[{} - {}]",
                           kErrRouteGroupValidation, pattern, method));
      }
    }
  }
  return {};
}

Router::Router() : state_(std::make_shared<State>()) {}

Result<> Router::RegisterGroup(const RouteGroup& group) {
  if (auto valid = group.Validate(); !valid) return valid;
  // The callback returns nothing, so a registration error leaves through this captured variable.
  Result<> result;
  Group([&](router::Router& g) {
    // Installed ahead of the group's own middleware so that they can already read the route name.
    g.Use(nameMiddleware());
    for (const router::Middleware& m : group.middleware_) g.Use(m);
    for (const auto& [pattern, methods] : group.handler_routes_) {
      for (const auto& [method, route] : methods) {
        router::Router r = g.With(route.middleware);
        if (auto added = r.Method(method, pattern, route.handler_func); !added) {
          result = std::move(added);
          return;
        }
        const std::string key = getNameKey(pattern, method);
        // Recorded once the route was accepted. An unnamed route takes its key as name: "/plain"
        // with "POST" is called "/plain-POST".
        state_->route_names[key] = route.name.empty() ? key : route.name;
      }
    }
  });
  return result;
}

// Looks the name up per request through the shared State, which is why RegisterGroup can install
// this before it records the names. The key uses the matched pattern, not the requested path.
// Without a route context no name is stored.
router::Middleware Router::nameMiddleware() const {
  return [state = state_](router::Handler next) {
    return router::Handler([state, next = std::move(next)](router::Request& r) {
      if (const router::RouteContext* ctx = router::GetRouteContext(r)) {
        std::string key = getNameKey(ctx->route_pattern, r.method);
        auto it = state->route_names.find(key);
        r.SetValue(kRouteNameKey, it == state->route_names.end() ? std::move(key) : it->second);
      }
      return next(r);
    });
  };
}

// The map is read from State at each request, so conditions added after the routes were registered
// are reported too.
router::Middleware Router::ReadinessMiddleware() const {
  return [state = state_](router::Handler next) {
    return router::Handler([state, next = std::move(next)](router::Request& r) {
      r.SetValue(kReadinessConditionsKey, state->readiness_conditions);
      return next(r);
    });
  };
}

void Router::AddReadinessCondition(std::shared_ptr<ReadinessCondition> condition) {
  if (!condition) return;
  // name() returns a reference into the condition, so the key gets its own copy before the pointer
  // is handed over. A second condition of the same name replaces the first.
  std::string name = condition->name();
  state_->readiness_conditions.insert_or_assign(std::move(name), std::move(condition));
}

Result<std::unique_ptr<Router>> NewRouter(std::string_view service_name) {
  return NewRouterWithConfig(service_name, HealthEndpointsConfig{"infoz", "livez", "readyz"});
}

// The configured path doubles as route name, without the added slash. Paths that become equal
// share one route and the later call wins: info "x" and liveness "/x" leave just the liveness
// endpoint.
Result<std::unique_ptr<Router>> NewRouterWithConfig(std::string_view service_name,
                                                    const HealthEndpointsConfig& config) {
  auto r = std::make_unique<Router>();
  auto h = std::make_shared<const handler>(std::string(service_name));
  RouteGroup group = NewRouteGroup();
  // Without this the endpoints would find no conditions, and readiness would answer 200 whatever
  // their state.
  group.WithMiddleware(r->ReadinessMiddleware());
  // The lambda holds a shared pointer, which keeps the handler object alive after this function
  // returns.
  group.WithHandlerFunc(preparePath(config.info_path), "GET", config.info_path,
                        [h](router::Request& req) { return h->getInfo(req); });
  group.WithHandlerFunc(preparePath(config.liveness_path), "GET", config.liveness_path,
                        &handler::getLive);
  group.WithHandlerFunc(preparePath(config.readiness_path), "GET", config.readiness_path,
                        &handler::getReady);
  if (auto registered = r->RegisterGroup(group); !registered) {
    return Fail(Errorf("failed to setup health routes: {}", registered.error()));
  }
  return r;
}

}  // namespace varnel::health
