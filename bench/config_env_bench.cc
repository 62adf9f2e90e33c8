// The environment layer's cost: loads the service configuration with N unknown VARNEL__
// variables beside the example file and prints the time and the merge work per variable,
// for doubling N. Linear cost shows as a constant time and work per variable.
//
//   build/release/bench/config_env_bench [largest N, default 16000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "varnel/config/loader.h"
#include "varnel/service/config.h"

namespace {

constexpr const char* kServiceFile = R"(
designation_file: /etc/quma/designation.yml
service: {port: 8080}
params:
  module: varnel
  device_monitoring_logic_service_url: http://127.0.0.1:9000/api
  device_reconnect_timeout: 5s
  offline_backoff_timeout: 1m
  device_config_files:
    base_directory: /etc/quma
    files: [{name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}]
snmp: {credentials: {default: {version: "2c", community: public}}}
)";

}  // namespace

int main(int argc, char** argv) {
  const long largest = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 16000;
  const varnel::config::ReadFileFn fs = [](const std::string&) -> varnel::Result<std::string> {
    return std::string(kServiceFile);
  };
  std::printf("%8s %10s %14s %14s\n", "vars", "ms", "us/var", "steps/var");
  for (long n = 1000; n <= largest; n *= 2) {
    std::vector<std::string> storage;
    for (long i = 0; i < n; ++i) {
      // Half at the top level, half inside a section, as stray variables would be.
      storage.push_back(i % 2 == 0 ? "VARNEL__UNKNOWN_" + std::to_string(i) + "=x"
                                   : "VARNEL__PARAMS__UNKNOWN_" + std::to_string(i) + "=x");
    }
    const varnel::config::Environment env(storage.begin(), storage.end());
    varnel::config::TreeStats stats;
    varnel::service::Config cfg;
    const auto start = std::chrono::steady_clock::now();
    auto tree = varnel::config::BuildLayers("varnel", &fs, {"varnel.yml"}, nullptr, env, &stats);
    const bool ok = tree && varnel::config::DecodeLayers(*tree, cfg).has_value();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%8ld %10.2f %14.3f %14.2f%s\n", n, ms, ms * 1000 / static_cast<double>(n),
                static_cast<double>(stats.steps) / static_cast<double>(n), ok ? "" : " (failed)");
  }
  return 0;
}
