#include "varnel/check/check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "varnel/chainmonitoring/spooler.h"
#include "varnel/config/decode.h"
#include "varnel/config/suggest.h"
#include "varnel/config/tree.h"
#include "varnel/device/assembly.h"
#include "varnel/device/config.h"
#include "varnel/device/properties.h"
#include "varnel/log/log.h"
#include "varnel/metrics/config.h"
#include "varnel/snmp/client.h"
#include "varnel/snmp/config.h"
#include "varnel/snmp/engine.h"

namespace varnel::check {
namespace {

// The file part of a problem with the train's environment.
constexpr std::string_view kEnvironmentFile = "environment";
// The key under which the device files name a device's properties.
constexpr std::string_view kPropertiesKey = "properties";

// "SECTION/DEVICE/PROPERTY", leaving out the empty parts.
std::string Where(std::string_view section, std::string_view device = {},
                  std::string_view property = {}) {
  std::string out;
  for (const std::string_view part : {section, device, property}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// `line` without a repetition of `file`: a leading "FILE: " goes, and " FILE:" becomes ":".
std::string WithoutFile(std::string_view file, std::string_view line) {
  std::string out(line);
  if (file.empty() || file == kEnvironmentFile) return out;
  const std::string lead = std::string(file) + ": ";
  if (out.starts_with(lead)) return out.substr(lead.size());
  const std::string inner = " " + std::string(file) + ":";
  if (const std::size_t at = out.find(inner); at != std::string::npos) {
    out.replace(at, inner.size(), ":");
  }
  return out;
}

// " (line N)" for a known line, else nothing.
std::string OnLine(int line) { return line > 0 ? fmt::format(" (line {})", line) : std::string(); }

class Collector {
 public:
  explicit Collector(Report& report) : report_(report) {}

  // An error of several lines (joined errors) is one problem per line. The file heads the
  // line, so a text that names it again ("FILE: yaml: ...", "open FILE: ...") loses that.
  void Add(Severity severity, std::string_view file, std::string_view where,
           std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      if (end > 0) {
        report_.problems.push_back({severity, std::string(file), std::string(where),
                                    WithoutFile(file, text.substr(0, end))});
      }
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  void Error(std::string_view file, std::string_view where, const varnel::Error& err) {
    Add(Severity::kError, file, where, err.Text());
  }
  void Error(std::string_view file, std::string_view where, std::string_view text) {
    Add(Severity::kError, file, where, text);
  }
  void Warning(std::string_view file, std::string_view where, std::string_view text) {
    Add(Severity::kWarning, file, where, text);
  }

 private:
  Report& report_;
};

bool TrainGiven(const service::Config& config) {
  return !config.train_type.empty() || !config.sub_train_type.empty() ||
         !config.rolling_stock_number.empty();
}

bool IsSet(const config::Environment& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [name](std::string_view entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

// A pass phrase the credential's level uses: too short is an error; missing is a warning when
// the variables that would set it are simply absent (as in the depot), an error otherwise, and
// an error too when this train's devices use the credential (`used_by_train`): with the train's
// variables set the check stands for the train, where those devices would fail to poll.
void CheckPassPhrase(Collector& out, const Input& in, std::string_view credential,
                     std::string_view which, const std::string& pass, bool used_by_train) {
  if (pass.size() >= snmp::kMinPassPhraseLength) return;
  const std::string where = fmt::format("snmp.credentials.{}", credential);
  if (!pass.empty()) {
    out.Error(in.config_path, where,
              fmt::format("{} pass phrase shorter than {} characters", which,
                          snmp::kMinPassPhraseLength));
    return;
  }
  const std::string key = fmt::format("{}.{}_pass", where, which);
  std::vector<std::string> variables;
  for (const auto& [variable, target] : in.mapping) {
    if (target == key) variables.push_back(variable);
  }
  const bool any_set = std::any_of(variables.begin(), variables.end(),
                                   [&](const std::string& v) { return IsSet(in.env, v); });
  if (!variables.empty() && !any_set) {
    const std::string text =
        fmt::format("{} pass phrase missing: {} not set", which, fmt::join(variables, " or "));
    if (used_by_train) {
      out.Error(in.config_path, where, text + "; this train's devices use it");
    } else {
      out.Warning(in.config_path, where, text);
    }
  } else {
    out.Error(in.config_path, where, fmt::format("{} pass phrase missing", which));
  }
}

// Every credential set: the version, the level and protocol names, the pass phrases the level
// uses. `train_uses`: the credential sets this train's devices use (none without a train).
void CheckCredentials(Collector& out, const Input& in, const service::Config& cfg,
                      const std::set<std::string>& train_uses) {
  if (!cfg.snmp) return;  // Validate reports the missing default set
  for (const auto& [name, credential] : cfg.snmp->credentials) {
    const std::string where = fmt::format("snmp.credentials.{}", name);
    auto version = snmp::ConvertVersion(credential.version);
    if (!version) {
      out.Error(in.config_path, where, version.error());
      continue;
    }
    if (*version != snmp::SnmpVersion::kV3) continue;
    auto flags = snmp::ConvertSecurityLevel(credential.security_level);
    auto auth = snmp::ConvertAuthProtocol(credential.auth_protocol);
    auto priv = snmp::ConvertPrivProtocol(credential.priv_protocol);
    if (!flags) out.Error(in.config_path, where, flags.error());
    if (!auth) out.Error(in.config_path, where, auth.error());
    if (!priv) out.Error(in.config_path, where, priv.error());
    if (!flags || !auth || !priv) continue;
    snmp::SessionParams params;
    params.version = *version;
    params.flags = *flags;
    params.auth = *auth;
    params.priv = *priv;
    const bool used = train_uses.contains(name);
    if (snmp::NeedsAuthPassPhrase(params)) {
      CheckPassPhrase(out, in, name, "auth", credential.auth_pass, used);
    }
    if (snmp::NeedsPrivPassPhrase(params)) {
      CheckPassPhrase(out, in, name, "priv", credential.priv_pass, used);
    }
  }
}

// The keys of the service file (and its environment variables) that name nothing: an error
// when a known key at the same level lies near (a misspelling the service would ignore), else
// a warning. A key from a variable is named by the variable, never by its value.
void CheckUnknownKeys(Collector& out, const Input& in,
                      const std::vector<config::UnknownKey>& unknown) {
  for (const config::UnknownKey& u : unknown) {
    const bool near = config::Suggest(u.key, u.known).has_value();
    std::string file = in.config_path;
    std::string where = u.path;
    std::string text = service::DescribeUnknownKey(u) + OnLine(u.line);
    if (u.line == 0) {
      file = kEnvironmentFile;
      const std::string key = service::KeyPath(u);
      where = fmt::format("{}", fmt::join(config::VariablesSetting(in.prefix, in.env, key), ", "));
      text = fmt::format("{} ({})", service::DescribeUnknownKey(u), key);
    }
    if (near) {
      out.Error(file, where, text);
    } else {
      out.Warning(file, where, text);
    }
  }
}

// The sections set up after the configuration is loaded: logging, chain monitoring, metrics.
void CheckSections(Collector& out, const Input& in, const service::Config& cfg) {
  const logging::Config& logging = cfg.logging;
  if (!logging.disable_stdout && !log::ParseLevel(logging.stdout_level)) {
    out.Warning(
        in.config_path, "logging.stdout_level",
        fmt::format("failed to parse stdout loglevel {}, using error level", logging.stdout_level));
  }
  for (std::size_t i = 0; i < logging.log_files.size(); ++i) {
    const logging::LogFile& file = logging.log_files[i];
    if (file.level_filter && !log::ParseLevel(*file.level_filter)) {
      out.Warning(in.config_path, fmt::format("logging.log_files[{}].level_filter", i),
                  fmt::format("failed to parse loglevel {} for {}, using info as default",
                              *file.level_filter, file.filename));
    }
  }
  if (auto r = chainmonitoring::Validate(cfg.chain_monitoring.get()); !r) {
    out.Error(in.config_path, "chainmonitoring",
              fmt::format("failed to configure chain monitoring: {}", r.error()));
  }
  // Without the section the service logs an error and carries on without metrics.
  if (!cfg.metrics) {
    out.Warning(in.config_path, "metrics",
                fmt::format("cannot configure metrics: {}; the service runs without metrics",
                            metrics::kErrConfigNil));
  } else if (const Result<> metrics = cfg.metrics->Validate(); !metrics) {
    out.Error(in.config_path, "metrics",
              fmt::format("cannot configure metrics: {}", metrics.error()));
  }
}

// The device, section, property (as far as they apply) of a key path in a device file.
std::string WhereInDeviceFile(const std::vector<std::string>& path) {
  const std::string_view section = !path.empty() ? std::string_view(path[0]) : "";
  const std::string_view device = path.size() > 1 ? std::string_view(path[1]) : "";
  const std::string_view property =
      path.size() > 3 && path[2] == kPropertiesKey ? std::string_view(path[3]) : "";
  return Where(section, device, property);
}

// The text of a decoding error where a node has the wrong shape.
template <typename T>
std::optional<Error> ShapeError(const config::Tree& node, const std::string& path) {
  T value{};
  auto r = config::DecodeNode(node, path, value, config::Mode::kStrict);
  if (r) return std::nullopt;
  return std::move(r.error());
}

class DeviceFileChecker {
 public:
  DeviceFileChecker(Collector& out, Report& report, const Input& in, const service::Config& cfg)
      : out_(out), report_(report), in_(in), cfg_(cfg) {}

  // Reads, parses and checks one device file; the devices as decoded, or nothing when the
  // file cannot be read or parsed.
  std::optional<service::DeviceConfigs> Run(const std::string& path) {
    auto text = in_.fs != nullptr ? (*in_.fs)(path) : config::ReadWholeFile(path);
    if (!text) {
      out_.Error(path, "", text.error());
      return std::nullopt;
    }
    std::vector<config::DuplicateKey> duplicates;
    auto tree = config::ParseTree(*text, path, &duplicates);
    if (!tree) {
      out_.Error(path, "", tree.error());
      return std::nullopt;
    }
    for (const config::DuplicateKey& dup : duplicates) ReportDuplicate(path, dup);
    service::DeviceConfigs configs;
    if (tree->kind == config::Tree::Kind::kNull) return configs;
    if (!tree->IsMap()) {
      out_.Error(path, "", *ShapeError<service::DeviceConfigs>(*tree, path));
      return std::nullopt;
    }
    for (const auto& [section, devices] : tree->entries) {
      service::DeviceMap& map = configs[section];
      if (devices.kind == config::Tree::Kind::kNull) continue;
      if (!devices.IsMap()) {
        out_.Error(path, Where(section), *ShapeError<service::DeviceMap>(devices, section));
        continue;
      }
      for (const auto& [name, device] : devices.entries) {
        map[name] = CheckDevice(path, section, name, device);
      }
    }
    return configs;
  }

 private:
  void ReportDuplicate(const std::string& path, const config::DuplicateKey& dup) {
    std::vector<std::string> full = dup.path;
    full.push_back(dup.key);
    std::string text;
    if (full.size() == 1) {
      text = fmt::format("section written more than once (line {})", dup.line);
    } else if (full.size() == 2) {
      text = fmt::format("device name written more than once in the section (line {})", dup.line);
    } else if (full.size() == 4 && full[2] == kPropertiesKey) {
      text = fmt::format("property written more than once (line {})", dup.line);
    } else {
      text = fmt::format("key \"{}\" written more than once (line {})", dup.key, dup.line);
    }
    out_.Error(path, WhereInDeviceFile(full), text);
  }

  // Decodes a device field by field and each property on its own, so that every problem is
  // found and placed, then checks it as the service builds it.
  service::DeviceConfig CheckDevice(const std::string& path, const std::string& section,
                                    const std::string& name, const config::Tree& node) {
    ++report_.devices;
    const std::string where = Where(section, name);
    service::DeviceConfig device;
    if (node.kind != config::Tree::Kind::kNull && !node.IsMap()) {
      out_.Error(path, where, *ShapeError<service::DeviceConfig>(node, name));
      return device;
    }
    config::Tree fields = config::Tree::Map();
    const config::Tree* properties = nullptr;
    for (const auto& [key, value] : node.entries) {
      if (key == kPropertiesKey) {
        properties = &value;
      } else {
        fields.Append(key, value);
      }
    }
    std::vector<Error> errors;
    std::vector<config::UnknownKey> unknown;
    // Every error is also in `errors`, reported below.
    (void)config::DecodeNode(fields, "", device, config::Mode::kStrict, &errors, &unknown);
    for (const Error& e : errors) out_.Error(path, where, e);
    ReportUnknown(path, where, unknown);
    Lines lines;
    lines.device = node.line;
    for (const auto& [key, value] : node.entries) lines.keys[key] = value.line;
    if (properties != nullptr && properties->kind != config::Tree::Kind::kNull) {
      if (!properties->IsMap()) {
        out_.Error(path, where,
                   *ShapeError<std::map<std::string, service::DeviceProperty>>(
                       *properties, std::string(kPropertiesKey)));
      } else {
        for (const auto& [property, rules] : properties->entries) {
          const std::string at = Where(section, name, property);
          service::DeviceProperty& target = device.properties[property];
          lines.properties[property] = rules.line;
          if (const config::Tree* oid = rules.IsMap() ? rules.Find("oid") : nullptr) {
            lines.oids[property] = oid->line;
          }
          if (rules.kind != config::Tree::Kind::kNull && !rules.IsMap()) {
            out_.Error(path, at, *ShapeError<service::DeviceProperty>(rules, property));
            continue;
          }
          errors.clear();
          unknown.clear();
          // Every error is also in `errors`, reported below.
          (void)config::DecodeNode(rules, "", target, config::Mode::kStrict, &errors, &unknown);
          for (const Error& e : errors) out_.Error(path, at, e);
          ReportUnknown(path, at, unknown);
        }
      }
    }
    report_.properties += device.properties.size();
    CheckSettings(path, section, name, device, lines);
    return device;
  }

  // Where a device's parts were written.
  struct Lines {
    int device = 0;
    std::map<std::string, int> keys;        // the device's own keys
    std::map<std::string, int> properties;  // by property name
    std::map<std::string, int> oids;        // a property's oid key
    [[nodiscard]] int Of(const std::map<std::string, int>& m, const std::string& key) const {
      const auto it = m.find(key);
      return it != m.end() ? it->second : device;
    }
  };

  // An unknown key near a known one is an error (a misspelling the service would silently
  // ignore); any other a warning.
  void ReportUnknown(const std::string& path, const std::string& where,
                     const std::vector<config::UnknownKey>& unknown) {
    for (const config::UnknownKey& u : unknown) {
      const std::string text = service::DescribeUnknownKey(u) + OnLine(u.line);
      if (config::Suggest(u.key, u.known)) {
        out_.Error(path, where, text);
      } else {
        out_.Warning(path, where, text);
      }
    }
  }

  // What BuildDevice and the device's task would refuse or warn about.
  void CheckSettings(const std::string& path, const std::string& section, const std::string& name,
                     const service::DeviceConfig& device, const Lines& lines) {
    const std::string where = Where(section, name);
    if (auto r = device::CheckInterval(device); !r) out_.Error(path, where, r.error());
    // The durations alone, without copying the device's properties.
    service::DeviceConfig durations;
    durations.interval = device.interval;
    durations.timeout = device.timeout;
    for (const service::DurationNotice& d : device::BoundDeviceDurations(durations)) {
      const std::string text =
          fmt::format("{}: {}{}", d.key, d.text, OnLine(lines.Of(lines.keys, d.key)));
      if (d.kind == service::DurationNotice::Kind::kCapped) {
        out_.Error(path, where, text);
      } else {
        out_.Warning(path, where, text);
      }
    }
    const device::Config settings = device::NewConfig(device);
    if (const auto warning = device::TimeoutWarning(settings.timeout_choice)) {
      out_.Warning(path, where, *warning);
    }
    if (const auto warning = device::MaxOIDsWarning(device, settings)) {
      out_.Warning(path, where, *warning);
    }
    if (device.address.empty()) {
      out_.Error(path, where, "no address");
    } else if (auto chars = device::CheckAddressCharacters(device.address); !chars) {
      out_.Error(path, where, chars.error().Text() + OnLine(lines.Of(lines.keys, "address")));
    } else if (auto address = snmp::getAddressAndPort(device.address); !address) {
      out_.Error(path, where, address.error());
    }
    const snmp::CredentialsConfig none;
    const snmp::CredentialsConfig& credentials = cfg_.snmp ? cfg_.snmp->credentials : none;
    if (auto c = snmp::GetCredential(credentials, settings.credential_id); !c) {
      out_.Error(path, where,
                 fmt::format("credentials \"{}\": {}", settings.credential_id, c.error()));
    }
    std::map<std::string, std::string> by_oid;  // OID -> the first property polling it
    for (const auto& [property, rules] : device.properties) {
      const std::string at = Where(section, name, property);
      const std::string on_line = OnLine(lines.Of(lines.properties, property));
      const std::string on_oid_line = OnLine(lines.Of(lines.oids, property));
      std::vector<Error> problems;
      auto built = device::NewConfiguredProperty(property, name, rules, problems);
      for (const Error& e : problems) out_.Error(path, at, e.Text() + on_line);
      if (!built) continue;
      const std::string& oid = (*built)->oid();
      if (oid.empty()) {
        out_.Warning(path, at, std::string(device::kWarnNoOID) + on_line);
      } else if (!snmp::IsValidOid(oid)) {
        out_.Error(path, at,
                   fmt::format("oid \"{}\" is not dotted decimal{}", rules.oid, on_oid_line));
      } else if (const auto [it, fresh] = by_oid.emplace(oid, property); !fresh) {
        out_.Warning(path, at,
                     fmt::format("same oid as property '{}': only one of them is polled{}",
                                 it->second, on_oid_line));
      }
    }
  }

  Collector& out_;
  Report& report_;
  const Input& in_;
  const service::Config& cfg_;
};

// What this train would use: its device file and section; `uses` gets the credential sets of
// the section's devices.
void DescribeTrain(Collector& out, Report& report, const Input& in, const service::Config& cfg,
                   const std::map<std::string, std::optional<service::DeviceConfigs>>& files,
                   std::set<std::string>& uses) {
  const std::string train =
      fmt::format("this train (type {}, sub type {}, number {})", cfg.train_type,
                  cfg.sub_train_type, cfg.rolling_stock_number);
  if (!in.served_train_types.contains(cfg.train_type)) {
    report.notes.push_back(
        fmt::format("{} is not served: the service would end at once without polling", train));
    return;
  }
  auto file = service::GetTrainConfig(cfg, cfg.train_type);
  if (!file) {
    out.Error(in.config_path, "", file.error());
    return;
  }
  const std::string path = cfg.params.device_config_files.base_directory + "/" + file->name;
  const auto it = files.find(path);
  if (it == files.end() || !it->second) {
    report.notes.push_back(fmt::format("{} uses {}, which cannot be read", train, path));
    return;
  }
  // With the train's variables set the check stands for this train: a train that would poll
  // nothing is an error here, though the service itself ends quietly on it.
  const service::DeviceMap* set = service::GetTypeConfig(cfg, *it->second);
  if (set == nullptr) {
    out.Error(path, "",
              fmt::format("no section for train type {} or sub type {}: this train would poll "
                          "no device",
                          cfg.train_type, cfg.sub_train_type));
    return;
  }
  std::string section;
  for (const auto& [key, devices] : *it->second) {
    if (&devices == set) section = key;
  }
  if (set->empty()) {
    out.Error(path, section, "no device in this train's section: this train would poll no device");
    return;
  }
  for (const auto& [name, device] : *set) {
    uses.insert(device::NewConfig(device).credential_id);
  }
  report.notes.push_back(
      fmt::format("{} uses {}, section {}: {} devices", train, path, section, set->size()));
}

}  // namespace

std::size_t Report::Errors() const {
  return static_cast<std::size_t>(
      std::count_if(problems.begin(), problems.end(),
                    [](const Problem& p) { return p.severity == Severity::kError; }));
}

std::size_t Report::Warnings() const { return problems.size() - Errors(); }

Report Check(const Input& in) {
  Report report;
  Collector out(report);
  service::Config cfg = in.train.config;
  const bool train_given = TrainGiven(cfg);
  const bool train_complete = train_given && !in.train.error;
  if (train_given && in.train.error) {
    out.Error(kEnvironmentFile, "train", *in.train.error);
    for (const std::string& variable : in.train.variables) {
      report.notes.push_back(
          fmt::format("hint: {} is not set (or not valid); set it as the service's environment "
                      "has it, or run without any train variable to check every section",
                      variable));
    }
  }

  report.files = 1;
  auto tree = config::BuildLayers(in.prefix, in.fs, {in.config_path}, &in.mapping, in.env);
  if (!tree) {
    out.Error(in.config_path, "", tree.error());
    return report;
  }
  std::vector<Error> errors;
  std::vector<config::UnknownKey> unknown;
  // Every error is also in `errors`, reported below.
  (void)config::DecodeLayers(*tree, cfg, &errors, &unknown);
  for (const Error& e : errors) out.Error(in.config_path, "", e);
  CheckUnknownKeys(out, in, unknown);
  const auto train_fields =
      train_complete ? service::Config::TrainFields::kCheck : service::Config::TrainFields::kSkip;
  if (auto r = cfg.Validate(train_fields); !r) {
    // A broken field rule is named by its key in the file and its line; the other lines of
    // the report stay as they are.
    std::map<std::string, const service::FieldProblem*> by_line;
    const std::vector<service::FieldProblem> fields = service::FieldProblems(cfg, train_fields);
    for (const service::FieldProblem& p : fields) {
      if (!p.key.empty()) by_line[p.ReportLine()] = &p;
    }
    std::string_view text = r.error().Text();
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      const std::string line(text.substr(0, end));
      if (const auto it = by_line.find(line); it != by_line.end()) {
        out.Error(in.config_path, it->second->key, service::DescribeInFile(*it->second, *tree));
      } else if (!line.empty()) {
        out.Error(in.config_path, "", line);
      }
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  // Intervals and pauses: too long is an error here (the service would cut it), too short a
  // warning (the service keeps it).
  for (const service::DurationNotice& d : service::BoundDurations(cfg)) {
    const std::string text = d.text + OnLine(config::Locate(*tree, d.key).line);
    if (d.kind == service::DurationNotice::Kind::kCapped) {
      out.Error(in.config_path, d.key, text);
    } else {
      out.Warning(in.config_path, d.key, text);
    }
  }
  CheckSections(out, in, cfg);

  std::map<std::string, std::optional<service::DeviceConfigs>> files;
  if (cfg.params.device_config_files.files) {
    DeviceFileChecker checker(out, report, in, cfg);
    for (const service::DeviceConfigFile& file : *cfg.params.device_config_files.files) {
      if (file.name.empty()) continue;  // Validate reports it
      const std::string path = cfg.params.device_config_files.base_directory + "/" + file.name;
      if (files.contains(path)) continue;
      ++report.files;
      files[path] = checker.Run(path);
    }
  }

  std::set<std::string> train_uses;
  if (train_complete) {
    DescribeTrain(out, report, in, cfg, files, train_uses);
  } else if (!train_given) {
    report.notes.push_back(
        "no train environment: every section checked, no train's file or section chosen");
  }
  CheckCredentials(out, in, cfg, train_uses);
  return report;
}

std::string Format(const Report& report) {
  std::string out;
  for (const Problem& p : report.problems) {
    out += p.file;
    out += ": ";
    if (!p.where.empty()) {
      out += p.where;
      out += ": ";
    }
    if (p.severity == Severity::kWarning) out += "warning: ";
    out += p.text;
    out += '\n';
  }
  for (const std::string& note : report.notes) {
    out += note;
    out += '\n';
  }
  const std::size_t errors = report.Errors();
  const std::size_t warnings = report.Warnings();
  if (errors > 0) {
    out += fmt::format("{} problems in {} files ({} errors, {} warnings)\n", report.problems.size(),
                       report.files, errors, warnings);
  } else {
    out += fmt::format("configuration OK: {} devices, {} properties in {} files", report.devices,
                       report.properties, report.files);
    if (warnings > 0) out += fmt::format(", {} warnings", warnings);
    out += '\n';
  }
  return out;
}

int ExitStatus(const Report& report) { return report.Errors() > 0 ? 1 : 0; }

}  // namespace varnel::check
