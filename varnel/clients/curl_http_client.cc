#include "varnel/clients/curl_http_client.h"

#include <sys/socket.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnel::clients {
namespace {

// The status codes whose responses never carry a body.
constexpr long kNoContent = 204;
constexpr long kNotModified = 304;
// Final responses start at this status; below it are informational heads.
constexpr long kFirstFinalStatus = 200;

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  metrics::HttpEvents* events = nullptr;  // may be null
  bool bodiless_method = false;           // HEAD
  std::optional<long> head_status;        // set when the final response head is complete
};

// "PUT" -> "Put", the form error texts name the method in.
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (char c : method) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(out.empty() ? std::toupper(u) : std::tolower(u)));
  }
  return out;
}

int OnResolverStart(void* /*resolver_state*/, void* /*reserved*/, void* userdata) {
  static_cast<Transfer*>(userdata)->events->OnLookupStart();
  return 0;
}

curl_socket_t OnOpenSocket(void* clientp, curlsocktype /*purpose*/, curl_sockaddr* address) {
  static_cast<Transfer*>(clientp)->events->OnConnectStart();
  return ::socket(address->family, address->socktype, address->protocol);
}

int OnPrereq(void* clientp, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/,
             int /*local_port*/) {
  static_cast<Transfer*>(clientp)->events->OnConnectionObtained();
  return CURL_PREREQFUNC_OK;
}

// Notes the status when the blank line ends a final response head.
size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    auto* t = static_cast<Transfer*>(userdata);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= kFirstFinalStatus) t->head_status = status;
  }
  return n;
}

// Drops the response body.
size_t Discard(char* /*data*/, size_t size, size_t count, void* /*userdata*/) {
  return size * count;
}

// Once the head is complete, ends the transfer unless its body has fully arrived with it.
// libcurl calls this after every pass over the socket, so a body that is still missing is
// never waited for.
int OnProgress(void* clientp, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  auto* t = static_cast<Transfer*>(clientp);
  if (!t->head_status) return 0;
  if (t->bodiless_method || *t->head_status == kNoContent || *t->head_status == kNotModified) {
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length >= 0 && dlnow >= length ? 0 : 1;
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

Result<metrics::HttpResponse> CurlHttpClient::Do(const metrics::HttpRequest& request,
                                                 metrics::HttpEvents* events) {
  const auto failure = [&](std::string_view reason) {
    return Fail(
        Error(fmt::format("{} \"{}\": {}", MethodTitle(request.method), request.url.text, reason)));
  };
  const std::string& scheme = request.url.scheme;
  if (scheme != "http" && scheme != "https") {
    return failure(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  }

  std::lock_guard lock(mu_);
  if (curl_ == nullptr) return failure("cannot create a libcurl handle");
  CURL* const c = curl_;
  // Options of earlier requests (method, body, callbacks) must not leak into this one; the
  // connection cache survives the reset.
  curl_easy_reset(c);

  HeaderList headers;
  bool ok = true;
  for (const auto& [name, value] : request.headers) ok = ok && headers.Append(name + ": " + value);
  ok = ok && headers.Append("Expect:");
  if (!ok) return failure("out of memory");

  Transfer transfer;
  transfer.curl = c;
  transfer.events = events;
  transfer.bodiless_method = request.method == "HEAD";

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const std::string_view body = request.Body();
  if (request.method == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // The body is not copied: `request` outlives the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (events != nullptr) {
    curl_easy_setopt(c, CURLOPT_RESOLVER_START_FUNCTION, &OnResolverStart);
    curl_easy_setopt(c, CURLOPT_RESOLVER_START_DATA, &transfer);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Nothing on the handle may point into this call's frame once it returns.
  curl_easy_reset(c);
  if (transfer.head_status) return metrics::HttpResponse{*transfer.head_status};
  if (rc != CURLE_OK) {
    return failure(error_buffer[0] != '\0' ? std::string_view(error_buffer)
                                           : std::string_view(curl_easy_strerror(rc)));
  }
  return metrics::HttpResponse{status};
}

}  // namespace varnel::clients
