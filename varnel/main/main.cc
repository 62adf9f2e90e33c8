// The varnel entry point: builds the configuration, sets up logging and the device tasks,
// serves the health endpoints, waits for SIGINT or SIGTERM and shuts down in order.

#include <cstdlib>
#include <set>
#include <stop_token>
#include <string>

#include "varnel/base/wait_group.h"
#include "varnel/config/loader.h"
#include "varnel/log/log.h"
#include "varnel/main/build_info.h"
#include "varnel/main/setup.h"
#include "varnel/main/signals.h"
#include "varnel/service/config.h"

namespace varnel {
namespace {

const std::set<std::string>& SupportedTrainTypes() {
  static const std::set<std::string> types{"TVAR", "PLD"};
  return types;
}

// Environment variables that carry SNMPv3 pass phrases, mapped onto configuration keys.
config::EnvMapping PassPhraseMapping() {
  return {
      {"VAD_SNMP_AUTHPASSPHRASE", "snmp.credentials.default.auth_pass"},
      {"VAD_SNMP_PRIVPASSPHRASE", "snmp.credentials.default.priv_pass"},
      {"VOVEV_SNMP_AUTHPASSPHRASE", "snmp.credentials.vovev_sha.auth_pass"},
      {"VOVEV_SNMP_PRIVPASSPHRASE", "snmp.credentials.vovev_sha.priv_pass"},
      {"TVAR_SNMP_AUTHPASSPHRASE", "snmp.credentials.tvar_user.auth_pass"},
      {"TVAR_SNMP_PRIVPASSPHRASE", "snmp.credentials.tvar_user.priv_pass"},
  };
}

[[noreturn]] void Fatal(std::string message, const Error& err) {
  log::WithError(err).Fatal(std::move(message));
  std::_Exit(1);  // not reached: the fatal level ends the process
}

int Run(int argc, char** argv) {
  std::stop_source stop;
  WaitGroup wg;

  auto built = service::NewConfig();
  if (built.error) Fatal("failed to create service configuration", *built.error);
  service::Config& cfg = built.config;

  if (!SupportedTrainTypes().contains(cfg.train_type)) {
    log::Infof("This service is not available for traintype {}", cfg.train_type);
    return 0;
  }

  const config::EnvMapping mapping = PassPhraseMapping();
  if (auto r = config::LoadIntoForService(cfg, kServiceName, argc, argv, &mapping); !r) {
    Fatal("failed to load service config", r.error());
  }
  if (auto r = cfg.Validate(); !r) Fatal("failed to load service config", r.error());

  Services services;
  auto devices = services.SetupDeviceServicesAndSending(stop.get_token(), wg, cfg);
  if (!devices) Fatal("failed to initialise device services", devices.error());
  if (*devices == 0) {
    log::Infof("No devices setup for train '{}' or train subtype '{}'", cfg.train_type,
               cfg.sub_train_type);
    return 0;
  }

  log::Infof("Started {}({}) on RSU {} {} - built on {}", kServiceName, kVersion, cfg.train_type,
             cfg.rolling_stock_number, kBuildDate);

  ArmSignalWatcher();
  WaitForSignal();

  stop.request_stop();
  wg.Wait();
  log::Infof("{} service shutdown gracefully", kServiceName);
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::InstallSignalWatcher();
  return varnel::Run(argc, argv);
}
