/*
 * Tests the health router both by direct calls and through a running HTTP server. One table of
 * endpoint cases serves both ways, so the two must give the same answers. The other tests call the
 * router in process and cover changing conditions, configured paths, group validation and the
 * order of middleware.
 */
#include "varnel/health/router.h"

#include <gtest/gtest.h>

#include "varnel/async/server.h"
#include "varnel/async/test_http_client.h"

namespace varnel::health {
namespace {

using namespace std::chrono_literals;

router::Response Serve(Router& r, std::string method, std::string target) {
  router::Request req = router::Request::Make(std::move(method), std::move(target));
  return r.Serve(req);
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failure
// yields null, which callers can stop on with ASSERT_NE.
std::unique_ptr<Router> MustNewRouter(std::string_view name) {
  auto r = NewRouter(name);
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? std::move(*r) : nullptr;
}

struct Expect {
  std::string method, target;
  int status;
  std::string body;
  std::string content_type;
};

// Beyond the plain endpoints, the cases fix some routing rules: a query string does not affect the
// match, HEAD is not served by a GET route, and a trailing slash makes a different path.
const std::vector<Expect>& EndpointCases() {
  static const std::vector<Expect> cases = {
      {"GET", "/livez", 200, "", ""},
      {"GET", "/readyz", 200, "", ""},
      {"GET", "/infoz", 200, R"({"service_name":"varnel","readiness_conditions":{}})",
       "application/json"},
      {"GET", "/infoz?pretty=1", 200, R"({"service_name":"varnel","readiness_conditions":{}})",
       "application/json"},
      {"POST", "/readyz", 405, "", ""},
      {"PUT", "/livez", 405, "", ""},
      {"HEAD", "/livez", 405, "", ""},
      {"GET", "/unknown", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/livez/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  return cases;
}

TEST(HealthRouterTest, Endpoints) {
  auto r = MustNewRouter("varnel");
  ASSERT_NE(r, nullptr);
  for (const Expect& c : EndpointCases()) {
    // Names the failing case in the output, as the assertions below are the same for all cases.
    SCOPED_TRACE(c.method + " " + c.target);
    router::Response resp = Serve(*r, c.method, c.target);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.content_type);
  }
  // Keys carry the slash that was added to the path, while the names keep the configured text.
  const std::map<std::string, std::string> names = {
      {"/infoz-GET", "infoz"}, {"/livez-GET", "livez"}, {"/readyz-GET", "readyz"}};
  EXPECT_EQ(r->route_names(), names);
}

TEST(HealthRouterTest, ReadinessConditions) {
  // The angle brackets here and in the second condition check that both the service name and the
  // condition names are escaped in the JSON.
  auto r = MustNewRouter("svc<1>");
  auto db = std::make_shared<ReadinessCondition>("db", true);
  auto cache = std::make_shared<ReadinessCondition>("cache<x>");
  r->AddReadinessCondition(db);
  r->AddReadinessCondition(cache);
  r->AddReadinessCondition(nullptr);  // ignored

  // "db" starts ready and "cache<x>" takes the default of not ready, so one of two is enough for a
  // 500.
  EXPECT_EQ(Serve(*r, "GET", "/readyz").status, 500);
  EXPECT_EQ(Serve(*r, "GET", "/readyz").body, "");
  EXPECT_EQ(Serve(*r, "GET", "/infoz").body,
            R"({"service_name":"svc\u003c1\u003e","readiness_conditions":)"
            R"({"cache\u003cx\u003e":false,"db":true}})");
  // The test keeps its own pointers to the conditions, so a change made here shows in the next
  // request without registering anything again.
  cache->SetConditionState(true);
  EXPECT_EQ(Serve(*r, "GET", "/readyz").status, 200);
  db->SetConditionState(false);
  EXPECT_EQ(Serve(*r, "GET", "/readyz").status, 500);
  EXPECT_EQ(Serve(*r, "GET", "/livez").status, 200);  // liveness ignores readiness
}

TEST(HealthRouterTest, ConfiguredPathsAndRouteNames) {
  // Covers three forms of path: with a slash, without one, and empty.
  auto r = NewRouterWithConfig("s", HealthEndpointsConfig{"/info", "live", ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Serve(**r, "GET", "/info").status, 200);
  EXPECT_EQ(Serve(**r, "GET", "/live").status, 200);
  EXPECT_EQ(Serve(**r, "GET", "/").status, 200);  // the empty readiness path became "/"
  // A configured path takes the place of the default instead of adding to it.
  EXPECT_EQ(Serve(**r, "GET", "/infoz").status, 404);
  // "live" is served at "/live" but keeps its name. The empty path leaves an empty name, so its
  // key "/-GET" is used instead.
  const std::map<std::string, std::string> names = {
      {"/info-GET", "/info"}, {"/live-GET", "live"}, {"/-GET", "/-GET"}};
  EXPECT_EQ((*r)->route_names(), names);
}

TEST(HealthRouterTest, RouteGroupValidation) {
  RouteGroup empty = NewRouteGroup();
  empty.WithHandlerFunc("/x", "GET", "x", nullptr);  // an absent handler adds nothing
  auto invalid = empty.Validate();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().Is(kErrRouteGroupValidation));
  EXPECT_EQ(invalid.error().Text(), "route group validation error: no routes supplied");

  Router r;
  auto registered = r.RegisterGroup(empty);
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(registered.error().Is(kErrRouteGroupValidation));

  // Neither WithHandlerFunc nor Validate looks at the pattern, so the unclosed brace is rejected
  // when the route is added, and RegisterGroup passes that error on.
  RouteGroup bad_pattern = NewRouteGroup();
  bad_pattern.WithHandlerFunc("x{", "GET", "x",
                              [](router::Request&) { return router::NotFoundResponse(); });
  auto rejected = r.RegisterGroup(bad_pattern);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().Is(router::kErrInvalidPattern));
}

// Middleware order: the name middleware first, then the group's middleware in order, then the
// route's own, then the handler.
TEST(HealthRouterTest, MiddlewareOrder) {
  Router r;
  std::vector<std::string> trace;
  // Builds a tagged middleware that records what the request holds on the way in, before calling
  // next. The order of the trace is therefore the order of the chain, and "-" stands for a missing
  // name.
  auto probe = [&trace](std::string tag) -> router::Middleware {
    return [&trace, tag](router::Handler next) {
      return router::Handler([&trace, tag, next](router::Request& req) {
        const std::string* name = req.Value<std::string>(kRouteNameKey);
        trace.push_back(tag + " name=" + (name ? *name : "-") + " conditions=" +
                        (req.Value<ReadinessConditions>(kReadinessConditionsKey) ? "yes" : "no"));
        return next(req);
      });
    };
  };
  auto h = [&trace](router::Request&) {
    trace.push_back("handler");
    return router::Response::Status(204);
  };
  // The readiness middleware sits between two probes, so the first must see no conditions and the
  // second must see them.
  RouteGroup group = NewRouteGroup();
  group.WithMiddleware(probe("group1"))
      .WithMiddleware(r.ReadinessMiddleware())
      .WithMiddleware(probe("group2"))
      .WithHandlerFunc("/things/{id}", "GET", "first", h)
      .WithHandlerFunc("/things/{id}", "GET", "thing", h, {probe("route")})  // replaces "first"
      .WithHandlerFunc("/plain", "POST", "", h);
  ASSERT_TRUE(r.RegisterGroup(group).has_value());

  EXPECT_EQ(Serve(r, "GET", "/things/7").status, 204);
  // The router has no conditions, yet "yes" is expected: the middleware stores the map even when
  // it is empty. The path "/things/7" is named through its pattern "/things/{id}", and "first"
  // does not appear because the second registration replaced it.
  const std::vector<std::string> expected = {"group1 name=thing conditions=no",
                                             "group2 name=thing conditions=yes",
                                             "route name=thing conditions=yes", "handler"};
  EXPECT_EQ(trace, expected);

  // Drops the first request's entries so that index 0 belongs to the next one.
  trace.clear();
  EXPECT_EQ(Serve(r, "POST", "/plain").status, 204);
  EXPECT_EQ(trace.at(0), "group1 name=/plain-POST conditions=no");
  // A request that passed no middleware yields an empty set, not an error.
  EXPECT_EQ(GetReadinessConditionsFromCtx(router::Request()).size(), 0u);
}

TEST(HealthServerTest, EndpointsOverHttp) {
  auto r = MustNewRouter("varnel");
  ASSERT_NE(r, nullptr);
  WaitGroup wg;
  // Port 0 lets the system pick a free port, which is then read from server.port.
  async::StartedServer server =
      async::StartServerWithOptions(wg, "127.0.0.1", 0, r->AsHandler(), async::ServerOptions{});
  ASSERT_GT(server.port, 0);
  for (const Expect& c : EndpointCases()) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = async::testing::Fetch(server.port, c.method, c.target);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    // HTTP sends no body in reply to HEAD, so there is none to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply->body, c.body);
    }
    EXPECT_EQ(reply->headers["content-type"], c.content_type);
    // HTTP requires a 405 to list the permitted methods, and these paths have a GET route alone.
    if (c.status == 405) {
      EXPECT_EQ(reply->headers["allow"], "GET");
    }
  }
  // Shutdown has to come before the wait, which checks that the server's work ends within five
  // seconds.
  server.shutdown();
  EXPECT_TRUE(wg.WaitFor(5s));
}

}  // namespace
}  // namespace varnel::health
