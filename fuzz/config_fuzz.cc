// Fuzzes the configuration loader from the files to the assembled device properties.
//
// One input holds up to three parts separated by a line "@@":
//   service file @@ device file @@ environment, one NAME=value per line
// The service file and the environment go through the layers and the service validation as
// at start-up (the environment replaces the process's own); the device file is parsed, its
// device set chosen for the train, and every device's connection settings and properties
// (regular expressions compiled) are built as the assembly does, without a connection.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/config/loader.h"
#include "varnel/device/config.h"
#include "varnel/device/properties.h"
#include "varnel/log/log.h"
#include "varnel/service/config.h"

namespace {

constexpr std::string_view kSeparator = "\n@@\n";
constexpr std::size_t kParts = 3;

std::vector<std::string_view> SplitParts(std::string_view input) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < kParts) {
    const std::size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  parts.resize(kParts);
  return parts;
}

varnel::config::Environment EnvironmentOf(std::string_view text) {
  varnel::config::Environment env;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) env.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return env;
}

// The harness looks for crashes and hangs; the results of the calls play no part.
void BuildDevices(const varnel::service::DeviceMap& devices) {
  for (const auto& [name, device] : devices) {
    (void)varnel::device::NewConfig(device);
    (void)varnel::device::NewProperties(name, device.properties);
  }
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    varnel::log::SetThreshold(varnel::log::Level::kFatal);
    return true;
  }();
  (void)quiet;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> parts = SplitParts(input);
  const std::string service_text(parts[0]);
  const varnel::config::Environment env = EnvironmentOf(parts[2]);

  const varnel::config::ReadFileFn fs = [&](const std::string&) -> varnel::Result<std::string> {
    return service_text;
  };
  const varnel::config::EnvMapping mapping{
      {"VAD_SNMP_AUTHPASSPHRASE", "snmp.credentials.default.auth_pass"},
      {"VAD_SNMP_PRIVPASSPHRASE", "snmp.credentials.default.priv_pass"},
  };
  varnel::service::Config cfg;
  cfg.train_type = "TVAR";
  cfg.sub_train_type = "TVAR_8";
  cfg.rolling_stock_number = "4711";
  // As in BuildDevices, only crashes and hangs count; the results are dropped.
  if (auto tree = varnel::config::BuildLayers("varnel", &fs, {"varnel.yml"}, &mapping, env)) {
    if (varnel::config::DecodeLayers(*tree, cfg)) (void)cfg.Validate();
  }
  (void)varnel::service::GetTrainConfig(cfg, cfg.train_type);

  auto devices = varnel::service::ParseDeviceConfigs(parts[1], "device_config_tvar.yml");
  if (!devices) return 0;
  if (const varnel::service::DeviceMap* set = varnel::service::GetTypeConfig(cfg, *devices)) {
    BuildDevices(*set);
  } else {
    // No set for this train: build every set, so that any key reaches the assembly.
    for (const auto& [type, set_of_type] : *devices) BuildDevices(set_of_type);
  }
  return 0;
}
