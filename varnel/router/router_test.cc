/*
 * Exercises the router without a server by building requests with Request::Make and passing them
 * to Serve or to the handler of AsHandler. Echo puts the chosen route into the response body, and
 * a trace vector records the order of middleware, so expected results are plain strings. The cases
 * cover matching and its fallbacks, middleware order, replaced default answers, refused patterns,
 * and the splitting and stored values of a request.
 */
#include "varnel/router/router.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::router {
namespace {

// Answers with the matched pattern and the URL parameters, so a case can see which route won.
Handler Echo(std::string tag) {
  return [tag](Request& r) {
    const RouteContext* ctx = GetRouteContext(r);
    std::string body = tag + " " + (ctx ? ctx->route_pattern : "<none>");
    if (ctx) {
      for (const auto& [k, v] : ctx->url_params) body += " " + k + "=" + v;
    }
    return Response::Text(200, body);
  };
}

// One router holds overlapping routes, so the table also checks which of them wins. The routes for
// "/users/me" and "/users/{id}" overlap on purpose, and "delete" is registered in lower case to
// show that registration upper-cases it.
TEST(RouterTest, RoutesByMethodAndPattern) {
  Router r;
  ASSERT_TRUE(r.Get("/livez", Echo("live")));
  ASSERT_TRUE(r.Get("/users/{id}", Echo("get-user")));
  ASSERT_TRUE(r.Post("/users/{id}", Echo("post-user")));
  ASSERT_TRUE(r.Get("/users/me", Echo("me")));
  ASSERT_TRUE(r.Put("/users/{id}/keys/{key}", Echo("key")));
  ASSERT_TRUE(r.Get("/files/*", Echo("files")));
  ASSERT_TRUE(r.Method("delete", "/files/*", Echo("rm")));
  ASSERT_TRUE(r.Handle("/any", Echo("any")));
  ASSERT_TRUE(r.Get("/", Echo("root")));

  struct Case {
    std::string method, target;
    int status;
    std::string body;   // for 200
    std::string allow;  // for 405
  };
  // For DELETE /users/me both the literal and the parameter route match the path without having
  // the method, so Allow joins their methods: GET from both, POST from the second. The "/files/"
  // row shows that the wildcard accepts an empty rest.
  const std::vector<Case> cases = {
      {"GET", "/livez", 200, "live /livez", ""},
      {"GET", "/livez?verbose=1", 200, "live /livez", ""},
      {"GET", "/", 200, "root /", ""},
      {"GET", "/livez/", 404, "", ""},
      {"GET", "//livez", 404, "", ""},
      {"GET", "/LIVEZ", 404, "", ""},
      {"GET", "/%6civez", 404, "", ""},  // routed as sent, not percent-decoded
      {"POST", "/livez", 405, "", "GET"},
      {"get", "/livez", 405, "", "GET"},  // methods are case-sensitive
      {"GET", "/users/me", 200, "me /users/me", ""},
      {"GET", "/users/42", 200, "get-user /users/{id} id=42", ""},
      {"POST", "/users/me", 200, "post-user /users/{id} id=me", ""},  // falls back to the parameter
      {"DELETE", "/users/me", 405, "", "GET, POST"},
      {"GET", "/users/", 404, "", ""},  // a parameter needs a non-empty segment
      {"PUT", "/users/7/keys/k1", 200, "key /users/{id}/keys/{key} id=7 key=k1", ""},
      {"GET", "/files/a/b.txt", 200, "files /files/* *=a/b.txt", ""},
      {"GET", "/files/", 200, "files /files/* *=", ""},
      {"DELETE", "/files/x", 200, "rm /files/* *=x", ""},
      {"POST", "/files/x", 405, "", "DELETE, GET"},
      {"GET", "/files", 404, "", ""},
      {"PATCH", "/any", 200, "any /any", ""},
      {"GET", "/nope", 404, "", ""},
      {"GET", "", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = Request::Make(c.method, c.target);
    Response resp = r.Serve(req);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(resp.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(resp.body, "404 page not found\n");
      // Asked for in lower case although the field is set as "Content-Type", so this also checks
      // the case-blind lookup.
      EXPECT_EQ(resp.headers.Get("content-type"), "text/plain; charset=utf-8");
    }
    if (c.status == 405) {
      EXPECT_EQ(resp.body, "");
      EXPECT_EQ(resp.headers.Get("Allow"), c.allow);
    }
  }
}

// Checks who runs when: root middleware before routing, group middleware after it, each in the
// order it was added.
TEST(RouterTest, MiddlewareOrderAndGroups) {
  std::vector<std::string> trace;
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) {
      return Handler([&trace, name, next](Request& r) {
        // The "+route" suffix appears once the routing context is stored, which tells middleware
        // that ran after routing from middleware that ran before.
        trace.push_back(name + (GetRouteContext(r) ? "+route" : ""));
        return next(r);
      });
    };
  };
  Router r;
  r.Use(mark("root1"));
  r.Group([&](Router& g) {
    g.Use(mark("group1"));
    // With copies the group's chain at this moment, so "/a" gets group1 but not group2, which is
    // added below. A failing ASSERT here leaves just the lambda, not the whole test.
    ASSERT_TRUE(g.With({mark("with1"), mark("with2")}).Get("/a", Echo("a")));
    g.Use(mark("group2"));  // only for routes registered after it
    ASSERT_TRUE(g.Get("/b", Echo("b")));
  });
  r.Use(mark("root2"));  // the root chain wraps every route, also earlier ones
  ASSERT_TRUE(r.Get("/c", Echo("c")));

  struct Case {
    std::string target;
    int status;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {"/a", 200, {"root1", "root2", "group1+route", "with1+route", "with2+route"}},
      {"/b", 200, {"root1", "root2", "group1+route", "group2+route"}},
      {"/c", 200, {"root1", "root2"}},
      {"/missing", 404, {"root1", "root2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The middleware keeps a reference to this one vector, so the marks of the previous case must
    // go first.
    trace.clear();
    Request req = Request::Make("GET", c.target);
    EXPECT_EQ(r.Serve(req).status, c.status);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(RouterTest, CustomDefaultsAndRouteListing) {
  Router r;
  ASSERT_TRUE(r.Get("/x", Echo("x")));
  ASSERT_TRUE(r.Post("/x", Echo("x")));
  ASSERT_TRUE(r.Get("/y/{id}", Echo("y")));
  r.NotFound([](Request&) { return Response::Text(404, "gone"); });
  r.MethodNotAllowed([](Request&) { return Response::Text(405, "nope"); });

  Request missing = Request::Make("GET", "/z");
  EXPECT_EQ(r.Serve(missing).body, "gone");
  Request wrong = Request::Make("PUT", "/x");
  // The custom handler sets no Allow field, so the value checked below must come from the router.
  Response resp = r.AsHandler()(wrong);
  EXPECT_EQ(resp.body, "nope");
  EXPECT_EQ(resp.headers.Get("Allow"), "GET, POST");

  const std::vector<RouteInfo> routes = r.Routes();
  // Three registrations give two entries, since GET and POST on "/x" share a node.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].pattern, "/x");
  EXPECT_EQ(routes[0].methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(routes[1].pattern, "/y/{id}");
}

// Covers a missing leading slash, a "*" that is not last or not a whole segment, and braces that
// are empty, unclosed, nested or inside a literal.
TEST(RouterTest, RejectsInvalidPatterns) {
  Router r;
  for (const char* p : {"", "x", "livez", "/a/*/b", "/a*", "/{}", "/{id", "/a{id}", "/{a{b}}"}) {
    SCOPED_TRACE(p);
    auto res = r.Get(p, Echo("bad"));
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(kErrInvalidPattern));
  }
  EXPECT_TRUE(r.Routes().empty());
}

TEST(RouterTest, RequestSplitsTargetAndCarriesValues) {
  Request r = Request::Make("GET", "http://host:8080/p/q?a=1&b=2");
  EXPECT_EQ(r.path, "/p/q");
  EXPECT_EQ(r.query, "a=1&b=2");
  // No slash follows the host, so the path falls back to "/".
  EXPECT_EQ(Request::Make("GET", "http://host?x").path, "/");

  // Static storage gives each key a fixed address of its own, and the address is what SetValue and
  // Value compare.
  static constexpr ContextKey kA{"same"};
  static constexpr ContextKey kB{"same"};
  r.SetValue(kA, std::string("a"));
  r.SetValue(kA, std::string("a2"));
  EXPECT_EQ(*r.Value<std::string>(kA), "a2");
  EXPECT_EQ(r.Value<std::string>(kB), nullptr);  // same text, other key
  EXPECT_EQ(r.Value<int>(kA), nullptr);          // other type
}

}  // namespace
}  // namespace varnel::router
