/*
 * Polls a set of devices once and prints either a readable report or the message body that a send
 * cycle would produce. RunOnce selects the devices and PollOnce builds them all, each with a
 * recording connection around its real one, then runs the polls together and blocks until the last
 * has ended. Only then are the results read: ReportDevice joins the state stored by the poll with
 * the recorded raw answers, and ExplainProperty works out why a value is missing. The sender runs
 * on the same device services, so report and message body come from the same poll.
 */
#include "varnel/depot/once.h"

#include <latch>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "varnel/depot/train.h"
#include "varnel/device/service.h"
#include "varnel/log/log.h"
#include "varnel/sender/sender.h"
#include "varnel/snmp/engine.h"
#include "varnel/snmp/getter.h"
#include "varnel/snmp/value.h"

namespace varnel::depot {
namespace {

// A reported value in double quotes for a terminal: control bytes as \xNN, quotes and
// backslashes escaped; other text as it is.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // Compared as unsigned, so UTF-8 bytes from 0x80 up are not taken for control bytes and pass
    // through unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      // A newline becomes \x0a, which keeps an entry on one line, and a NUL becomes \x00, so it
      // cannot end the text early in fputs.
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A byte string as quoted text when every byte is printable ASCII, else as hex.
std::string BytesText(const snmp::Bytes& bytes) {
  // Stays true for an empty string, which is therefore shown as a pair of quotes. The bytes 00 and
  // 1b are shown as 0x001b.
  bool printable = true;
  for (uint8_t b : bytes) printable = printable && b >= 0x20 && b < 0x7f;
  if (printable) return Quoted(std::string(bytes.begin(), bytes.end()));
  return fmt::format("0x{:02x}", fmt::join(bytes, ""));
}

// A raw value as the report shows it.
std::string RawText(const snmp::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The value holds nothing, and this type cannot go through the general format call below.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "-";
        } else if constexpr (std::is_same_v<T, snmp::Bytes>) {
          return BytesText(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// The reason and detail of a failed request.
Why RequestFailure(const Error& err, Why otherwise) {
  // Only a time-out gets a reason of its own; the caller names the reason for other errors,
  // depending on whether a walk or a GET failed.
  return err.Is(snmp::kErrRequestTimeout) ? Why::kTimeout : otherwise;
}

// Fills the raw answer of every entry of `property` and, for those that are unavailable,
// the reason.
void ExplainProperty(const device::Property& property, const Recording& recording,
                     std::vector<EntryReport>& entries) {
  // Leaves available entries alone, so one cause can be given to a whole property without marking
  // entries that have a value.
  auto unavailable = [&](Why why, const std::string& detail) {
    for (EntryReport& e : entries) {
      if (e.available) continue;
      e.why = why;
      e.detail = detail;
    }
  };
  // The checks run from the widest cause to the narrowest, and each returns. Without a connection
  // a missing answer would otherwise be reported as "not requested", hiding the real reason.
  if (recording.connect_error) {
    unavailable(Why::kConnectError, recording.connect_error->Text());
    return;
  }
  if (property.oid().empty()) {
    unavailable(Why::kNoOID, "");
    return;
  }
  if (property.IsCount()) {
    const auto it = recording.walks.find(property.oid());
    if (it == recording.walks.end()) {
      unavailable(Why::kNoAnswer, "not walked");
      return;
    }
    // Filled in before the error is looked at, so a walk that broke off still shows how many
    // bindings it had delivered.
    for (EntryReport& e : entries) {
      e.raw_type = "walk";
      e.raw_value = fmt::format("{} bindings", it->second.bindings.size());
    }
    if (it->second.error) {
      unavailable(RequestFailure(*it->second.error, Why::kWalkError), it->second.error->Text());
    }
    return;
  }
  const auto it = recording.gets.find(property.oid());
  if (it == recording.gets.end()) {
    unavailable(Why::kNoAnswer, "not requested");
    return;
  }
  const Recording::Got& got = it->second;
  if (got.error) {
    unavailable(RequestFailure(*got.error, Why::kRequestError), got.error->Text());
    return;
  }
  // noSuchName is let through to the binding checks below instead of being reported as a request
  // error.
  if (got.error_status != snmp::kErrorStatusNoError &&
      got.error_status != snmp::kErrorStatusNoSuchName) {
    unavailable(Why::kRequestError,
                fmt::format("agent error status {}", static_cast<int>(got.error_status)));
    return;
  }
  if (!got.binding) {
    unavailable(Why::kNoAnswer, "");
    return;
  }
  // Set for available entries as well, so the report shows the raw answer beside the value made
  // from it.
  for (EntryReport& e : entries) {
    e.raw_type = std::string(snmp::TypeName(got.binding->type));
    e.raw_value = RawText(got.binding->value);
  }
  // Reasons are matched to entries by position, and the loop ends with the shorter list. The
  // entries must therefore be those of this one property, in the order of its state.
  const std::vector<device::Unavailability> why = property.Explain(*got.binding);
  for (std::size_t i = 0; i < entries.size() && i < why.size(); ++i) {
    if (!entries[i].available) entries[i].why = FromRule(why[i]);
  }
}

// Keeps the encoded message instead of sending it.
class KeepBody final : public sender::Client {
 public:
  // Copies the body, since the view need not outlive the call. A second message would replace the
  // first.
  void SendEncoded(std::string_view body) override { body_.assign(body); }
  std::string& body() { return body_; }

 private:
  std::string body_;
};

}  // namespace

// The switch has no default label, so a compiler can warn when a new reason is not handled; the
// last return is for values outside the enumeration.
std::string_view ToString(Why why) {
  switch (why) {
    case Why::kAvailable:
      return "available";
    case Why::kTimeout:
      return "time-out";
    case Why::kNoSuchObject:
      return "noSuchObject";
    case Why::kNoSuchInstance:
      return "noSuchInstance";
    case Why::kDefaultValue:
      return "default value";
    case Why::kEmptyValue:
      return "empty value";
    case Why::kFailValue:
      return "fail value";
    case Why::kTransformMiss:
      return "transform miss";
    case Why::kSplitMiss:
      return "split miss";
    case Why::kConnectError:
      return "connect error";
    case Why::kWalkError:
      return "walk error";
    case Why::kRequestError:
      return "request error";
    case Why::kNoAnswer:
      return "no answer";
    case Why::kNoOID:
      return "no oid";
  }
  return "invalid";
}

// Maps the reasons a property's own rules can give. Time-outs and connection, walk or request
// errors have no counterpart there and are set by ExplainProperty.
Why FromRule(device::Unavailability why) {
  using U = device::Unavailability;
  switch (why) {
    case U::kAvailable:
      return Why::kAvailable;
    case U::kNoSuchObject:
      return Why::kNoSuchObject;
    case U::kNoSuchInstance:
      return Why::kNoSuchInstance;
    case U::kDefaultValue:
      return Why::kDefaultValue;
    case U::kEmptyValue:
      return Why::kEmptyValue;
    case U::kFailValue:
      return Why::kFailValue;
    case U::kTransformMiss:
      return Why::kTransformMiss;
    case U::kSplitMiss:
      return Why::kSplitMiss;
  }
  return Why::kDefaultValue;
}

// Reads what the poll left in the service, the handler and the properties, so the poll must have
// ended first; PollOnce calls it after its latch has opened.
DeviceReport ReportDevice(const device::DeviceBundle& bundle, const Recording& recording) {
  DeviceReport report;
  report.name = bundle.name;
  const status::ReceivedDevice stored = bundle.service->GetReceivedDevice();
  report.available = stored.device_is_available;
  report.error_counter = std::to_string(bundle.handler->ErrorCount());
  report.status = device::StatusValue(bundle.handler->ErrorCount());
  for (const device::Property* property : bundle.properties->MessageOrder()) {
    std::vector<EntryReport> entries;
    for (const status::ReceivedDeviceProperty& e : property->state()) {
      EntryReport& entry = entries.emplace_back();
      entry.name = e.property_name;
      entry.value = e.property_value;
      entry.available = e.property_is_available;
    }
    // Done per property before the entries join the report's flat list, because reasons are
    // matched by position within the property.
    ExplainProperty(*property, recording, entries);
    for (EntryReport& e : entries) report.entries.push_back(std::move(e));
  }
  return report;
}

// An entry x that timed out without a raw answer and has detail d reads: x = "" unavailable:
// time-out (d); raw: none. The value in quotes is whatever the property stored, also when it is
// unavailable.
std::string FormatReport(const std::vector<DeviceReport>& devices) {
  std::string out;
  for (const DeviceReport& d : devices) {
    out += fmt::format("{}: {}, error counter {}, status {}\n", d.name,
                       d.available ? "available" : "unavailable", d.error_counter, d.status);
    for (const EntryReport& e : d.entries) {
      out += fmt::format("  {} = {} ", e.name, Quoted(e.value));
      if (e.available) {
        out += "available";
      } else {
        out += fmt::format("unavailable: {}", ToString(e.why));
        if (!e.detail.empty()) out += fmt::format(" ({})", e.detail);
      }
      if (e.raw_type.empty()) {
        out += "; raw: none\n";
      } else {
        out += fmt::format("; raw: {} {}\n", e.raw_type, e.raw_value);
      }
    }
  }
  return out;
}

// One unavailable device is enough for the special status. Single unavailable entries do not
// count, and an empty list gives 0.
int ExitStatus(const std::vector<DeviceReport>& devices) {
  for (const DeviceReport& d : devices) {
    if (!d.available) return kUnavailableExitStatus;
  }
  return 0;
}

Result<OnceResult> PollOnce(const service::Config& config, const service::DeviceMap& devices,
                            Clock& clock) {
  const snmp::Config empty_snmp;
  const snmp::Config& snmp_config = config.snmp ? *config.snmp : empty_snmp;
  struct Polled {
    std::unique_ptr<device::DeviceBundle> bundle;
    const RecordingConn* conn = nullptr;
  };
  // conn is a plain pointer to an object whose ownership went to BuildDevice. Moving a Polled
  // moves the bundle's pointer and not the bundle, so conn stays usable when the vector grows.
  std::vector<Polled> polled;
  for (const auto& [name, device_config] : devices) {
    Polled p;
    // Refers to the local p, so it may only be called before p is moved into the vector. It has to
    // be called for each device, as conn is dereferenced after the poll.
    const device::ConnWrapper wrap = [&p](std::unique_ptr<snmp::Conn> inner) {
      auto recording = std::make_unique<RecordingConn>(std::move(inner));
      // Taken before the next line gives the ownership away.
      p.conn = recording.get();
      return std::unique_ptr<snmp::Conn>(std::move(recording));
    };
    // No reconnect pause and no back-off: one poll, ended as soon as its requests are.
    auto bundle = device::BuildDevice(name, device_config, snmp_config, Duration(0), Duration(0),
                                      clock, wrap);
    // One device that cannot be built ends the whole run. No poll has started yet, so nothing is
    // left running that refers to locals of this function.
    if (!bundle) return Fail(std::move(bundle.error()));
    p.bundle = std::move(*bundle);
    polled.push_back(std::move(p));
  }

  // Every poll runs as a coroutine on the SNMP engine's loop, as the service's device loops
  // do, all at once.
  std::latch done(static_cast<std::ptrdiff_t>(polled.size()));
  const std::stop_source never;
  const auto executor = snmp::Engine::Default()->Executor();
  for (Polled& p : polled) {
    // The completion handler refers to the local latch, which is sound because this function waits
    // for every count. Both failure branches go on to count_down; a path around it would leave the
    // wait below blocked for good.
    boost::asio::co_spawn(
        executor, p.bundle->service->AsyncRun(never.get_token()),
        [&done, name = p.bundle->name](std::exception_ptr e, Result<> r) {
          if (e) {
            log::With("deviceName", name).Error("device poll ended abnormally");
          } else if (!r.has_value()) {
            log::With("deviceName", name).WithError(r.error()).Warn("device poll failed");
          }
          done.count_down();
        });
  }
  // Blocks the calling thread, which therefore must not be the one running the engine's loop.
  // After it no poll writes to the recordings or device state read below.
  done.wait();

  OnceResult out;
  // Pointers without ownership: the bundles in polled keep the services alive until the send cycle
  // is over.
  std::vector<const sender::Device*> senders;
  for (const Polled& p : polled) {
    out.devices.push_back(ReportDevice(*p.bundle, p.conn->recording()));
    senders.push_back(p.bundle->service.get());
  }
  KeepBody keep;
  sender::Service sender(config.rolling_stock_number, std::move(senders), keep, clock);
  // One send cycle into KeepBody, which only keeps the body: nothing here can fail.
  (void)sender.Run(never.get_token());
  // Moved out only after Run has returned, as the body is filled in there.
  out.message_body = std::move(keep.body());
  return out;
}

// A start-up error or an unknown device gives 1 and a train without devices gives 0; otherwise the
// status comes from the devices' availability, with or without json.
int RunOnce(const service::Config& config, std::string_view device, bool json, std::FILE* out) {
  Result<TrainDevices> train = LoadTrainDevices(config);
  if (!train) {
    log::WithError(train.error()).Error("failed to load the train's devices");
    return 1;
  }
  service::DeviceMap selected;
  if (!device.empty()) {
    const auto it = train->devices.find(std::string(device));
    if (it == train->devices.end()) {
      std::string known;
      // Lists the names that would have been accepted, joined as "a, b", for the error message.
      for (const auto& [name, d] : train->devices) known += (known.empty() ? "" : ", ") + name;
      log::With("device", std::string(device))
          .With("file", train->file_path)
          .With("devices", known)
          .Error("unknown device for this train");
      return 1;
    }
    selected.insert(*it);
  } else {
    // Only the map is moved from; train->file_path is still needed for the message below.
    selected = std::move(train->devices);
  }
  if (selected.empty()) {
    // With -json standard output carries only a message body, so the note goes to stderr.
    std::fputs(fmt::format("no devices to poll for train '{}' or train subtype '{}' in {}\n",
                           config.train_type, config.sub_train_type, train->file_path)
                   .c_str(),
               json ? stderr : out);
    return 0;
  }
  Result<OnceResult> result = PollOnce(config, selected);
  if (!result) {
    log::WithError(result.error()).Error("failed to initialise device services");
    return 1;
  }
  // The newline is added because fputs writes none, while FormatReport already ends its lines.
  const std::string text = json ? result->message_body + "\n" : FormatReport(result->devices);
  std::fputs(text.c_str(), out);
  std::fflush(out);
  return ExitStatus(result->devices);
}

}  // namespace varnel::depot
