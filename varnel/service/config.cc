/*
 * Builds and checks the service's configuration and reads its device files. NewConfig fills the
 * train fields from the rolling stock getters; Config::Validate then applies the field rules of
 * FieldProblems, checks the URL, the listen address and the snmp section, and stores the URL it
 * accepted. Both gather their errors and report them together. Device files take another path: the
 * text is checked first, then a tree reader feeds DeviceDecoder, which hands finished devices to a
 * DeviceVisitor and keeps just its first error. BoundDurations changes the configuration in place
 * and returns notices instead of errors.
 */
#include "varnel/service/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <span>
#include <spanstream>

#include <boost/url/parse.hpp>
#include <fmt/ranges.h>

#include "varnel/base/strings.h"
#include "varnel/config/decode.h"
#include "varnel/config/suggest.h"
#include "varnel/rollingstock/rollingstock.h"

namespace varnel::service {
namespace {

// A type that could not be read stays empty here.
struct TrainTypes {
  std::string train_type;
  std::string sub_type;
};

// The train variables, by name, as the log names the one at fault.
constexpr std::string_view kTypeVariable = "QUMA_RSU_TYPE";
constexpr std::string_view kKzvTypeVariable = "QUMA_RSU_KZV_TYPE";
constexpr std::string_view kKzvSubTypeVariable = "QUMA_RSU_KZV_SUBTYPE";
constexpr std::string_view kSubTypeVariable = "QUMA_RSU_SUB_TYPE";
constexpr std::string_view kCoachesVariable = "QUMA_RSU_COACHES";
constexpr std::string_view kNumberVariable = "QUMA_RSU_NR";

// Not on the PaaS platform: the KZV typing scheme gives both types.
TrainTypes NewNonPaaSConfig(std::vector<Error>& errors, std::vector<std::string>& variables) {
  // Collected apart and joined at the end, so that two failures make one entry in the caller's
  // list.
  std::vector<Error> own;
  TrainTypes t;
  if (auto v = rollingstock::GetRollingStockRSUKZVType()) {
    t.train_type = *v;
  } else {
    own.push_back(Errorf("rolling stock kzv type: {}", v.error()));
    variables.emplace_back(kKzvTypeVariable);
  }
  if (auto v = rollingstock::GetRollingStockRSUKZVSubType()) {
    t.sub_type = *v;
  } else {
    own.push_back(Errorf("rolling stock kzv sub type: {}", v.error()));
    variables.emplace_back(kKzvSubTypeVariable);
  }
  if (!own.empty()) errors.push_back(Join(own));
  return t;
}

// Joins the type and the number of coaches: "PLD" with 4 coaches gives "PLD_4". When the number
// cannot be read the result is still "PLD_0", so a failure shows in `errors` and `variables`, not
// in the returned text.
std::string GetPLDSubType(const std::string& train_type, std::vector<Error>& errors,
                          std::vector<std::string>& variables) {
  uint64_t coaches = 0;
  if (auto v = rollingstock::GetRollingStockRSUCoaches()) {
    coaches = *v;
  } else {
    errors.push_back(Errorf("rolling stock coaches: {}", v.error()));
    variables.emplace_back(kCoachesVariable);
  }
  return fmt::format("{}_{}", train_type, coaches);
}

// Like GetPLDSubType, but the first part is the sub type variable: "X" with 7 coaches gives "X_7".
// Both values are tried even if the first fails, and with neither the result is "_0" beside one
// joined error.
std::string GetTVARSubType(std::vector<Error>& errors, std::vector<std::string>& variables) {
  std::vector<Error> own;
  std::string base;
  uint64_t coaches = 0;
  if (auto v = rollingstock::GetRollingStockRSUSubType()) {
    base = *v;
  } else {
    own.push_back(Errorf("rolling stock sub type: {}", v.error()));
    variables.emplace_back(kSubTypeVariable);
  }
  if (auto v = rollingstock::GetRollingStockRSUCoaches()) {
    coaches = *v;
  } else {
    own.push_back(Errorf("rolling stock coaches: {}", v.error()));
    variables.emplace_back(kCoachesVariable);
  }
  if (!own.empty()) errors.push_back(Join(own));
  return fmt::format("{}_{}", base, coaches);
}

// One line of the field report.
Error FieldError(std::string_view field, std::string_view tag) {
  // The second name is the part after the last dot: "Params.Module" is reported as
  // 'Config.Params.Module' and then as 'Module'. A field without a dot is used whole.
  return Errorf("Key: 'Config.{}' Error:Field validation for '{}' failed on the '{}' tag", field,
                field.substr(field.rfind('.') == std::string_view::npos ? 0 : field.rfind('.') + 1),
                tag);
}

// The largest TCP port number.
constexpr std::uint32_t kMaxPort = 65535;

// A URL's port, when it has one, is decimal digits within 0..kMaxPort (an empty port, as in
// "http://host:/", is allowed as the URL grammar does). The parser ends the port at the
// first character that is not a digit and takes the rest as the path, so "host:-1/x" has an
// empty port and the path "-1/x"; after an authority a path must begin with "/".
Result<> CheckPort(const boost::urls::url_view& url) {
  // A relative reference such as "/status" has no host and so no port to check.
  if (!url.has_authority()) return {};
  const std::string_view path = url.encoded_path();
  // What stands before the first slash of the path. It is empty for an ordinary URL; for
  // "host:-1/x" it is "-1".
  const std::string_view rest = path.substr(0, path.find('/'));
  // Puts the port together again as it was written, so that the stray character is met by the loop
  // and shown in the error.
  const std::string port = std::string(url.port()) + std::string(rest);
  // A port that is present but empty passes this line, runs through the loop zero times and is
  // accepted with the value 0.
  if (!url.has_port() && rest.empty()) return {};
  std::uint32_t value = 0;
  for (const char c : port) {
    // Testing the value before each further digit keeps it from overflowing, however long the port
    // is: it can reach at most 65535 * 10 + 9.
    if (c < '0' || c > '9' || value > kMaxPort) {
      return Fail(Errorf("invalid port \":{}\" after host", port));
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // The loop tests the value only ahead of the next digit, so the last digit needs this test:
  // "65536" gets through the loop and is refused here.
  if (value > kMaxPort) return Fail(Errorf("invalid port \":{}\" after host", port));
  return {};
}

}  // namespace

// Accepts just these spellings of true. An unset variable or another text, such as "yes" or
// "tRUE", counts as not being on the platform.
bool IsPaaSEnv() {
  const char* v = std::getenv("PAAS_ENV");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Goes on after a failure, so one call reports every train variable at fault. The result carries
// the configuration as far as it could be filled even when its error is set.
NewConfigResult NewConfig() {
  NewConfigResult result;
  Config& cfg = result.config;
  std::vector<Error> errors;

  std::vector<std::string>& variables = result.variables;
  std::string train_type;
  // Read in both environments: a failure is reported even where the KZV type replaces the value
  // below.
  if (auto v = rollingstock::GetRollingStockRSUType()) {
    train_type = *v;
  } else {
    errors.push_back(Errorf("rolling stock type: {}", v.error()));
    variables.emplace_back(kTypeVariable);
  }
  std::string sub_type;
  // On the platform, a type other than PLD and TVAR leaves the sub type empty and adds no error
  // here; the field rules report it as required when the train fields are checked.
  if (!IsPaaSEnv()) {
    TrainTypes t = NewNonPaaSConfig(errors, variables);
    train_type = t.train_type;
    sub_type = t.sub_type;
  } else if (train_type == "PLD") {
    sub_type = GetPLDSubType(train_type, errors, variables);
  } else if (train_type == "TVAR") {
    sub_type = GetTVARSubType(errors, variables);
  }
  cfg.train_type = train_type;
  cfg.sub_train_type = sub_type;

  if (auto v = rollingstock::GetRollingStockNumber()) {
    cfg.rolling_stock_number = *v;
  } else {
    errors.push_back(Errorf("rolling stock number: {}", v.error()));
    variables.emplace_back(kNumberVariable);
  }
  if (!errors.empty()) result.error = Join(errors);
  return result;
}

bool IsValidListenAddress(std::string_view address) {
  if (address.empty() || address == "localhost") return true;
  // inet_pton stops at a NUL, so a text holding any control character is refused first.
  if (std::any_of(address.begin(), address.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  in_addr v4{};
  in6_addr v6{};
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return ::inet_pton(AF_INET6, std::string(address.substr(1, address.size() - 2)).c_str(), &v6) ==
           1;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

Result<> Config::Validate() { return Validate(TrainFields::kCheck); }

std::string FieldProblem::ReportLine() const { return FieldError(field, tag).Text(); }

// Lists the problems in a fixed order. Each has the field's name for the report line and its key
// in the file; the train fields have an empty key, as they do not come from the file.
std::vector<FieldProblem> FieldProblems(const Config& config, Config::TrainFields train) {
  std::vector<FieldProblem> out;
  auto required_text = [&](std::string field, std::string key, const std::string& v) {
    if (v.empty()) out.push_back({std::move(field), std::move(key), "required"});
  };
  // Zero counts as not set. A negative duration is a problem only where `positive` is asked for,
  // so -1s passes for the two time-outs but gives "gt" for an interval.
  auto required_duration = [&](std::string field, std::string key, Duration d, bool positive) {
    if (d.count() == 0) {
      out.push_back({std::move(field), std::move(key), "required"});
    } else if (positive && d.count() < 0) {
      out.push_back({std::move(field), std::move(key), "gt"});
    }
  };
  const Params& params = config.params;
  required_text("DesignationFile", "designation_file", config.designation_file);
  // Zero stands for a port that was not given.
  if (config.service.port == 0) out.push_back({"Service.Port", "service.port", "required"});
  required_text("Params.Module", "params.module", params.module);
  required_text("Params.DeviceMonitoringLogicServiceURL",
                "params.device_monitoring_logic_service_url",
                params.device_monitoring_logic_service_url);
  required_duration("Params.DeviceReconnectTimeout", "params.device_reconnect_timeout",
                    params.device_reconnect_timeout, false);
  required_duration("Params.OfflineBackoffTimeout", "params.offline_backoff_timeout",
                    params.offline_backoff_timeout, false);
  required_text("Params.DeviceConfigFiles.BaseDirectory",
                "params.device_config_files.base_directory",
                params.device_config_files.base_directory);
  // The list itself must be there, but an empty list passes.
  if (!params.device_config_files.files) {
    out.push_back(
        {"Params.DeviceConfigFiles.Files", "params.device_config_files.files", "required"});
  } else {
    const auto& files = *params.device_config_files.files;
    for (size_t i = 0; i < files.size(); ++i) {
      // The index names the entry at fault, as in
      // "Params.DeviceConfigFiles.Files[0].Intervals.Send".
      const std::string field = fmt::format("Params.DeviceConfigFiles.Files[{}].", i);
      const std::string key = fmt::format("params.device_config_files.files[{}].", i);
      required_text(field + "Name", key + "name", files[i].name);
      // A periodic task needs a positive interval, so negative ones are refused here.
      required_duration(field + "Intervals.Send", key + "intervals.send", files[i].intervals.send,
                        true);
      required_duration(field + "Intervals.Fetch", key + "intervals.fetch",
                        files[i].intervals.fetch, true);
    }
  }
  if (train == Config::TrainFields::kCheck) {
    required_text("TrainType", "", config.train_type);
    required_text("SubTrainType", "", config.sub_train_type);
    required_text("RollingStockNumber", "", config.rolling_stock_number);
  }
  return out;
}

// Words a problem for the person editing the file: the last part of the key, and where it is or
// should be. "params.device_config_files.files[0].intervals.send" is shown as "send".
std::string DescribeInFile(const FieldProblem& problem, const config::Tree& tree) {
  const std::string_view key = problem.key;
  const std::string_view last =
      key.substr(key.rfind('.') == std::string_view::npos ? 0 : key.rfind('.') + 1);
  const config::Location at = config::Locate(tree, key);
  // The key is there, so its value is at fault: below zero for the tag "gt", otherwise empty or
  // zero.
  if (at.exists) {
    const std::string what = problem.tag == "gt" ? "must be positive" : "has no value";
    if (at.line == 0) {
      return fmt::format("required key \"{}\" {} (set by an environment variable)", last, what);
    }
    return fmt::format("required key \"{}\" {} (line {})", last, what, at.line);
  }
  // With no enclosing section found there is no line to point at; otherwise the line given is that
  // of the nearest section.
  if (at.nearest.empty()) return fmt::format("required key \"{}\" missing", last);
  return fmt::format("required key \"{}\" missing under \"{}\" (line {})", last, at.nearest,
                     at.line);
}

// The path "params" and the key "modul" give "params.modul"; a key at the top level stands alone.
std::string KeyPath(const config::UnknownKey& unknown) {
  return unknown.path.empty() ? unknown.key : unknown.path + "." + unknown.key;
}

std::string DescribeUnknownKey(const config::UnknownKey& unknown) {
  if (const auto near = config::Resemble(unknown.key, unknown.known)) {
    return fmt::format("unknown key \"{}\", did you mean \"{}\"?", unknown.key, *near);
  }
  return fmt::format("unknown key \"{}\"", unknown.key);
}

// Logs one warning for each unknown key and fails nothing.
void WarnUnknownKeys(std::string_view file, const std::vector<config::UnknownKey>& unknown,
                     std::string_view env_prefix, const config::Environment& env) {
  for (const config::UnknownKey& u : unknown) {
    const std::string key = KeyPath(u);
    log::Fields fields;
    // A key with a line is reported with its file. One without came from the environment, so the
    // variables that set it are named instead.
    if (u.line > 0) {
      fields.push_back({"file", std::string(file)});
      fields.push_back({"line", static_cast<int64_t>(u.line)});
    } else {
      const std::vector<std::string> variables = config::VariablesSetting(env_prefix, env, key);
      fields.push_back({"variable", fmt::format("{}", fmt::join(variables, ", "))});
    }
    fields.push_back({"key", key});
    if (const auto near = config::Resemble(u.key, u.known)) {
      fields.push_back({"did_you_mean", *near});
    }
    log::WithFields(fields).Warn("unknown configuration key ignored");
  }
}

// Runs all the checks even after one has failed and returns the errors joined. It also changes the
// object: the accepted URL is set only when both parsing and the port check succeed, and a value
// from an earlier call does not survive a failure.
Result<> Config::Validate(TrainFields train) {
  std::vector<Error> errors;

  // Field rules.
  std::vector<Error> fields;
  for (const FieldProblem& p : FieldProblems(*this, train)) {
    fields.push_back(FieldError(p.field, p.tag));
  }
  if (!fields.empty()) errors.push_back(Join(fields));

  // The device monitoring logic URL: any valid URL or relative reference.
  device_monitoring_logic_url.reset();
  // An empty text is a valid relative reference, so a missing URL is reported by the field rules
  // alone.
  auto url = boost::urls::parse_uri_reference(params.device_monitoring_logic_service_url);
  if (!url) {
    errors.push_back(
        Errorf("invalid configuration device_monitoring_logic_service_url: parse \"{}\": {}",
               params.device_monitoring_logic_service_url, url.error().message()));
  } else if (auto port = CheckPort(*url); !port) {
    errors.push_back(
        Errorf("invalid configuration device_monitoring_logic_service_url: parse \"{}\": {}",
               params.device_monitoring_logic_service_url, port.error()));
  } else {
    // The parse result is only a view of the configured text, so a copy is stored.
    device_monitoring_logic_url = std::string(url->buffer());
  }

  if (!IsValidListenAddress(service.listen_address)) {
    std::string shown;  // control characters as \xNN
    for (const char c : service.listen_address) {
      const auto byte = static_cast<unsigned char>(c);
      // Keeps the error readable on one line: a newline in the address is shown as \x0a.
      shown += byte < 0x20 || byte == 0x7f ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
    }
    errors.push_back(
        Errorf("invalid configuration service.listen_address: \"{}\" is neither an IP address "
               "nor localhost",
               shown));
  }

  // The snmp section; an absent one has no credential sets.
  const snmp::Config empty_snmp;
  if (auto r = (snmp ? *snmp : empty_snmp).Validate(); !r) {
    errors.push_back(Errorf("snmp: {}", r.error()));
  }

  if (!errors.empty()) return Fail(Join(errors));
  return {};
}

// Returns a copy of the first file whose name ends in the lower-cased type and ".yml": "TVAR"
// finds "device_config_tvar.yml". The file names are compared as written, so one in capitals is
// not found.
Result<DeviceConfigFile> GetTrainConfig(const Config& config, std::string_view train_type) {
  const std::string t = AsciiLower(train_type);
  const std::string suffix = t + ".yml";
  if (config.params.device_config_files.files) {
    for (const DeviceConfigFile& file : *config.params.device_config_files.files) {
      if (file.name.ends_with(suffix)) return file;
      log::Debugf("ignoring device config file {}", file.name);
    }
  }
  return Fail(Errorf("could not find device_config_{}.yml", t));
}

// Returns the first set whose upper-cased key equals the train type or the sub type. The two types
// are compared as they stand, so they must be in capitals to match. The pointer leads into
// `configs` and is valid only as long as that entry is; null means that no key fits.
const DeviceMap* GetTypeConfig(const Config& config, const DeviceConfigs& configs) {
  for (const auto& [key, devices] : configs) {
    const std::string upper = AsciiUpper(key);
    if (upper == config.train_type) return &devices;
    if (upper == config.sub_train_type) return &devices;
  }
  return nullptr;
}

namespace {

// Decodes the pieces of a device file as the tree reader hands them on, one device at a
// time, and passes each device to the visitor. Keeps the first error and ignores what follows
// (the reader goes on, so that a YAML error later in the file still takes precedence).
class DeviceDecoder final : public config::TreeSink {
 public:
  // Copies the name but refers to the visitor and the list, which must outlive the decoder.
  // `unknown` may be null.
  DeviceDecoder(std::string_view name, DeviceVisitor& visitor,
                std::vector<config::UnknownKey>* unknown)
      : name_(name), visitor_(visitor), unknown_(unknown) {}

  // Meant to be called once, after the reader has finished, as it moves the error out.
  std::optional<Error> TakeError() { return std::move(error_); }

  // Takes a type whose devices arrive together in one tree.
  void OnEntry(const std::string& type, config::Tree value) override {
    if (error_) return;
    if (!value.IsMap()) {
      // A null set is an empty one; anything else is refused as the decoder refuses it.
      DeviceMap none;
      // Decoding into an unused map serves as the check of the value. A null passes, and the
      // visitor still hears of the type through TypeEnd.
      if (!Check(Decode(value, name_ + "." + type, none))) return;
      visitor_.TypeEnd(type);
      return;
    }
    for (const auto& [name, device] : value.entries) {
      DecodeDevice(type, name, device);
      // Leaves before TypeEnd, so a visitor is not told that a type is complete when one of its
      // devices failed.
      if (error_) return;
    }
    visitor_.TypeEnd(type);
  }

  // Takes the devices of a type one by one; OnInnerEnd then closes the type. No more than one
  // device's tree is passed in at a time.
  void OnInnerEntry(const std::string& type, const std::string& name, config::Tree value) override {
    DecodeDevice(type, name, value);
  }

  void OnInnerEnd(const std::string& type) override {
    if (!error_) visitor_.TypeEnd(type);
  }

  // Takes a document that arrives whole. A null one holds no types and is no error.
  void OnTop(config::Tree top) override {
    if (error_ || top.kind == config::Tree::Kind::kNull) return;
    DeviceConfigs all;
    // Everything is decoded before the first device is passed on, so on this path a failure leaves
    // the visitor without any device.
    if (!Check(Decode(top, name_, all))) return;
    for (auto& [type, devices] : all) {
      for (auto& [name, device] : devices) visitor_.Device(type, name, std::move(device));
      visitor_.TypeEnd(type);
    }
  }

 private:
  // The path names the place in error texts, as in "file.yml.tvar.router". The visitor gets a
  // device only once it has been decoded completely.
  void DecodeDevice(const std::string& type, const std::string& name, const config::Tree& value) {
    if (error_) return;
    DeviceConfig device;
    if (!Check(Decode(value, name_ + "." + type + "." + name, device))) return;
    visitor_.Device(type, name, std::move(device));
  }

  template <typename T>
  Result<> Decode(const config::Tree& node, const std::string& path, T& out) {
    // Turns what the decoding throws into an error with the file's name, so that no exception
    // passes up through the tree reader.
    try {
      return config::DecodeNode(node, path, out, config::Mode::kStrict, nullptr, unknown_);
    } catch (const std::exception& e) {
      return Fail(Errorf("{}: {}", name_, e.what()));
    }
  }

  // Stores a failure and answers whether decoding may go on. The callers return early once an
  // error is held, which is what keeps the first one from being overwritten.
  bool Check(Result<> r) {
    if (!r) error_ = std::move(r.error());
    return !error_;
  }

  const std::string name_;
  DeviceVisitor& visitor_;
  std::vector<config::UnknownKey>* const unknown_;
  std::optional<Error> error_;
};

// The device file in `in`, its text already checked.
Result<> StreamDeviceConfigs(std::istream& in, std::string_view name, DeviceVisitor& visitor,
                             std::vector<config::UnknownKey>* unknown) {
  // The list may already hold keys from other files; only those added from here on have their
  // paths shortened.
  const std::size_t first_unknown = unknown != nullptr ? unknown->size() : 0;
  DeviceDecoder decoder(name, visitor, unknown);
  if (auto r = config::StreamTree(in, name, decoder); !r) return r;
  if (std::optional<Error> error = decoder.TakeError()) return Fail(std::move(*error));
  // The decoder's paths begin with the file's name, as its error texts do.
  if (unknown != nullptr) {
    const std::string prefix = std::string(name) + ".";
    for (std::size_t i = first_unknown; i < unknown->size(); ++i) {
      std::string& path = (*unknown)[i].path;
      // Turns "file.yml.tvar.router" into "tvar.router", the path as it reads inside the file.
      if (path.starts_with(prefix)) path.erase(0, prefix.size());
    }
  }
  return {};
}

// Collects a whole device file.
class DeviceCollector final : public DeviceVisitor {
 public:
  void Device(const std::string& type, const std::string& name, DeviceConfig device) override {
    // A second device with the same type and name replaces the first.
    configs[type][name] = std::move(device);
  }
  // Looking the type up creates an empty set for a type without devices and leaves an existing set
  // as it is.
  void TypeEnd(const std::string& type) override { (void)configs[type]; }
  DeviceConfigs configs;
};

}  // namespace

// Goes through the file twice, first to check the text and then to decode it, without holding it
// whole here. The visitor is called only if the first pass found nothing, but it may have received
// devices before a later error is returned.
Result<> ReadDeviceConfigs(const std::string& path, DeviceVisitor& visitor,
                           std::vector<config::UnknownKey>* unknown) {
  // First the text, as a whole: its errors come before those of the YAML.
  config::YamlTextCheck check(path);
  std::optional<Error> text_error;
  // A text error is kept, not returned, so the rest is still read and a failure to read the file
  // is reported in its place.
  auto read = config::ReadFilePieces(path, [&](std::string_view piece) -> Result<> {
    if (!text_error) {
      if (auto r = check.Feed(piece); !r) text_error = std::move(r.error());
    }
    return {};
  });
  if (!read) return read;
  if (!text_error) {
    // Asks for what only the end of the text can show, which has no meaning once a piece has
    // failed.
    if (auto r = check.End(); !r) text_error = std::move(r.error());
  }
  if (text_error) return Fail(std::move(*text_error));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot open the file again", path));
  return StreamDeviceConfigs(in, path, visitor, unknown);
}

// The same order of checks for a text in memory, with the devices collected into one map. On an
// error the devices gathered so far are dropped.
Result<DeviceConfigs> ParseDeviceConfigs(std::string_view text, std::string_view name,
                                         std::vector<config::UnknownKey>* unknown) {
  if (auto r = config::CheckYamlText(text, name); !r) return Fail(std::move(r.error()));
  // The stream reads the caller's text in place, without a copy.
  std::ispanstream in{std::span<const char>(text.data(), text.size())};
  DeviceCollector collector;
  if (auto r = StreamDeviceConfigs(in, name, collector, unknown); !r) {
    return Fail(std::move(r.error()));
  }
  // A member is not moved on return by itself; without std::move the whole map would be copied.
  return std::move(collector.configs);
}

std::string DurationNotice::Message() const {
  switch (kind) {
    case Kind::kCapped:
      return fmt::format("interval too long: {}", text);
    case Kind::kTooShort:
      break;
  }
  return fmt::format("interval or time-out below {}: {}", FormatDuration(kMinPlausibleDuration),
                     text);
}

// Lowers a duration above the maximum to it and says so. One that is positive but implausibly
// short is reported and left unchanged; zero and negative ones give no notice, as they belong to
// the field rules.
std::optional<DurationNotice> BoundDuration(std::string key, Duration& d) {
  if (d > kMaxInterval) {
    // The text is made before `d` is overwritten, so that it shows the configured duration.
    DurationNotice notice{DurationNotice::Kind::kCapped, std::move(key),
                          fmt::format("{} is longer than {}; using {}", FormatDuration(d),
                                      FormatDuration(kMaxInterval), FormatDuration(kMaxInterval))};
    d = kMaxInterval;
    return notice;
  }
  if (d > Duration::zero() && d < kMinPlausibleDuration) {
    // "5ns" -> the number 5 and what it probably meant, 5s.
    const std::string formatted = FormatDuration(d);
    // Cuts the unit off at the first character that is neither a digit nor a dot. For 5ns the
    // notice reads "5 is 5ns; write 5s".
    const std::string number = formatted.substr(0, formatted.find_first_not_of("0123456789."));
    return DurationNotice{DurationNotice::Kind::kTooShort, std::move(key),
                          fmt::format("{} is {}; write {}s", number, formatted, number)};
  }
  return std::nullopt;
}

// Bounds every duration listed here, in this order, and returns one notice for each that was
// capped or looks too short. A duration added to the configuration is bounded only if it is added
// here as well.
std::vector<DurationNotice> BoundDurations(Config& config) {
  std::vector<DurationNotice> out;
  auto bound = [&](std::string key, Duration& d) {
    if (auto notice = BoundDuration(std::move(key), d)) out.push_back(std::move(*notice));
  };
  bound("params.device_reconnect_timeout", config.params.device_reconnect_timeout);
  bound("params.offline_backoff_timeout", config.params.offline_backoff_timeout);
  // An absent file list or chain monitoring section has nothing to bound and is passed over.
  if (config.params.device_config_files.files) {
    auto& files = *config.params.device_config_files.files;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string key = fmt::format("params.device_config_files.files[{}].intervals.", i);
      bound(key + "send", files[i].intervals.send);
      bound(key + "fetch", files[i].intervals.fetch);
    }
  }
  if (config.chain_monitoring) {
    bound("chainmonitoring.flush_interval", config.chain_monitoring->flush_interval);
    bound("chainmonitoring.aggregation_interval", config.chain_monitoring->aggregation_interval);
  }
  return out;
}

}  // namespace varnel::service
