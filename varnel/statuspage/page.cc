/*
 * Renders the devices' states as an HTML page or a JSON document, either streamed or into one
 * string. A request handler from RegisterRoutes returns at once with a body callback; when that
 * runs, it wraps the connection's writer in a PageOut and passes it to the same functions that the
 * string forms use without a writer. Those functions pin states through the Source, append text to
 * the PageOut and call Piece between rows or devices. A false from Piece travels up through the
 * loops and ends the page early.
 */
#include "varnel/statuspage/page.h"

#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "varnel/base/json_escape.h"
#include "varnel/sender/message.h"

namespace varnel::statuspage {
namespace {

// The look of the page. Unavailable devices and properties carry the class "unavailable"
// and, so that they stand out whatever happens to the style sheet, the same colours inline.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1em;color:#222;background:#fff}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin:.2em 0}"
    ".summary{color:#444}"
    ".device{border-left:.4em solid #2a7a2a;padding:.2em .7em;margin:0 0 1.2em}"
    ".device.unavailable{border-left-color:#c00;background:#fff4f4}"
    ".state{font-weight:bold;color:#2a7a2a}"
    ".unavailable .state,.state.unavailable{color:#c00}"
    "table{border-collapse:collapse;margin:.3em 0}"
    "th,td{border:1px solid #bbb;padding:.15em .5em;text-align:left;vertical-align:top}"
    "tr.unavailable td{background:#fdd;color:#900;font-weight:bold}";
constexpr std::string_view kUnavailableDeviceStyle = "border-left-color:#c00;background:#fff4f4";
constexpr std::string_view kUnavailableRowStyle = "background:#fdd;color:#900;font-weight:bold";

// Room for one property row and for the frame of one device, to reserve the size of a page
// rendered into a string.
constexpr size_t kBytesPerRow = 200;
constexpr size_t kBytesPerDevice = 600;
// Together these reserve 600 + 8 * 200 = 2200 bytes per device; a device with more or longer rows
// just makes the string grow.
constexpr size_t kRowsReserved = 8;

// The buffer a page is written through. The page's text is appended to `text`; Piece, called
// after each row or device entry, hands it to the writer once it holds kPageBufferBytes, and
// End hands over the rest. Without a writer the whole page stays in `text` (the string form).
class PageOut {
 public:
  explicit PageOut(router::BodyWriter* writer) : writer_(writer) {
    // Piece sends after the threshold is crossed, so the text runs past 32 KiB by the last row or
    // entry. The second 32 KiB takes up that excess, usually without a reallocation.
    if (writer_ != nullptr) text.reserve(2 * kPageBufferBytes);
  }

  // False once the writer has refused a piece: the page is not wanted any more.
  bool Piece() {
    if (writer_ != nullptr && text.size() >= kPageBufferBytes) Send();
    return ok_;
  }
  // Whatever was added since the last full piece is still in the buffer, so a page that skips End
  // loses its tail; one shorter than 32 KiB would not go out at all.
  void End() {
    if (writer_ != nullptr) Send();
  }

  std::string text;

 private:
  // A refusal is final: `ok_` is not set back to true, so later calls, including the one from End,
  // drop the text without touching the writer. Clearing in both cases keeps the buffer from
  // growing and retains its capacity for the next piece.
  void Send() {
    if (ok_) ok_ = writer_->Write(text);
    text.clear();
  }

  router::BodyWriter* const writer_;
  bool ok_ = true;
};

// The result views either the pinned snapshot or `d` itself, so it must not be used after `d` is
// reset.
std::string_view Identification(const DeviceStatus& d) {
  return d.state != nullptr ? d.state->identification() : std::string_view(d.identification);
}

bool Available(const DeviceStatus& d) { return d.state != nullptr && d.state->available(); }

void AppendTime(std::string& out, Time t) {
  if (t.IsZero()) {
    out += "never";
  } else {
    out += FormatRFC3339(t);
  }
}

// "<time>", or null for the zero time.
void AppendJsonTimeValue(std::string& out, Time t) {
  if (t.IsZero()) {
    out += "null";
    return;
  }
  out.push_back('"');
  AppendRFC3339Nano(out, t);
  out.push_back('"');
}

// ,"<key>":"<time>" or ,"<key>":null for the zero time.
void AppendJsonTime(std::string& out, std::string_view key, Time t) {
  // The leading comma means this may only follow another member of the same object. The key is
  // written unescaped, so it has to be a plain literal.
  fmt::format_to(std::back_inserter(out), ",\"{}\":", key);
  AppendJsonTimeValue(out, t);
}

// Writes one device's section; false when the page is not wanted any more.
bool WriteDevice(PageOut& page, size_t index, const DeviceStatus& d) {
  std::string& out = page.text;
  const bool available = Available(d);
  // The id uses the configured index, not the place on the page, so a device keeps its anchor when
  // a change of availability moves it to the other group.
  fmt::format_to(std::back_inserter(out), "<section class=\"device{}\" id=\"device-{}\"",
                 available ? "" : " unavailable", index);
  if (!available) fmt::format_to(std::back_inserter(out), " style=\"{}\"", kUnavailableDeviceStyle);
  out += "><h2>";
  AppendHtmlEscaped(out, Identification(d));
  out += available ? " <span class=\"state\">available</span>"
                   : " <span class=\"state unavailable\" style=\"color:#c00\">unavailable</span>";
  out += "</h2><p>Error counter: <b class=\"errors\">";
  fmt::format_to(std::back_inserter(out), "{}", d.error_counter);
  out += "</b> &middot; Last poll: <span class=\"polled\">";
  AppendTime(out, d.last_poll);
  out += "</span></p>\n";
  // This paragraph depends on the health fields, not on `available`: a device that has not been
  // polled and has neither field set shows as unavailable without a reason.
  if (!d.failure_reason.empty() || !d.unavailable_since.IsZero()) {
    out += "<p class=\"why\">Reason: <b class=\"reason\">";
    AppendHtmlEscaped(out, d.failure_reason.empty() ? "unknown" : d.failure_reason);
    out += "</b> &middot; Unavailable since: <span class=\"since\">";
    AppendTime(out, d.unavailable_since);
    out += "</span>";
    if (!d.backoff_until.IsZero()) {
      out += " &middot; In back-off, next poll not before: <span class=\"next-poll\">";
      AppendTime(out, d.backoff_until);
      out += "</span>";
    }
    out += "</p>\n";
  }
  if (d.state == nullptr || d.state->empty()) {
    out += "<p>No poll has completed yet.</p></section>\n";
    return page.Piece();
  }
  out +=
      "<table><thead><tr><th>Property</th><th>Value</th><th>Available</th><th>Measured</th>"
      "</tr></thead><tbody>\n";
  const status::DeviceSnapshot& s = *d.state;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool property_available = s.entry_available(i);
    if (property_available) {
      out += "<tr class=\"property\"><td>";
    } else {
      fmt::format_to(std::back_inserter(out),
                     "<tr class=\"property unavailable\" style=\"{}\"><td>", kUnavailableRowStyle);
    }
    AppendHtmlEscaped(out, s.name(i));
    out += "</td><td class=\"value\">";
    AppendHtmlEscaped(out, s.value(i));
    out += property_available ? "</td><td>yes</td><td>" : "</td><td>no</td><td>";
    AppendTime(out, s.time(i));
    out += "</td></tr>\n";
    // Checking after each row bounds the buffer even for a device with thousands of properties. On
    // a refusal the table stays unclosed, which no longer matters as the rest is unwanted.
    if (!page.Piece()) return false;
  }
  out += "</tbody></table></section>\n";
  return page.Piece();
}

void WriteHtmlTo(PageOut& page, const Source& source, const PageOptions& options, Time now) {
  // The count is read once and used for pinning, summary and both passes below, so these agree
  // with each other.
  const size_t count = source.DeviceCount();
  // Every device pinned first: the summary counts what the page shows below it.
  std::vector<DeviceStatus> devices;
  devices.reserve(count);
  size_t unavailable = 0;
  for (size_t i = 0; i < count; ++i) {
    devices.push_back(source.Pin(i));
    if (!Available(devices.back())) ++unavailable;
  }

  std::string& out = page.text;
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  fmt::format_to(std::back_inserter(out), "<meta http-equiv=\"refresh\" content=\"{}\">\n",
                 options.refresh.count());
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += "varnel status: ";
  AppendHtmlEscaped(out, options.rolling_stock_number);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style></head>\n<body>\n<h1>varnel status: rolling stock ";
  AppendHtmlEscaped(out, options.rolling_stock_number);
  out += "</h1>\n";
  fmt::format_to(std::back_inserter(out),
                 "<p class=\"summary\">{} devices, <span class=\"{}\">{} unavailable</span> "
                 "&middot; generated ",
                 count, unavailable > 0 ? "state unavailable" : "state", unavailable);
  AppendTime(out, now);
  fmt::format_to(std::back_inserter(out), " &middot; refreshes every {} s</p>\n",
                 options.refresh.count());
  if (const std::optional<SenderStatus> sender = source.Sender()) {
    out += "<p class=\"sender\">Status message: last sent <span class=\"sent\">";
    AppendTime(out, sender->last_success);
    out += "</span> &middot; last failure <span class=\"send-failed\">";
    AppendTime(out, sender->last_failure);
    out += "</span>";
    if (!sender->failure_reason.empty()) {
      out += ": <span class=\"send-reason\">";
      AppendHtmlEscaped(out, sender->failure_reason);
      out += "</span>";
    }
    out += "</p>\n";
  }
  // Unavailable devices first, then the available ones, each group in the configured order;
  // a device's pin is let go once it is written.
  for (const bool group_available : {false, true}) {
    for (size_t i = 0; i < count; ++i) {
      DeviceStatus& d = devices[i];
      // A device already written has been reset, and a null state reads as unavailable. This works
      // because the unavailable group goes first: the second pass skips the reset entries. In the
      // opposite order, they would be written again as empty devices. With devices 0 and 2
      // available and 1 not, the page shows 1, 0, 2.
      if (Available(d) != group_available) continue;
      if (!WriteDevice(page, i, d)) return;
      // Dropping the pin here lets an outdated snapshot be released while the remaining devices
      // are still being sent, which can take long on a slow connection.
      d = DeviceStatus();
    }
  }
  page.text += "</body></html>\n";
}

void WriteJsonTo(PageOut& page, const Source& source, const PageOptions& options, Time now) {
  std::string& out = page.text;
  const size_t count = source.DeviceCount();
  sender::AppendMessageStart(out);
  out.push_back('[');
  for (size_t i = 0; i < count; ++i) {
    // The pin lives for one pass of the loop, so entries may come from different moments; unlike
    // the HTML page, nothing here has to agree with a total.
    const DeviceStatus d = source.Pin(i);
    if (i > 0) out.push_back(',');
    if (d.state != nullptr) {
      sender::AppendDeviceJson(out, *d.state);
    } else {
      // Without a state, the entry is built from an empty property list and marked unavailable, so
      // it still has the same closing brace to extend.
      sender::AppendDeviceJson(out, std::span<const status::ReceivedDeviceProperty>(),
                               d.identification, false);
    }
    // The device entry ends with "}": its extra fields go before it.
    out.pop_back();
    AppendJsonTime(out, "timeOfLastPoll", d.last_poll);
    fmt::format_to(std::back_inserter(out), ",\"errorCounter\":{}", d.error_counter);
    out += ",\"failureReason\":";
    if (d.failure_reason.empty()) {
      out += "null";
    } else {
      AppendJsonString(out, d.failure_reason);
    }
    AppendJsonTime(out, "unavailableSince", d.unavailable_since);
    AppendJsonTime(out, "nextPollNotBefore", d.backoff_until);
    out.push_back('}');
    // The piece may only go out once the entry is closed: sending between AppendDeviceJson and the
    // removal of its brace would leave an empty buffer with nothing to remove.
    if (!page.Piece()) return;
  }
  out.push_back(']');
  // The sender's object goes between the end of the array and AppendMessageEnd, which completes
  // the enclosing object, and so brings its own leading comma.
  if (const std::optional<SenderStatus> sender = source.Sender()) {
    out += ",\"Sender\":{\"lastSuccess\":";
    AppendJsonTimeValue(out, sender->last_success);
    out += ",\"lastFailure\":";
    AppendJsonTimeValue(out, sender->last_failure);
    out += ",\"failureReason\":";
    if (sender->failure_reason.empty()) {
      out += "null";
    } else {
      AppendJsonString(out, sender->failure_reason);
    }
    out.push_back('}');
  }
  sender::AppendMessageEnd(out, {options.rolling_stock_number, now});
}

}  // namespace

// Works byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character are
// never equal to these ASCII ones. Text that already holds a character reference has its ampersand
// escaped again, so the browser shows it literally. With both quotes replaced, the result also
// fits inside a quoted attribute.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

void WriteHtml(const Source& source, const PageOptions& options, Time now,
               router::BodyWriter& out) {
  PageOut page(&out);
  WriteHtmlTo(page, source, options, now);
  page.End();
}

void WriteJson(const Source& source, const PageOptions& options, Time now,
               router::BodyWriter& out) {
  PageOut page(&out);
  WriteJsonTo(page, source, options, now);
  page.End();
}

std::string RenderHtml(const Source& source, const PageOptions& options, Time now) {
  PageOut page(nullptr);
  // This is only a size hint: WriteHtmlTo asks for the device count again, and a different answer
  // costs at most a reallocation. For 20 devices it reserves 44000 bytes plus the style sheet.
  page.text.reserve(kStyle.size() +
                    source.DeviceCount() * (kBytesPerDevice + kRowsReserved * kBytesPerRow));
  WriteHtmlTo(page, source, options, now);
  // A member of a local object is not moved implicitly on return; without the move the whole page
  // would be copied.
  return std::move(page.text);
}

std::string RenderJson(const Source& source, const PageOptions& options, Time now) {
  PageOut page(nullptr);
  WriteJsonTo(page, source, options, now);
  return std::move(page.text);
}

Result<> RegisterRoutes(health::Router& router, std::shared_ptr<const Source> source,
                        PageOptions options, Clock& clock) {
  // The handlers outlive this call, so the options move to shared storage that both routes and
  // their running bodies hold.
  auto shared = std::make_shared<const PageOptions>(std::move(options));
  // Capturing by reference is fine for this helper, which is used only within this call. The
  // handler it returns takes its own copies, except for the clock; `content_type` stays a view, so
  // it must be given a string literal.
  auto route = [&](std::string_view content_type, auto render) {
    return [source, shared, &clock, content_type, render](router::Request&) {
      router::Response resp;
      resp.headers.Set("Content-Type", std::string(content_type));
      resp.headers.Set("Cache-Control", "no-store");
      // The body is written after the handler has returned, so it holds its own shares of the
      // source and options. The clock is read at that point, which makes the "generated" time that
      // of the writing rather than of the request.
      resp.stream_body = [source, shared, &clock, render](router::BodyWriter& out) {
        render(*source, *shared, clock.Now(), out);
      };
      return resp;
    };
  };
  health::RouteGroup group = health::NewRouteGroup();
  group.WithHandlerFunc(std::string(kStatusPath), "GET", "status",
                        route("text/html; charset=utf-8", &WriteHtml));
  group.WithHandlerFunc(std::string(kStatusJsonPath), "GET", "status.json",
                        route("application/json", &WriteJson));
  return router.RegisterGroup(group);
}

}  // namespace varnel::statuspage
