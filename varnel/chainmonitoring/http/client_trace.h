// File: varnel/chainmonitoring/http/client_trace.h
//
// Times one outgoing HTTP request and records the duration, in whole milliseconds, into the
// chain-monitoring histogram "<title>[_<path pattern>]_<class>" where the class is 2xx, 4xx or
// 5xx of the response status.
//
//   auto trace = http::WithClientTrace("ToQUMA_DeviceStatus");   // before the request
//   ... the transport reports OnLookupStart, OnConnectStart, OnConnectionObtained ...
//   if (auto r = (*trace)->End(status, path); !r) log::WithError(r.error()).Debug("...");
//
// The tracing layer of the send path (varnel/chainmonitoring/http/tracing_client.h) does this for
// every request it passes down. The duration runs from the start of the host-name lookup when one
// happened for the request, else from the start of the first connection attempt, else (a
// reused connection) from the moment the connection was ready; it ends when End is called.
// A trace serves exactly one request.
//
// Thread contract: the events may be reported from any thread; the time points are guarded by
// the trace's own mutex. End belongs to the thread that performs the request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/chainmonitoring/http/path_pattern_matcher.h"
#include "varnel/chainmonitoring/spooler.h"

namespace varnel::chainmonitoring::http {

// "invalid title name '<title>', contains spaces or special characters"
inline constexpr Sentinel kErrInvalidTitle{"invalid title name"};
inline constexpr Sentinel kErrZeroEndTime{"cannot calculate duration from zero end time"};
// No lookup, connection attempt or ready connection was seen for the request.
inline constexpr Sentinel kErrZeroStartTime{"cannot calculate duration from zero start time"};
// "not interested in response code <code>": statuses outside 200-299, 400-499 and 500-599.
inline constexpr Sentinel kErrNotInterested{"not interested in response code"};

class ClientTrace {
 public:
  // Use WithClientTrace or WithPatternMatchingClientTrace, which check the title.
  ClientTrace(std::string title, const PathPatternMatcher* matcher, Spooler& spooler, Clock& clock);
  ClientTrace(const ClientTrace&) = delete;
  ClientTrace& operator=(const ClientTrace&) = delete;

  // The events, as the transport reports them.
  void OnLookupStart();         // host-name lookup starts
  void OnConnectStart();        // a connection attempt starts
  void OnConnectionObtained();  // the connection for the request is ready (new or reused)

  // Ends the request with its response status and URL path, and records the duration.
  // Errors (nothing recorded): kErrZeroStartTime; with a matcher, a path that matches no
  // pattern (kErrNoPatternMatch); kErrNotInterested for any status outside the three classes.
  Result<> End(long status_code, std::string_view path);

  // From the start (see above) to End; kErrZeroEndTime before End.
  Result<Duration> GetDuration();
  // True after End with a status below 300.
  bool IsSuccess();

 private:
  const std::string title_;
  const PathPatternMatcher* const matcher_;
  Spooler& spooler_;
  Clock& clock_;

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
