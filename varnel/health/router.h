// File: varnel/health/router.h
//
// The health router: an HTTP router (varnel/router) with three endpoints of a service,
// route names and named readiness conditions.
//
//   GET /infoz   200, application/json: {"service_name":"varnel","readiness_conditions":{}}
//                (the map lists every condition's state, keys in ascending order)
//   GET /livez   200, empty body
//   GET /readyz  200, empty body; 500, empty body, when any condition is not ready
//
//   auto health = NewRouter("varnel");            // Result<std::unique_ptr<Router>>
//   auto shutdown = async::StartServer(wg, "", port, (*health)->AsHandler());
//
// Other paths get 404, other methods on these paths 405 (the router's defaults). Every health
// request passes the name middleware (stores the route's name under kRouteNameKey), then the
// readiness middleware (stores the conditions under kReadinessConditionsKey), then the
// endpoint. More routes can be added as a `RouteGroup` with `RegisterGroup`.
//
// Thread contract: build the router (routes, groups, conditions) before serving it; it may
// then be served from any number of threads. A condition's state may be set at any time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/router/http.h"
#include "varnel/router/router.h"

namespace varnel::health {

// Wrapped by every route-group validation error.
inline constexpr Sentinel kErrRouteGroupValidation{"route group validation error"};

// Request-scoped values set by the health router's middleware.
inline constexpr router::ContextKey kRouteNameKey{"routeName"};                      // std::string
inline constexpr router::ContextKey kReadinessConditionsKey{"readinessConditions"};  // see below

// A named condition the service must meet to be ready.
class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name, bool is_ready = false)
      : name_(std::move(name)), is_ready_(is_ready) {}

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool GetConditionState() const {
    std::shared_lock lock(lock_);
    return is_ready_;
  }
  void SetConditionState(bool is_ready) {
    std::unique_lock lock(lock_);
    is_ready_ = is_ready;
  }

 private:
  const std::string name_;
  bool is_ready_;
  mutable std::shared_mutex lock_;
};

// Condition name → condition; a null entry is ignored.
using ReadinessConditions = std::map<std::string, std::shared_ptr<ReadinessCondition>>;

// The conditions stored in the request by the readiness middleware, or an empty set.
ReadinessConditions GetReadinessConditionsFromCtx(const router::Request& request);

struct HealthEndpointsConfig {
  std::string info_path;  // "/" is prefixed when missing
  std::string liveness_path;
  std::string readiness_path;
};

// Routes to register together, with middleware for all of them.
class RouteGroup {
 public:
  // Appends a middleware run for every route of the group (after the router's name
  // middleware, in the order added).
  RouteGroup& WithMiddleware(router::Middleware middleware);
  // Adds (or replaces) the route for `pattern` and `method`; `middleware` runs for this route
  // only, after the group's. An empty handler adds nothing.
  RouteGroup& WithHandlerFunc(const std::string& pattern, const std::string& method,
                              std::string name, router::Handler handler_func,
                              std::vector<router::Middleware> middleware = {});
  // Errors (wrapping kErrRouteGroupValidation): "no routes supplied", "no handler or
  // handlerFunc for route[<pattern> - <method>]".
  [[nodiscard]] Result<> Validate() const;

 private:
  friend class Router;
  struct HandlerRoute {
    std::string name;
    router::Handler handler_func;
    std::vector<router::Middleware> middleware;
  };
  std::map<std::string, std::map<std::string, HandlerRoute>> handler_routes_;
  std::vector<router::Middleware> middleware_;
};

RouteGroup NewRouteGroup();

class Router : public router::Router {
 public:
  Router();

  // Validates the group, then registers its routes in an inline group of this router and
  // records their names. Errors: the group's validation error; router::kErrInvalidPattern.
  Result<> RegisterGroup(const RouteGroup& group);

  // Stores this router's readiness conditions in each request.
  [[nodiscard]] router::Middleware ReadinessMiddleware() const;

  // Adds a condition that /readyz and /infoz report. Call before serving.
  void AddReadinessCondition(std::shared_ptr<ReadinessCondition> condition);

  // Route key ("<pattern>-<method>") → route name.
  [[nodiscard]] const std::map<std::string, std::string>& route_names() const {
    return state_->route_names;
  }

 private:
  struct State {
    std::map<std::string, std::string> route_names;
    ReadinessConditions readiness_conditions;
  };
  [[nodiscard]] router::Middleware nameMiddleware() const;

  std::shared_ptr<State> state_;
};

// The health router with /infoz, /livez and /readyz for `service_name`.
// Errors: "failed to setup health routes: <cause>".
Result<std::unique_ptr<Router>> NewRouter(std::string_view service_name);
Result<std::unique_ptr<Router>> NewRouterWithConfig(std::string_view service_name,
                                                    const HealthEndpointsConfig& config);

}  // namespace varnel::health
