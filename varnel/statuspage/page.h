// File: varnel/statuspage/page.h
//
// The status pages for maintainers, served on the service port when they are turned on:
//
//   GET /status       one self-contained HTML page (no asset from elsewhere, no script)
//                     that refreshes itself; for each device its availability, the error
//                     counter, the time of the last poll and every property's value and
//                     availability; unavailable devices come first, stand out, and say why,
//                     since when and, in back-off, when they are polled next
//   GET /status.json  the status message's JSON form, each device entry (in the configured
//                     order) extended by "timeOfLastPoll" (null before the first poll),
//                     "errorCounter", "failureReason", "unavailableSince" and
//                     "nextPollNotBefore" (null when they do not apply); beside "Device",
//                     "Sender" with "lastSuccess", "lastFailure" and "failureReason"
//
// Both also show the sender's last success and last failure, when the Source gives them.
//
//   auto source = NewMySource(...);                // a Source over the stored device states
//   RegisterRoutes(*health_router, source, {.rolling_stock_number = "4711"});
//
// Both pin the devices' stored states through the Source (a shared pointer to the immutable
// snapshot the last poll published, plus a few health fields); they copy no value and never
// start a poll. Every text that comes from a device or the configuration is escaped (HTML on
// the page, JSON string escapes in the JSON).
//
// Both are streamed (router::Response::stream_body): written on a thread of the server's own,
// so a large train does not hold up the other endpoints of the same server, through a buffer
// of kPageBufferBytes that is handed to the connection whenever it is full. A page never
// exists whole: what it holds while it is written is that buffer (plus at most one device's
// entry or one property's row beyond it) and its pins. The HTML page pins every device
// first (it counts the unavailable ones for its summary and lists them first); the JSON pins
// one device at a time. A client that goes away ends the writing at the next piece.
//
// Thread contract: the render and write functions may be called from any thread, as often as
// wanted; Source::Pin is called from the threads that write the bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/base/clock.h"
#include "varnel/base/error.h"
#include "varnel/base/time.h"
#include "varnel/health/router.h"
#include "varnel/router/http.h"
#include "varnel/status/snapshot.h"
#include "varnel/status/status.h"

namespace varnel::statuspage {

inline constexpr std::string_view kStatusPath = "/status";
inline constexpr std::string_view kStatusJsonPath = "/status.json";

// The size of the buffer a streamed page is written through: a piece goes to the connection
// once the buffer holds this much.
inline constexpr size_t kPageBufferBytes = size_t{32} << 10;

// One device as the pages show it: its stored state pinned, not copied, and its health.
struct DeviceStatus {
  // The state the last poll published; null before the first poll (then the device shows
  // as unavailable, without properties).
  std::shared_ptr<const status::DeviceSnapshot> state;
  // The device's name, shown while `state` is null (else the state's identification).
  std::string identification;
  Time last_poll;  // the zero time before the first completed poll
  int64_t error_counter = 0;
  // Why the device is unavailable ("time-out: ...", "connect error: ..."); empty while
  // available.
  std::string failure_reason;
  Time unavailable_since;  // zero while available
  Time backoff_until;      // in back-off: not polled again before; else zero
};

// What the sends of the status message did.
struct SenderStatus {
  Time last_success;  // zero before the first success
  Time last_failure;  // zero before the first failure
  std::string failure_reason;
};

// The devices whose stored states the pages show, in the order shown.
// Thread contract: may be called from any thread at any time.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual size_t DeviceCount() const = 0;
  // Device `index` (< DeviceCount()): its current state pinned, and its health.
  [[nodiscard]] virtual DeviceStatus Pin(size_t index) const = 0;
  // The sender's state; none when the pages do not show it.
  [[nodiscard]] virtual std::optional<SenderStatus> Sender() const { return std::nullopt; }
};

struct PageOptions {
  std::string rolling_stock_number;
  // The page asks the browser to load it again after this time.
  std::chrono::seconds refresh{10};
};

// `text` with & < > " ' replaced by their character references, appended to `out`.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// The HTML page, generated at `now`, written to `out` in pieces of about kPageBufferBytes;
// the writing stops at the first piece `out` refuses.
void WriteHtml(const Source& source, const PageOptions& options, Time now, router::BodyWriter& out);
// The JSON document, generated at `now`, written like WriteHtml.
void WriteJson(const Source& source, const PageOptions& options, Time now, router::BodyWriter& out);

// The same documents whole, in a string (for tests and tools): byte for byte what the
// writers write.
std::string RenderHtml(const Source& source, const PageOptions& options, Time now);
std::string RenderJson(const Source& source, const PageOptions& options, Time now);

// Adds GET kStatusPath and GET kStatusJsonPath to `router` (before serving). `source` is kept
// until the last request using it is answered; `clock` must outlive serving.
// Errors: those of health::Router::RegisterGroup.
Result<> RegisterRoutes(health::Router& router, std::shared_ptr<const Source> source,
                        PageOptions options, Clock& clock = SystemClock());

}  // namespace varnel::statuspage
