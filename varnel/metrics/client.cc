#include "varnel/metrics/client.h"

#include <boost/url/parse.hpp>

#include "varnel/metrics/metrics.h"

namespace varnel::metrics {
namespace {

struct UrlParts {
  std::string path;  // percent-decoded
  std::string host;  // host and port as written
};

UrlParts PartsOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  return UrlParts{std::string(parsed->path()), std::string(parsed->encoded_host_and_port())};
}

}  // namespace

Client::Client(chainmonitoring::kzv::Prefix prefix, HttpClient& client)
    : Client(prefix, client, Instance()) {}

Client::Client(chainmonitoring::kzv::Prefix prefix, HttpClient& client, Metrics& metrics,
               Clock& clock)
    : kzv_prefix_(prefix), client_(client), metrics_(metrics), clock_(clock) {}

Result<HttpResponse> Client::Do(const HttpRequest& request) {
  const Clock::SteadyPoint start = clock_.Steady();
  Result<HttpResponse> result = client_.Do(request);
  const std::string status =
      result ? std::to_string(result->status_code) : std::string(kNoResponseStatus);
  const UrlParts parts = PartsOf(request.url);
  metrics_.RecordHTTPSendRequest(kzv_prefix_, parts.path, parts.host, request.method, status,
                                 start);
  return result;
}

}  // namespace varnel::metrics
