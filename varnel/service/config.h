// File: varnel/service/config.h
//
// The service configuration: the record loaded from the service YAML file (with the
// sections of the other components), the train it runs on (from the environment), the
// device configuration files and the choice of the train's device set.
//
//   auto cfg = NewConfig();              // train type, sub type, rolling stock number
//   config::LoadIntoForService(*cfg, "varnel", path, &mapping);
//   cfg->Validate();                     // all problems at once, one per line
//   auto file = GetTrainConfig(*cfg, cfg->train_type);
//   auto devices = ParseDeviceConfigs(text, path);
//   const DeviceMap* set = GetTypeConfig(*cfg, *devices);
// A large device file is better read device by device: ReadDeviceConfigs.
//
// Thread contract: built and validated once on the main thread; read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnel/base/duration.h"
#include "varnel/base/error.h"
#include "varnel/chainmonitoring/config.h"
#include "varnel/config/decode.h"
#include "varnel/config/loader.h"
#include "varnel/log/log.h"
#include "varnel/logging/config.h"
#include "varnel/metrics/config.h"
#include "varnel/snmp/config.h"

namespace varnel::service {

struct ServiceSection {
  int64_t port = 0;          // TCP port of the health endpoints
  bool status_page = false;  // also serve /status and /status.json on that port
  // The one address the health/status and metrics servers listen on: an IP address (IPv6
  // with or without brackets) or "localhost" (127.0.0.1); empty: every interface.
  std::string listen_address;
  template <typename V>
  void VisitFields(V& v) {
    v("port", port);
    v("status_page", status_page);
    v("listen_address", listen_address);
  }
};

// Whether `address` is a value service.listen_address accepts (see ServiceSection).
bool IsValidListenAddress(std::string_view address);

struct DeviceConfigFileIntervals {
  Duration send{0};   // interval of the sender task
  Duration fetch{0};  // polling interval of the file's devices
  template <typename V>
  void VisitFields(V& v) {
    v("send", send);
    v("fetch", fetch);
  }
};

struct DeviceConfigFile {
  std::string name;  // file name inside the base directory
  DeviceConfigFileIntervals intervals;
  template <typename V>
  void VisitFields(V& v) {
    v("name", name);
    v("intervals", intervals);
  }
};

struct DeviceConfigFiles {
  std::string base_directory;
  std::optional<std::vector<DeviceConfigFile>> files;  // absent vs present (possibly empty)
  template <typename V>
  void VisitFields(V& v) {
    v("base_directory", base_directory);
    v("files", files);
  }
};

struct Params {
  std::string module;
  std::string device_monitoring_logic_service_url;
  Duration device_reconnect_timeout{0};
  Duration offline_backoff_timeout{0};
  DeviceConfigFiles device_config_files;
  template <typename V>
  void VisitFields(V& v) {
    v("module", module);
    v("device_monitoring_logic_service_url", device_monitoring_logic_service_url);
    v("device_reconnect_timeout", device_reconnect_timeout);
    v("offline_backoff_timeout", offline_backoff_timeout);
    v("device_config_files", device_config_files);
  }
};

struct Config {
  std::shared_ptr<chainmonitoring::Config> chain_monitoring;
  logging::Config logging;
  std::shared_ptr<metrics::Config> metrics;
  std::shared_ptr<snmp::Config> snmp;
  std::string designation_file;
  ServiceSection service;
  Params params;
  // From the environment (NewConfig); no file key or variable changes them.
  std::string train_type;
  std::string sub_train_type;
  std::string rolling_stock_number;
  // Set by Validate: the checked text of device_monitoring_logic_service_url.
  std::optional<std::string> device_monitoring_logic_url;

  template <typename V>
  void VisitFields(V& v) {
    v("chainmonitoring", chain_monitoring);
    v("logging", logging);
    v("metrics", metrics);
    v("snmp", snmp);
    v("designation_file", designation_file);
    v("service", service);
    v("params", params);
  }

  // Checks the required fields, the URL, service.listen_address and the snmp section; fills
  // device_monitoring_logic_url. Every problem is reported, one per line.
  Result<> Validate();
  // Whether Validate's checks include the fields taken from the train's environment.
  enum class TrainFields { kCheck, kSkip };
  // The same; with kSkip, the train type, sub type and rolling stock number are not checked.
  Result<> Validate(TrainFields train);
};

// A field rule Validate found broken: the field as its report names it, the key as written in
// the service file, and the rule ("required", or "gt" for a negative interval).
struct FieldProblem {
  std::string field;  // "Params.DeviceConfigFiles.Files[1].Intervals.Fetch"
  std::string key;    // "params.device_config_files.files[1].intervals.fetch"; empty for the
                      // fields taken from the environment
  std::string tag;
  // The line of Validate's report for it: "Key: 'Config.<field>' Error:Field validation for
  // '<last part>' failed on the '<tag>' tag".
  [[nodiscard]] std::string ReportLine() const;
};
// The field rules Validate's first step finds broken, in its order.
std::vector<FieldProblem> FieldProblems(const Config& config, Config::TrainFields train);

// A broken field rule as the service file has it (`tree`: the file's layers, BuildLayers),
// for a problem with a key: 'required key "fetch" missing under
// "params.device_config_files.files[1].intervals" (line 12)', 'required key
// "designation_file" missing', 'required key "port" has no value (line 3)', 'required key
// "module" has no value (set by an environment variable)'.
std::string DescribeInFile(const FieldProblem& problem, const config::Tree& tree);

// The full key path of an unknown key ("service.prot").
std::string KeyPath(const config::UnknownKey& unknown);
// 'unknown key "prot", did you mean "port"?' or 'unknown key "colour"'.
std::string DescribeUnknownKey(const config::UnknownKey& unknown);

// Logs one warning per unknown key, which the service ignores: "unknown configuration key
// ignored" with the fields file, line, key and (when a known key is near) did_you_mean; a key
// set by an environment variable (line 0) names the variable (prefix `env_prefix`) instead
// of file and line, never its value.
void WarnUnknownKeys(std::string_view file, const std::vector<config::UnknownKey>& unknown,
                     std::string_view env_prefix, const config::Environment& env);

// The longest interval or pause the service runs with; a longer one is cut to it, since
// anything near the 64-bit limit of nanoseconds would overflow in time arithmetic.
inline constexpr Duration kMaxInterval = std::chrono::hours(24);
// Intervals and time-outs below this are almost always a unit left out ("fetch: 5" counts
// nanoseconds); they are kept, with a warning.
inline constexpr Duration kMinPlausibleDuration = std::chrono::milliseconds(1);

// What BoundDuration found about one configured interval, pause or time-out.
struct DurationNotice {
  enum class Kind {
    kTooShort,  // positive and below kMinPlausibleDuration; kept as it is
    kCapped,    // above kMaxInterval; cut to it
  };
  Kind kind = Kind::kTooShort;
  std::string key;   // "params.device_config_files.files[0].intervals.fetch"
  std::string text;  // "5 is 5ns; write 5s", "2562047h0m0s is longer than 24h0m0s; using 24h0m0s"
  // The start-up warning: "interval too long: <text>", "interval or time-out below 1ms: <text>".
  [[nodiscard]] std::string Message() const;
};

// Checks one duration under `key`; cuts one above kMaxInterval to it.
std::optional<DurationNotice> BoundDuration(std::string key, Duration& d);
// Every interval and pause of the service file: the reconnect and back-off pauses, each
// file's send and fetch intervals, chain monitoring's flush and aggregation intervals. Long
// ones are cut (see BoundDuration); the notices in that order.
std::vector<DurationNotice> BoundDurations(Config& config);

// One configured device property of a device file.
struct DeviceProperty {
  std::string oid;
  std::optional<std::string> count_regex;      // absent: no such rule; empty: a rule
  std::optional<std::string> transform_regex;  // idem
  std::optional<std::string> split_regex;      // idem
  bool ping = false;
  std::vector<std::string> split_properties;
  std::vector<std::string> fail_values;
  std::string default_value;
  template <typename V>
  void VisitFields(V& v) {
    v("oid", oid);
    v("countRegex", count_regex);
    v("transformRegex", transform_regex);
    v("splitRegex", split_regex);
    v("ping", ping);
    v("splitProperties", split_properties);
    v("failValues", fail_values);
    v("defaultValue", default_value);
  }
};

// One device of a device file.
struct DeviceConfig {
  std::string address;
  std::string credentials;  // credential set; empty means "default"
  double timeout = 0;       // SNMP time-out in seconds
  Duration interval{0};     // when not zero, replaces the file's fetch interval
  // The most OIDs in one request to this device; absent means the largest the service sends.
  std::optional<int64_t> max_oids;
  std::map<std::string, DeviceProperty> properties;
  template <typename V>
  void VisitFields(V& v) {
    v("address", address);
    v("credentials", credentials);
    v("snmp_timeout", timeout);
    v("interval_overwrite", interval);
    v("max_oids", max_oids);
    v("properties", properties);
  }
};

using DeviceMap = std::map<std::string, DeviceConfig>;
// A device file: type key (train type or sub type) -> device name -> device.
using DeviceConfigs = std::map<std::string, DeviceMap>;

// Builds the record from the train environment. Every problem is collected; the record is
// returned beside the error (train type, sub type and number as far as they were found).
struct NewConfigResult {
  Config config;
  std::optional<Error> error;
  // The variables behind the error, by name, in the order of its lines ("QUMA_RSU_KZV_TYPE").
  std::vector<std::string> variables;
};
NewConfigResult NewConfig();

// True for PAAS_ENV exactly "1", "t", "T", "TRUE", "true" or "True".
bool IsPaaSEnv();

// The first entry of params.device_config_files.files whose name ends with the lower-cased
// train type followed by ".yml"; "could not find device_config_%s.yml" otherwise.
Result<DeviceConfigFile> GetTrainConfig(const Config& config, std::string_view train_type);

// The device set whose key, upper-cased, equals the train type (else the sub type); keys
// are tried in sorted order. nullptr when none matches.
const DeviceMap* GetTypeConfig(const Config& config, const DeviceConfigs& configs);

// Receives the devices of a device file one at a time (ReadDeviceConfigs), in the order of
// the file: those written under a type key, then those merged in with `<<`. Nothing is
// handed on after an error.
class DeviceVisitor {
 public:
  virtual ~DeviceVisitor() = default;
  // A device of the set under `type`; its properties belong to the visitor now.
  virtual void Device(const std::string& type, const std::string& name, DeviceConfig device) = 0;
  // The set under `type` has ended (also when it has no device).
  virtual void TypeEnd(const std::string& /*type*/) {}
};

// Reads the device file at `path` device by device: each device is decoded and handed to
// `visitor` before the next is read, so that only one device's configuration is held at a
// time. Same errors, in the same order of precedence, as ReadWholeFile and then
// ParseDeviceConfigs give for the file: reading, then the text, then the YAML (wherever in
// the file), then the first device that does not decode. The devices handed on before an
// error are then of no use.
Result<> ReadDeviceConfigs(const std::string& path, DeviceVisitor& visitor,
                           std::vector<config::UnknownKey>* unknown = nullptr);

// Parses the text of a device file. `name` names the file in error texts. With `unknown`,
// the keys that name no field of a device or property are collected there, with paths
// from the file's top ("tvar.router.properties.up").
Result<DeviceConfigs> ParseDeviceConfigs(std::string_view text, std::string_view name,
                                         std::vector<config::UnknownKey>* unknown = nullptr);

}  // namespace varnel::service
