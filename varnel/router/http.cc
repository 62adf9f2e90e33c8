/*
 * Implements header lookup, the splitting of a request target, and two response builders. Headers
 * are a plain list searched from the front, so a lookup costs one pass. Request::Make stores the
 * target first and then cuts path and query out of it as separate strings.
 */
#include "varnel/router/http.h"

#include <algorithm>
#include <cctype>

namespace varnel::router {
namespace {

// tolower is undefined for negative values, hence the casts to unsigned char.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    // The view points into the stored field, so it must not outlive a change to the headers.
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
  // The replacement goes to the end, not to the place of the field it replaces.
  fields_.push_back(Field{std::string(name), std::move(value)});
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  // Must follow the move into r.target: the view has to look at the string that stays alive.
  std::string_view t = r.target;
  // An absolute-form target ("http://host/path", sent to proxies) routes by its path.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    const size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (t.front() == '?')
      r.path.assign(1, '/');  // assign() avoids a GCC 12 -Wrestrict false positive
  }
  const size_t q = t.find('?');
  if (r.path.empty()) r.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  return r;
}

Response Response::Status(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace varnel::router
