/*
 * Builds three devices whose connections answer from scripts, polls each of them three times on a
 * fake clock and returns the message the sender encodes from the result. Config functions and
 * scripts meet by OID, so an OID changed in one has to be changed in the other; the switch needs
 * no script, as its connection is simply put down. A connection comes into being while its device
 * is built, so scripting follows building, then come the polls and last the sender. Clock, time
 * zone and answers are fixed here, which keeps the bytes the same from run to run.
 */
#include "varnel/device/simulated_train.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/device/assembly.h"
#include "varnel/sender/sender.h"
#include "varnel/service/config.h"
#include "varnel/snmp/config.h"
#include "varnel/snmp/conn.h"

using varnel::testing::FakeClock;

namespace varnel::device {
namespace {

using namespace std::chrono_literals;

// An agent that answers from tables. A GET that asks for an OID of `failing`, or any request
// while `down`, times out; an OID missing from `values` is answered noSuchObject.
class ScriptedConn final : public snmp::Conn {
 public:
  std::map<std::string, snmp::VarBind> values;
  std::map<std::string, std::vector<snmp::VarBind>> walks;  // by root
  std::set<std::string> failing;
  bool down = false;
  bool reversed = false;  // the bindings come back in the reverse order of the request

  Result<> Connect() override { return {}; }

  Result<snmp::Response> Get(const std::vector<std::string>& oids) override {
    if (down) return Fail(Error("snmp: request timeout"));
    // All OIDs are checked before any is answered: one failing OID costs the whole request,
    // including the values of its neighbours.
    for (const std::string& oid : oids) {
      if (failing.contains(oid)) return Fail(Error("snmp: request timeout"));
    }
    snmp::Response response;
    for (const std::string& oid : oids) {
      const auto it = values.find(oid);
      response.variables.push_back(
          it != values.end() ? it->second : snmp::VarBind{oid, snmp::kTagNoSuchObject, {}});
    }
    // Each binding keeps its own name, so a reversed response can still be matched by OID, but no
    // longer by position alone.
    if (reversed) std::reverse(response.variables.begin(), response.variables.end());
    return response;
  }

  Result<> Walk(std::stop_token /*stop*/, const std::string& root,
                const std::function<Result<>(const snmp::VarBind&)>& fn) override {
    if (down) return Fail(Error("snmp: request timeout"));
    // A root without a script is a successful walk with no rows. `failing` is not consulted here;
    // only `down` makes a walk fail.
    if (const auto it = walks.find(root); it != walks.end()) {
      for (const snmp::VarBind& vb : it->second) {
        if (Result<> r = fn(vb); !r) return r;
      }
    }
    return {};
  }
};

snmp::VarBind text(std::string oid, std::string_view value) {
  return {std::move(oid), snmp::kTagOctetString, snmp::Bytes(value.begin(), value.end())};
}

snmp::VarBind bytes(std::string oid, snmp::Bytes value) {
  return {std::move(oid), snmp::kTagOctetString, std::move(value)};
}

snmp::VarBind integer(std::string oid, int64_t value) {
  return {std::move(oid), snmp::kTagInteger, value};
}

// The tag is the caller's choice because TimeTicks and Counter32 carry the same C++ type and
// differ in the tag alone.
snmp::VarBind unsigned_(std::string oid, uint8_t tag, uint64_t value) {
  return {std::move(oid), tag, value};
}

service::DeviceProperty plain(std::string oid, std::string default_value = "") {
  return {.oid = std::move(oid), .default_value = std::move(default_value)};
}

// Sets TZ to UTC for its lifetime.
class UTCZone {
 public:
  UTCZone() {
    // Copied into a string at once, since the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ"); old != nullptr) old_ = old;
    setenv("TZ", "UTC", 1);
    // The C library takes over a changed TZ reliably only through tzset, here and again after the
    // restore.
    tzset();
  }
  ~UTCZone() {
    // The optional tells an unset TZ from an empty one, so a variable that did not exist is
    // removed again and not left behind empty.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  UTCZone(const UTCZone&) = delete;
  UTCZone& operator=(const UTCZone&) = delete;

 private:
  std::optional<std::string> old_;
};

class CapturingClient final : public sender::Client {
 public:
  // `body` is only a view, so its bytes are copied; a second send would replace the first.
  void SendEncoded(std::string_view body) override { body_.assign(body); }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// A wireless access point: every rule kind, answers in reverse order, values that need
// escaping and one that is not valid UTF-8.
service::DeviceConfig accessPoint() {
  service::DeviceConfig d;
  d.address = "192.0.2.10";
  d.timeout = 1;
  d.max_oids = 4;
  // Of the scripted rows "associated", "idle" and "assoc-wait", the first and the last match,
  // which makes the count 2.
  d.properties["clients"] = {.oid = "1.3.6.1.4.1.14179.2.1.4.1.1", .count_regex = "^assoc"};
  // In the scripted "fw v2.13 build 7" the pattern matches "2.13"; the lone 7 has no dot and does
  // not match.
  d.properties["firmware"] = {.oid = ".1.3.6.1.2.1.47.1.1.1.1.10.1",
                              .transform_regex = R"(\d+\.\d+)",
                              .default_value = "unknown"};
  // The scripted "100M/full" gives Speed "100" and Duplex "full". The group names have to equal
  // the entries of split_properties.
  d.properties["link"] = {.oid = ".1.3.6.1.2.1.2.2.1.5.1",
                          .split_regex = R"((?P<Speed>\d+)M/(?P<Duplex>\w+))",
                          .split_properties = {"Speed", "Duplex"}};
  d.properties["reachable"] = {.oid = ".1.3.6.1.2.1.1.1.0", .ping = true};
  // Without an OID there is nothing to ask for, so the default is what gets reported.
  d.properties["location"] = {.oid = "", .default_value = "coach 3"};
  d.properties["sysName"] = plain(".1.3.6.1.2.1.1.5.0");
  d.properties["uptime"] = plain(".1.3.6.1.2.1.1.3.0");
  d.properties["inOctets"] = plain(".1.3.6.1.2.1.2.2.1.10.1");
  // The script answers -1, the listed fail value, so this rule takes effect at every poll.
  d.properties["temperature"] = {
      .oid = ".1.3.6.1.4.1.2021.13.16.2.1.3.9", .fail_values = {"-1"}, .default_value = "0"};
  d.properties["fan"] = plain(".1.3.6.1.4.1.2021.13.16.3.1.3.10", "unknown");
  d.properties["load"] = plain(".1.3.6.1.4.1.2021.10.1.6.1");
  d.properties["mac"] = plain(".1.3.6.1.2.1.2.2.1.6.1");
  d.properties["ssid"] = plain(".1.3.6.1.4.1.14179.2.1.1.1.2.1", "n/a");
  return d;
}

void scriptAccessPoint(ScriptedConn& c) {
  c.reversed = true;
  c.walks[".1.3.6.1.4.1.14179.2.1.4.1.1"] = {text(".1.3.6.1.4.1.14179.2.1.4.1.1.1", "associated"),
                                             text(".1.3.6.1.4.1.14179.2.1.4.1.1.2", "idle"),
                                             text(".1.3.6.1.4.1.14179.2.1.4.1.1.3", "assoc-wait")};
  for (const snmp::VarBind& vb : {
           // Counter32 4000000000 lies above the signed 32-bit maximum of 2147483647 and shows
           // whether the value stays unsigned. 123456 TimeTicks are hundredths of a second, that
           // is 1234.56 s. In the last but one entry the byte 0xff can occur nowhere in UTF-8.
           text(".1.3.6.1.2.1.47.1.1.1.1.10.1", "fw v2.13 build 7"),
           text(".1.3.6.1.2.1.2.2.1.5.1", "100M/full"),
           text(".1.3.6.1.2.1.1.1.0", "AP 3000"),
           text(".1.3.6.1.2.1.1.5.0", "ap-3"),
           unsigned_(".1.3.6.1.2.1.1.3.0", snmp::kTagTimeTicks, 123456),
           unsigned_(".1.3.6.1.2.1.2.2.1.10.1", snmp::kTagCounter32, 4000000000),
           integer(".1.3.6.1.4.1.2021.13.16.2.1.3.9", -1),
           snmp::VarBind{".1.3.6.1.4.1.2021.13.16.3.1.3.10", snmp::kTagNoSuchInstance, {}},
           snmp::VarBind{".1.3.6.1.4.1.2021.10.1.6.1", snmp::kTagOpaqueFloat, 0.75F},
           bytes(".1.3.6.1.2.1.2.2.1.6.1", {0x00, 0x1a, 0xff, 0x41}),
           text(".1.3.6.1.4.1.14179.2.1.1.1.2.1", ""),
       }) {
    // Keying by the binding's own name keeps key and content in step; of two entries with one OID
    // the later would win.
    c.values[vb.name] = vb;
  }
}

// A router whose last poll has one failed request.
service::DeviceConfig router() {
  service::DeviceConfig d;
  d.address = "192.0.2.1";
  d.timeout = 1;
  // With two OIDs to a GET, the name that fails in the last poll can take at most one other
  // property down with it.
  d.max_oids = 2;
  d.properties["model"] = plain(".1.3.6.1.2.1.1.1.0");
  d.properties["name"] = plain(".1.3.6.1.2.1.1.5.0", "unnamed");
  d.properties["uptime"] = plain(".1.3.6.1.2.1.1.3.0");
  d.properties["sessions"] = plain(".1.3.6.1.4.1.99.3.1");
  d.properties["wan"] = {.oid = ".1.3.6.1.4.1.99.1.1", .transform_regex = "up|down"};
  d.properties["gps"] = {.oid = ".1.3.6.1.4.1.99.2.1",
                         .split_regex = R"((?P<Lat>-?\d+\.\d+),(?P<Lon>-?\d+\.\d+))",
                         .split_properties = {"Lat", "Lon"}};
  return d;
}

void scriptRouter(ScriptedConn& c) {
  for (const snmp::VarBind& vb : {
           text(".1.3.6.1.2.1.1.1.0", "RX-1500"),
           text(".1.3.6.1.2.1.1.5.0", "router-7"),
           unsigned_(".1.3.6.1.2.1.1.3.0", snmp::kTagTimeTicks, 9000),
           integer(".1.3.6.1.4.1.99.3.1", 42),
           text(".1.3.6.1.4.1.99.1.1", "link is up"),
           text(".1.3.6.1.4.1.99.2.1", "52.0907,5.1214"),
       }) {
    c.values[vb.name] = vb;
  }
}

// A switch that answers nothing.
service::DeviceConfig networkSwitch() {
  // Each poll fails at least twice, once for the count walk and once for a GET, so the error
  // counter is at its limit of 3 by the second poll.
  service::DeviceConfig d;
  d.address = "192.0.2.2";
  d.timeout = 1;
  d.properties["model"] = plain(".1.3.6.1.2.1.1.1.0", "unknown");
  d.properties["ports"] = {.oid = ".1.3.6.1.2.1.2.2.1.8", .count_regex = "^1$"};
  d.properties["reachable"] = {.oid = ".1.3.6.1.2.1.1.3.0", .ping = true};
  return d;
}

}  // namespace

std::string PollSimulatedTrain() {
  // Declared first so that UTC is in force before any time is formatted and until all other locals
  // are gone.
  const UTCZone utc;
  // The clock moves on in steps of 250 ms and 10 s only, so the last six digits, 456789, stay the
  // same in every time read from it.
  FakeClock clock(Time::FromUnixNanos(1'767'225'600'123'456'789));  // 2026-01-01T00:00:00Z
  snmp::Config snmp_config;
  snmp_config.credentials["default"] = snmp::Credential{.version = "2", .community = "public"};

  struct Built {
    std::unique_ptr<DeviceBundle> bundle;
    // Not owned: the bundle holds the connection, so this pointer is good only as long as `bundle`
    // lives.
    ScriptedConn* conn = nullptr;
  };
  const auto build = [&](const std::string& name, const service::DeviceConfig& config) {
    Built built;
    // The connection handed in is dropped and replaced. `built` is captured by reference, so the
    // wrapper may run only during the BuildDevice call below.
    const ConnWrapper wrap = [&built](std::unique_ptr<snmp::Conn>) -> std::unique_ptr<snmp::Conn> {
      auto scripted = std::make_unique<ScriptedConn>();
      built.conn = scripted.get();
      return scripted;
    };
    Result<std::unique_ptr<DeviceBundle>> bundle =
        BuildDevice(name, config, snmp_config, 1s, 1min, clock, wrap);
    if (bundle) built.bundle = std::move(*bundle);
    return built;
  };
  Built ap = build("access-point", accessPoint());
  Built rt = build("router", router());
  Built sw = build("switch", networkSwitch());
  // An empty string stands for a failed build. The check has to come before the `conn` pointers
  // are used.
  if (!ap.bundle || !rt.bundle || !sw.bundle) return "";
  scriptAccessPoint(*ap.conn);
  scriptRouter(*rt.conn);
  sw.conn->down = true;

  for (int poll = 1; poll <= 3; ++poll) {
    if (poll == 3) {
      // The router's last poll: the request holding its name fails; the access point's name
      // changes to one that needs escaping.
      rt.conn->failing.insert(".1.3.6.1.2.1.1.5.0");
      ap.conn->values[".1.3.6.1.2.1.1.5.0"] =
          text(".1.3.6.1.2.1.1.5.0", "<ap-3> & \"car 2\"\u2028");
    }
    // One round takes 3 x 250 ms + 10 s = 10.75 s, so each device is polled at its own time and
    // the sender runs 32.25 s after the start.
    for (Built* b : {&ap, &rt, &sw}) {
      (void)b->bundle->service->Run(std::stop_token());
      clock.Advance(250ms);
    }
    clock.Advance(10s);
  }

  CapturingClient client;
  sender::Service sender(
      "4711", {ap.bundle->service.get(), rt.bundle->service.get(), sw.bundle->service.get()},
      client, clock);
  (void)sender.Run(std::stop_token());
  return client.body();
}

}  // namespace varnel::device
