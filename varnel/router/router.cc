/*
 * Matches requests against a tree of path segments and calls the handler found there. Registration
 * walks the tree with Insert, wraps the handler in the inline middleware and stores it at the last
 * node. A request enters through Tree::entry, passes the root middleware, and reaches Route, which
 * splits the path, searches with Find and answers 404 or 405 itself when no handler fits. Router
 * objects made by With or Group share one Tree, so registration must be over before requests run
 * in parallel.
 */
#include "varnel/router/router.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace varnel::router {

// The routes and root middleware behind one or more Router objects. The entry handler holds a raw
// pointer to the Tree, so a Tree must stay at its address; Router keeps it in a shared_ptr.
struct Router::Tree {
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    // A vector, not a map: sibling parameters are tried in the order they were first registered.
    // "/{a}/x" and "/{b}/y" get separate nodes, so each route keeps its own parameter name.
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;  // by parameter name
    std::unique_ptr<Node> wildcard;
    // Set when a route ends at this node.
    std::string pattern;
    std::map<std::string, Handler, std::less<>> methods;
    Handler any;

    [[nodiscard]] bool HasRoute() const { return !methods.empty() || static_cast<bool>(any); }
    // An exact method wins over the handler for all methods. The pointer refers into the node and
    // holds until the node's registrations change.
    [[nodiscard]] const Handler* For(std::string_view method) const {
      if (auto it = methods.find(method); it != methods.end()) return &it->second;
      return any ? &any : nullptr;
    }
  };

  // What a search for one request found.
  struct Search {
    std::string_view method;
    const std::vector<std::string_view>* segments = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    const Node* node = nullptr;
    const Handler* handler = nullptr;
    // A set, so a method found on two matching routes is listed once and the Allow header comes
    // out sorted.
    std::set<std::string> allowed;  // methods of routes whose pattern matched the path
    bool path_matched = false;
  };

  Node root;
  std::vector<Middleware> root_middlewares;
  Handler not_found = [](Request&) { return NotFoundResponse(); };
  Handler method_not_allowed = [](Request&) { return MethodNotAllowedResponse(); };
  Handler entry;  // the root middleware around Route

  Tree() { Recompose(); }

  // Rebuilds the whole chain from the list. Wrapping runs backwards so that the first middleware
  // ends up outermost: with root1 and root2, Route is wrapped by root2, then by root1, and a
  // request meets root1 first.
  void Recompose() {
    Handler h = [this](Request& r) { return Route(r); };
    for (auto it = root_middlewares.rbegin(); it != root_middlewares.rend(); ++it) h = (*it)(h);
    entry = std::move(h);
  }

  bool Arrive(const Node& n, Search& s) const {
    if (!n.HasRoute()) return false;
    if (const Handler* h = n.For(s.method)) {
      s.node = &n;
      s.handler = h;
      return true;
    }
    // The path fits but the method does not. Returning false lets the search go on: POST /users/me
    // misses a GET-only "/users/me" and can still reach a POST on "/users/{id}". The methods noted
    // here matter only if no later branch succeeds.
    s.path_matched = true;
    for (const auto& [m, _] : n.methods) s.allowed.insert(m);
    return false;
  }

  // Depth-first search in priority order: literal, parameter, wildcard.
  bool Find(const Node& n, size_t i, Search& s) const {
    const std::vector<std::string_view>& segs = *s.segments;
    if (i == segs.size()) return Arrive(n, s);
    const std::string_view seg = segs[i];
    if (auto it = n.statics.find(seg); it != n.statics.end()) {
      if (Find(*it->second, i + 1, s)) return true;
    }
    if (!seg.empty()) {
      for (const auto& [name, child] : n.params) {
        s.params.emplace_back(name, std::string(seg));
        if (Find(*child, i + 1, s)) return true;
        // Undoes the parameter of the failed branch, so the next branch starts with the list it
        // would have had without it.
        s.params.pop_back();
      }
    }
    if (n.wildcard) {
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest += '/';
        rest += segs[j];
      }
      s.params.emplace_back("*", std::move(rest));
      if (Arrive(*n.wildcard, s)) return true;
      s.params.pop_back();
    }
    return false;
  }

  Response Route(Request& r) const {
    // The segments are views into r.path, which must not change during the search. "/" yields one
    // empty segment and "/livez/" yields "livez" and an empty one, which is why a trailing slash
    // counts. A path without a leading slash yields none and ends in not_found.
    std::vector<std::string_view> segments;
    if (r.path.starts_with('/')) {
      std::string_view p = std::string_view(r.path).substr(1);
      while (true) {
        const size_t slash = p.find('/');
        segments.push_back(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
      }
    }
    Search s;
    s.method = r.method;
    s.segments = &segments;
    if (!segments.empty() && Find(root, 0, s)) {
      // Has to come before the handler call, as the route's inline middleware and handler read
      // this context.
      r.SetValue(kRouteContextKey, RouteContext{s.node->pattern, std::move(s.params)});
      return (*s.handler)(r);
    }
    if (s.path_matched) {
      std::string allow;
      for (const std::string& m : s.allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      Response resp = method_not_allowed(r);
      // Set after the handler has run, so it replaces an Allow field the handler may have added.
      resp.headers.Set("Allow", std::move(allow));
      return resp;
    }
    return not_found(r);
  }

  // The node of `pattern`, created on the way. Errors: kErrInvalidPattern.
  Result<Node*> Insert(std::string_view pattern) {
    // Splits the pattern just as Route splits a path, so both agree on empty segments. A refused
    // pattern may leave nodes behind from its earlier segments; they hold no handler and so
    // neither match nor get listed.
    auto invalid = [&] { return Fail(Errorf("{}: {:?}", kErrInvalidPattern, pattern)); };
    if (!pattern.starts_with('/')) return invalid();
    Node* n = &root;
    std::string_view rest = pattern.substr(1);
    while (true) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      const bool last = slash == std::string_view::npos;
      if (seg == "*") {
        if (!last) return invalid();
        if (!n->wildcard) n->wildcard = std::make_unique<Node>();
        return n->wildcard.get();
      }
      if (seg.find('*') != std::string_view::npos) return invalid();
      if (seg.starts_with('{')) {
        const std::string_view name = seg.substr(1, seg.size() - 2);
        // For a lone "{" the length passed to substr above wraps around and is clamped, giving an
        // empty name; the size test then refuses it, as it does "{}".
        if (!seg.ends_with('}') || seg.size() < 3 ||
            name.find_first_of("{}") != std::string_view::npos) {
          return invalid();
        }
        auto it = std::ranges::find_if(n->params, [&](const auto& p) { return p.first == name; });
        if (it == n->params.end()) {
          n->params.emplace_back(std::string(name), std::make_unique<Node>());
          it = std::prev(n->params.end());
        }
        n = it->second.get();
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos) return invalid();
        auto it = n->statics.find(seg);
        if (it == n->statics.end()) {
          it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
        }
        n = it->second.get();
      }
      if (last) return n;
      rest.remove_prefix(slash + 1);
    }
  }

  static void Collect(const Node& n, std::vector<RouteInfo>& out) {
    if (n.HasRoute()) {
      RouteInfo info{n.pattern, {}};
      for (const auto& [m, _] : n.methods) info.methods.push_back(m);
      if (n.any) info.methods.emplace_back("*");
      // The "*" entry was appended last, so the list needs sorting again.
      std::ranges::sort(info.methods);
      out.push_back(std::move(info));
    }
    for (const auto& [_, child] : n.statics) Collect(*child, out);
    for (const auto& [_, child] : n.params) Collect(*child, out);
    if (n.wildcard) Collect(*n.wildcard, out);
  }
};

std::string_view RouteContext::Param(std::string_view name) const {
  for (const auto& [k, v] : url_params) {
    if (k == name) return v;
  }
  return {};
}

const RouteContext* GetRouteContext(const Request& request) {
  return request.Value<RouteContext>(kRouteContextKey);
}

Response NotFoundResponse() {
  Response r = Response::Text(404, "404 page not found\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

Response MethodNotAllowedResponse() { return Response::Status(405); }

Router::Router() : tree_(std::make_shared<Tree>()) {}

Router::Router(std::shared_ptr<Tree> tree, std::vector<Middleware> middlewares)
    : tree_(std::move(tree)), inline_(true), middlewares_(std::move(middlewares)) {}

void Router::Use(Middleware middleware) {
  // An inline router only extends its own list, which Method reads at registration. The root
  // changes the shared chain, so its middleware also wraps routes registered earlier.
  if (inline_) {
    middlewares_.push_back(std::move(middleware));
    return;
  }
  tree_->root_middlewares.push_back(std::move(middleware));
  tree_->Recompose();
}

Router Router::With(std::vector<Middleware> middlewares) const {
  // Copied, so middleware added to the new router does not reach this one, nor the other way
  // round.
  std::vector<Middleware> chain = middlewares_;
  for (Middleware& m : middlewares) chain.push_back(std::move(m));
  return Router(tree_, std::move(chain));
}

void Router::Group(const std::function<void(Router&)>& fn) const {
  Router group = With({});
  fn(group);
}

Result<> Router::Method(std::string_view method, std::string_view pattern, Handler handler) {
  auto node = tree_->Insert(pattern);
  if (!node) return Fail(std::move(node.error()));
  // Wraps from the back, so the first middleware in the list runs first. The chain is fixed here;
  // a later Use on this router leaves the stored handler as it is.
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) handler = (*it)(handler);
  (*node)->pattern = std::string(pattern);
  if (method == "*") {
    (*node)->any = std::move(handler);
    return {};
  }
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  (*node)->methods.insert_or_assign(std::move(upper), std::move(handler));
  return {};
}

Result<> Router::Handle(std::string_view pattern, Handler handler) {
  return Method("*", pattern, std::move(handler));
}

void Router::NotFound(Handler handler) { tree_->not_found = std::move(handler); }
void Router::MethodNotAllowed(Handler handler) { tree_->method_not_allowed = std::move(handler); }

Response Router::Serve(Request& request) const { return tree_->entry(request); }

Handler Router::AsHandler() const {
  // Sharing the tree keeps it alive after the Router is gone. The entry is looked up at each call,
  // so the handler follows a later Recompose.
  return [tree = tree_](Request& r) { return tree->entry(r); };
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  Tree::Collect(tree_->root, out);
  std::ranges::sort(out, {}, &RouteInfo::pattern);
  return out;
}

}  // namespace varnel::router
