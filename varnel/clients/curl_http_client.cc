#include "varnel/clients/curl_http_client.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "varnel/cmhttp/client_trace.h"

namespace varnel::clients {
namespace {

// Drops the response body.
size_t Discard(char* /*data*/, size_t size, size_t count, void* /*userdata*/) {
  return size * count;
}

// "PUT" -> "Put", the form error texts name the method in.
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (char c : method) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(out.empty() ? std::toupper(u) : std::tolower(u)));
  }
  return out;
}

// The scheme of `url` in lower case; empty when there is none or it cannot be parsed.
std::string SchemeOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// Frees a header list however the request ends.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Removes a trace's hooks from the handle when the request ends.
struct TraceAttachment {
  chainmonitoring::http::ClientTrace* trace = nullptr;
  ~TraceAttachment() {
    if (trace != nullptr) trace->Detach();
  }
};

}  // namespace

Result<> InitLibcurl() {
  const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Fail(Error(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(rc))));
  }
  return {};
}

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), curl_(curl_easy_init()) {}

CurlHttpClient::~CurlHttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

Result<metrics::HttpResponse> CurlHttpClient::Do(const metrics::HttpRequest& request) {
  const auto failure = [&](std::string_view reason) {
    return Fail(
        Error(fmt::format("{} \"{}\": {}", MethodTitle(request.method), request.url, reason)));
  };
  const std::string scheme = SchemeOf(request.url);
  if (scheme != "http" && scheme != "https") {
    return failure(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }

  std::lock_guard lock(mu_);
  if (curl_ == nullptr) return failure("cannot create a libcurl handle");
  CURL* const c = curl_;
  // Options of earlier requests (method, body, hooks) must not leak into this one; the
  // connection cache survives the reset.
  curl_easy_reset(c);

  HeaderList headers;
  bool ok = true;
  for (const auto& [name, value] : request.headers) ok = ok && headers.Append(name + ": " + value);
  ok = ok && headers.Append("Expect:");
  if (!ok) return failure("out of memory");

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // The body is not copied: `request` outlives the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  TraceAttachment attachment;
  if (request.trace != nullptr && request.trace->Attach(c)) attachment.trace = request.trace;

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    return failure(error_buffer[0] != '\0' ? std::string_view(error_buffer)
                                           : std::string_view(curl_easy_strerror(rc)));
  }
  return metrics::HttpResponse{status};
}

}  // namespace varnel::clients
