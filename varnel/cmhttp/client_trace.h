// File: varnel/cmhttp/client_trace.h
//
// Times one outgoing HTTP request made with a libcurl easy handle and records the duration,
// in whole milliseconds, into the chain-monitoring histogram "<title>[_<path pattern>]_<class>"
// where the class is 2xx, 4xx or 5xx of the response status.
//
//   auto trace = http::WithClientTrace("ToQUMA_DeviceStatus");   // before the request
//   if (trace && !(*trace)->Attach(curl)) { ... }                // hooks on the easy handle
//   const CURLcode rc = curl_easy_perform(curl);
//   if (trace && rc == CURLE_OK) {
//     if (auto r = (*trace)->End(curl); !r) log::WithError(r.error()).Debug("...");
//   }
//   // destroying the trace removes its hooks from the handle
//
// The duration runs from the start of the host-name lookup when one happened for the request,
// else from the start of the first connection attempt, else (a reused connection) from the
// moment libcurl had the connection ready; it ends when End is called. A trace serves exactly
// one request. The hooks stay installed on the handle until the trace is destroyed or Detach
// is called, so destroy the trace before the handle is cleaned up, and before the handle
// performs a request that is not traced.
//
// libcurl must be initialised (curl_global_init) by the program before any thread starts.
//
// Thread contract: the hooks may fire on libcurl's threads; the time points are guarded by the
// trace's own mutex. Attach, Detach and End belong to the thread that performs the request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/cmhttp/path_pattern_matcher.h"

namespace varnel::chainmonitoring::http {

// "invalid title name '<title>', contains spaces or special characters"
inline constexpr Sentinel kErrInvalidTitle{"invalid title name"};
inline constexpr Sentinel kErrZeroEndTime{"cannot calculate duration from zero end time"};
// No lookup, connection attempt or ready connection was seen for the request.
inline constexpr Sentinel kErrZeroStartTime{"cannot calculate duration from zero start time"};
// "not interested in response code <code>": statuses outside 200-299, 400-499 and 500-599.
inline constexpr Sentinel kErrNotInterested{"not interested in response code"};
// The hooks could not be installed on the handle.
inline constexpr Sentinel kErrAttach{"cannot attach client trace"};

class ClientTrace {
 public:
  // Use WithClientTrace or WithPatternMatchingClientTrace, which check the title.
  ClientTrace(std::string title, const PathPatternMatcher* matcher, Spooler& spooler, Clock& clock);
  ~ClientTrace();
  ClientTrace(const ClientTrace&) = delete;
  ClientTrace& operator=(const ClientTrace&) = delete;

  // Installs the lookup, connection-attempt and connection-ready hooks on `curl`.
  Result<> Attach(CURL* curl);
  // Removes the hooks from the handle given to Attach.
  void Detach();

  // The events, as the hooks report them.
  void OnLookupStart();         // host-name lookup starts
  void OnConnectStart();        // a connection attempt starts
  void OnConnectionObtained();  // the connection for the request is ready (new or reused)

  // Ends the request with its response status and URL path, and records the duration.
  // Errors (nothing recorded): kErrZeroStartTime; with a matcher, a path that matches no
  // pattern (kErrNoPatternMatch); kErrNotInterested for any status outside the three classes.
  Result<> End(long status_code, std::string_view path);
  // The same with the status and the path of the effective URL read from the handle.
  Result<> End(CURL* curl);

  // From the start (see above) to End; kErrZeroEndTime before End.
  Result<Duration> GetDuration();
  // True after End with a status below 300.
  bool IsSuccess();

 private:
  const std::string title_;
  const PathPatternMatcher* const matcher_;
  Spooler& spooler_;
  Clock& clock_;
  CURL* curl_ = nullptr;

  std::mutex mu_;
  std::optional<Clock::SteadyPoint> t0_;  // lookup start
  std::optional<Clock::SteadyPoint> t1_;  // first connection attempt
  std::optional<Clock::SteadyPoint> t3_;  // connection ready
  std::optional<Clock::SteadyPoint> t7_;  // End
  bool success_ = false;
};

// A trace of the process-wide chain monitoring (or of `spooler`) for one request.
// Errors: kErrInvalidTitle for an empty title or one that is not a valid name.
Result<std::unique_ptr<ClientTrace>> WithClientTrace(std::string_view title,
                                                     Spooler& spooler = SpoolerInstance(),
                                                     Clock& clock = SystemClock());
// The same; the pattern of the request path that `matcher` finds becomes part of the title.
Result<std::unique_ptr<ClientTrace>> WithPatternMatchingClientTrace(
    std::string_view title, const PathPatternMatcher* matcher, Spooler& spooler = SpoolerInstance(),
    Clock& clock = SystemClock());

// Collapses runs of "_" and drops one leading "_" and one trailing "_" (when more than one
// character remains): "_api__devices_id_" -> "api_devices_id".
std::string RemoveExtraSeparators(std::string_view title);

}  // namespace varnel::chainmonitoring::http
