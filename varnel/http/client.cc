/*
 * Turns text into a Url with one Boost.URL parse, copying each part out of the parser's view into
 * owned strings so that the result stands on its own.
 */
#include "varnel/http/client.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace varnel::http {

Result<Url> ParseUrl(std::string text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Fail(Error(fmt::format("parse \"{}\": {}", text, parsed.error().message())));
  }
  Url url;
  url.scheme = std::string(parsed->scheme());
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  url.path = std::string(parsed->path());
  url.host = std::string(parsed->encoded_host_and_port());
  url.host_name = parsed->host_address();
  url.port = std::string(parsed->port());
  url.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) url.target += "?" + std::string(parsed->encoded_query());
  if (parsed->has_userinfo()) {
    url.userinfo = parsed->user();
    if (parsed->has_password()) url.userinfo += ":" + parsed->password();
  }
  // Moved last: `parsed` only refers to the characters of `text`, so every part has to be copied
  // out before the string is given away.
  url.text = std::move(text);
  return url;
}

}  // namespace varnel::http
