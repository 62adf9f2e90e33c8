#include "varnel/statuspage/page.h"

#include <iterator>
#include <utility>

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

// Room for one property row and for the frame of one device, to reserve the page's size.
constexpr size_t kBytesPerRow = 200;
constexpr size_t kBytesPerDevice = 600;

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
  fmt::format_to(std::back_inserter(out), ",\"{}\":", key);
  AppendJsonTimeValue(out, t);
}

void AppendDevice(std::string& out, size_t index, const DeviceStatus& d) {
  const bool available = d.device.device_is_available;
  fmt::format_to(std::back_inserter(out), "<section class=\"device{}\" id=\"device-{}\"",
                 available ? "" : " unavailable", index);
  if (!available) fmt::format_to(std::back_inserter(out), " style=\"{}\"", kUnavailableDeviceStyle);
  out += "><h2>";
  AppendHtmlEscaped(out, d.device.device_identification);
  out += available ? " <span class=\"state\">available</span>"
                   : " <span class=\"state unavailable\" style=\"color:#c00\">unavailable</span>";
  out += "</h2><p>Error counter: <b class=\"errors\">";
  fmt::format_to(std::back_inserter(out), "{}", d.error_counter);
  out += "</b> &middot; Last poll: <span class=\"polled\">";
  AppendTime(out, d.last_poll);
  out += "</span></p>\n";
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
  if (d.device.device_property.empty()) {
    out += "<p>No poll has completed yet.</p></section>\n";
    return;
  }
  out +=
      "<table><thead><tr><th>Property</th><th>Value</th><th>Available</th><th>Measured</th>"
      "</tr></thead><tbody>\n";
  for (const status::ReceivedDeviceProperty& p : d.device.device_property) {
    if (p.property_is_available) {
      out += "<tr class=\"property\"><td>";
    } else {
      fmt::format_to(std::back_inserter(out),
                     "<tr class=\"property unavailable\" style=\"{}\"><td>", kUnavailableRowStyle);
    }
    AppendHtmlEscaped(out, p.property_name);
    out += "</td><td class=\"value\">";
    AppendHtmlEscaped(out, p.property_value);
    out += p.property_is_available ? "</td><td>yes</td><td>" : "</td><td>no</td><td>";
    AppendTime(out, p.time_of_measurement);
    out += "</td></tr>\n";
  }
  out += "</tbody></table></section>\n";
}

}  // namespace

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

std::string RenderHtml(const Source& source, const PageOptions& options, Time now) {
  const size_t count = source.DeviceCount();
  std::string out;
  out.reserve(kStyle.size() + count * (kBytesPerDevice + 8 * kBytesPerRow));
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
  // The summary counts what the devices below show; it is put in front of them afterwards.
  const size_t summary_at = out.size();
  // Unavailable devices first, each group in the configured order: each device is read once,
  // the available ones are written aside and put after the others.
  size_t unavailable = 0;
  std::string available_devices;
  for (size_t i = 0; i < count; ++i) {
    const DeviceStatus d = source.Read(i);
    if (d.device.device_is_available) {
      AppendDevice(available_devices, i, d);
    } else {
      ++unavailable;
      AppendDevice(out, i, d);
    }
  }
  out += available_devices;
  std::string summary = fmt::format(
      "<p class=\"summary\">{} devices, <span class=\"{}\">{} unavailable</span> &middot; "
      "generated ",
      count, unavailable > 0 ? "state unavailable" : "state", unavailable);
  AppendTime(summary, now);
  fmt::format_to(std::back_inserter(summary), " &middot; refreshes every {} s</p>\n",
                 options.refresh.count());
  if (const std::optional<SenderStatus> sender = source.Sender()) {
    summary += "<p class=\"sender\">Status message: last sent <span class=\"sent\">";
    AppendTime(summary, sender->last_success);
    summary += "</span> &middot; last failure <span class=\"send-failed\">";
    AppendTime(summary, sender->last_failure);
    summary += "</span>";
    if (!sender->failure_reason.empty()) {
      summary += ": <span class=\"send-reason\">";
      AppendHtmlEscaped(summary, sender->failure_reason);
      summary += "</span>";
    }
    summary += "</p>\n";
  }
  out.insert(summary_at, summary);
  out += "</body></html>\n";
  return out;
}

std::string RenderJson(const Source& source, const PageOptions& options, Time now) {
  const size_t count = source.DeviceCount();
  std::string out;
  sender::AppendMessageStart(out);
  out.push_back('[');
  for (size_t i = 0; i < count; ++i) {
    const DeviceStatus d = source.Read(i);
    if (i > 0) out.push_back(',');
    sender::AppendDeviceJson(out, d.device.device_property, d.device.device_identification,
                             d.device.device_is_available);
    // The device entry ends with "}": its two extra fields go before it.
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
  }
  out.push_back(']');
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
  return out;
}

Result<> RegisterRoutes(health::Router& router, std::shared_ptr<const Source> source,
                        PageOptions options, Clock& clock) {
  auto shared = std::make_shared<const PageOptions>(std::move(options));
  auto route = [&](std::string_view content_type, auto render) {
    return [source, shared, &clock, content_type, render](router::Request&) {
      router::Response resp;
      resp.headers.Set("Content-Type", std::string(content_type));
      resp.headers.Set("Cache-Control", "no-store");
      resp.produce_body = [source, shared, &clock, render] {
        return render(*source, *shared, clock.Now());
      };
      return resp;
    };
  };
  health::RouteGroup group = health::NewRouteGroup();
  group.WithHandlerFunc(std::string(kStatusPath), "GET", "status",
                        route("text/html; charset=utf-8", &RenderHtml));
  group.WithHandlerFunc(std::string(kStatusJsonPath), "GET", "status.json",
                        route("application/json", &RenderJson));
  return router.RegisterGroup(group);
}

}  // namespace varnel::statuspage
