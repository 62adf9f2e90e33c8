/*
 * Sends a request through the next client while a trace made for that one request times its
 * network steps. Do builds the trace, puts a TraceEvents between the next client and the caller's
 * events, and ends the trace once a response is there. Tracing errors go to the debug log and
 * leave the response as it is.
 */
#include "varnel/chainmonitoring/http/tracing_client.h"

#include <utility>

#include <fmt/format.h>

#include "varnel/chainmonitoring/http/client_trace.h"
#include "varnel/log/log.h"

namespace varnel::chainmonitoring::http {
namespace {

// Hands each network step to the trace and to the events of the layer above.
class TraceEvents final : public varnel::http::HttpEvents {
 public:
  // A null `outer` means the caller wants no events, so each handler tests it. The trace is called
  // first, before the outer handler can spend time.
  TraceEvents(ClientTrace& trace, varnel::http::HttpEvents* outer) : trace_(trace), outer_(outer) {}
  void OnLookupStart() override {
    trace_.OnLookupStart();
    if (outer_ != nullptr) outer_->OnLookupStart();
  }
  void OnConnectStart() override {
    trace_.OnConnectStart();
    if (outer_ != nullptr) outer_->OnConnectStart();
  }
  void OnConnectionObtained() override {
    trace_.OnConnectionObtained();
    if (outer_ != nullptr) outer_->OnConnectionObtained();
  }

 private:
  ClientTrace& trace_;
  varnel::http::HttpEvents* const outer_;
};

}  // namespace

TracingClient::TracingClient(std::string title, varnel::http::HttpClient& next,
                             const PathPatternMatcher* matcher, Spooler& spooler, Clock& clock)
    : title_(std::move(title)), next_(next), matcher_(matcher), spooler_(spooler), clock_(clock) {}

Result<varnel::http::HttpResponse> TracingClient::Do(const varnel::http::HttpRequest& request,
                                                     varnel::http::HttpEvents* events) {
  auto trace = WithPatternMatchingClientTrace(title_, matcher_, spooler_, clock_);
  if (!trace) {
    log::WithError(trace.error())
        .Debug(fmt::format("cannot set up HTTP client trace for request to {}", request.url.text));
    // Without a trace the caller's own events go down directly, so they still fire.
    return next_.Do(request, events);
  }
  // Holds a reference to the trace and lives on this stack frame, so the next client must not use
  // it after its Do returns.
  TraceEvents traced(**trace, events);
  Result<varnel::http::HttpResponse> response = next_.Do(request, &traced);
  if (response) {
    if (auto ended = (*trace)->End(response->status_code, request.url.path); !ended) {
      log::WithError(ended.error())
          .Debug(fmt::format("cannot end HTTP client trace for request to {}", request.url.text));
    }
  }
  return response;
}

}  // namespace varnel::chainmonitoring::http
