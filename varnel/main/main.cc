// The varnel entry point: parses the options, reads the -env file, then either runs one of
// the maintainers' modes (-h, -version, -check, -once, -capture) or the service: builds the
// configuration, sets up logging and the device tasks, serves the health endpoints, waits for
// SIGINT or SIGTERM and shuts down in order.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "varnel/async/server.h"
#include "varnel/base/clock.h"
#include "varnel/base/duration.h"
#include "varnel/base/time.h"
#include "varnel/base/wait_group.h"
#include "varnel/chainmonitoring/spooler.h"
#include "varnel/check/check.h"
#include "varnel/clients/device_monitoring_client.h"
#include "varnel/config/loader.h"
#include "varnel/depot/capture.h"
#include "varnel/depot/once.h"
#include "varnel/health/router.h"
#include "varnel/log/log.h"
#include "varnel/logging/logging.h"
#include "varnel/main/build_info.h"
#include "varnel/main/env_file.h"
#include "varnel/main/options.h"
#include "varnel/main/setup.h"
#include "varnel/main/signals.h"
#include "varnel/metrics/callback_counters.h"
#include "varnel/metrics/metrics.h"
#include "varnel/service/config.h"
#include "varnel/snmp/engine.h"
#include "varnel/statuspage/page.h"
#include "varnel/systemd/supervisor.h"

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

[[noreturn]] void Fatal(std::string message, const Error& err, const log::Fields& fields = {}) {
  log::WithError(err).WithFields(fields).Fatal(std::move(message));
  std::_Exit(1);  // not reached: the fatal level ends the process
}

// Where the Debian package installs the configuration and the service's environment file.
constexpr std::string_view kInstalledConfigPath = "/etc/varnel/varnel.yml";
constexpr std::string_view kInstalledEnvPath = "/etc/varnel/varnel.env";

// A hint for a tool run on an installed box without -config: the default file is missing but
// the package's is there.
std::optional<std::string> InstalledConfigHint(const Options& options) {
  if (options.config_path != DefaultConfigPath()) return std::nullopt;
  if (::access(options.config_path.c_str(), F_OK) == 0) return std::nullopt;
  if (::access(std::string(kInstalledConfigPath).c_str(), F_OK) != 0) return std::nullopt;
  return fmt::format("hint: {} does not exist; the package installs {}: {} -env {} -config {} ...",
                     options.config_path, kInstalledConfigPath, kServiceName, kInstalledEnvPath,
                     kInstalledConfigPath);
}

// Logs what loading the configuration found and the service carries on with: unknown keys
// (ignored) and intervals that are implausibly short or were cut to the longest one.
void WarnAboutConfiguration(const std::string& path, const std::vector<config::UnknownKey>& unknown,
                            const std::vector<service::DurationNotice>& durations) {
  service::WarnUnknownKeys(path, unknown, kServiceName, config::ProcessEnvironment());
  for (const service::DurationNotice& d : durations) {
    log::With("file", path).With("key", d.key).Warn(d.Message());
  }
}

// Checks the configuration without starting anything: the report goes to standard output,
// the exit status says whether there is an error.
int RunCheckMode(const Options& options) {
  check::Input input;
  input.config_path = options.config_path;
  input.prefix = kServiceName;
  input.mapping = PassPhraseMapping();
  input.env = config::ProcessEnvironment();
  input.train = service::NewConfig();
  input.served_train_types = SupportedTrainTypes();
  const check::Report report = check::Check(input);
  std::fputs(check::Format(report).c_str(), stdout);
  if (const std::optional<std::string> hint = InstalledConfigHint(options); hint) {
    std::fputs((*hint + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
  return check::ExitStatus(report);
}

// -env FILE, before anything else: the variables the file names and the process lacks.
// A file that cannot be read or has a bad line ends the process (exit 1), whatever the mode.
void LoadEnvironmentFile(const Options& options) {
  if (options.env_path.empty()) return;
  Result<EnvFileLoad> loaded = LoadEnvFile(options.env_path);
  if (!loaded) Fatal("failed to read the environment file", loaded.error());
  log::With("file", options.env_path)
      .With("set", int64_t{loaded->set})
      .With("alreadySet", int64_t{loaded->kept})
      .Info("environment file read");
}

// What a shutdown waits for, and how long at most, logged when it begins.
void LogShutdownWait(const service::Config& cfg, int64_t devices) {
  const Duration pause = std::max(
      {cfg.params.offline_backoff_timeout, cfg.params.device_reconnect_timeout, Duration(0)});
  const Duration server_grace = async::ServerOptions{}.shutdown_timeout;
  log::With("devices", devices)
      .With("longestPause", FormatDuration(pause))
      .With("serverShutdownTimeout", FormatDuration(server_grace))
      .Info(fmt::format(
          "shutting down: waiting for {} device loops, the sender and the HTTP servers; a device "
          "in its back-off or reconnect pause ends it first (up to {}), a poll in flight runs to "
          "its time-outs, each HTTP server gives its requests up to {}",
          devices, FormatDuration(pause), FormatDuration(server_grace)));
}

// Logging of the one-shot modes: standard error only, no log file, the configured levels and
// form.
void InitStderrLogging(const logging::Config& configured) {
  logging::Config config = configured;
  config.disable_stdout = false;
  config.log_files.clear();
  logging::InitLogger(config, STDERR_FILENO, SystemClock());
}

}  // namespace

// The -once mode: polls the train's devices once with the loaded and validated
// configuration, prints the result on standard output and returns the exit status.
int RunOnceMode(const Options& options, service::Config& cfg) {
  return depot::RunOnce(cfg, options.device, options.json, stdout);
}

// The -capture mode: captures the named device into options.out, or with -all every device
// into options.capture_all, and returns the exit status.
int RunCaptureMode(const Options& options, service::Config& cfg) {
  if (!options.capture_all.empty()) return depot::RunCaptureAll(cfg, options.capture_all);
  return depot::RunCapture(cfg, options.capture, options.out);
}

namespace {

// The service, or -once / -capture after the same configuration steps as the service.
int Run(const Options& options) {
  std::stop_source stop;
  WaitGroup wg;
  systemd::Supervisor systemd;

  auto built = service::NewConfig();
  if (built.error) {
    Fatal("failed to create service configuration", *built.error,
          {{"variable", fmt::format("{}", fmt::join(built.variables, ", "))}});
  }
  service::Config& cfg = built.config;

  if (!SupportedTrainTypes().contains(cfg.train_type)) {
    log::Infof("This service is not available for traintype {}", cfg.train_type);
    systemd.Ready();  // a clean exit with nothing to do, not a failed start
    return 0;
  }

  // The service file with its environment layers, as LoadIntoForService reads it, keeping
  // the merged tree for the lines of unknown and missing keys.
  const config::EnvMapping mapping = PassPhraseMapping();
  // A tool run on an installed box without -config may be looking for the package's file.
  const auto hint_installed = [&options] {
    if (options.mode == Mode::kService) return;
    if (const std::optional<std::string> hint = InstalledConfigHint(options); hint) {
      log::Info(*hint);
    }
  };
  auto layers = config::BuildLayers(kServiceName, nullptr, {options.config_path}, &mapping);
  if (!layers) {
    hint_installed();
    Fatal("failed to load service config", layers.error());
  }
  std::vector<config::UnknownKey> unknown;
  if (auto r = config::DecodeLayers(*layers, cfg, nullptr, &unknown); !r) {
    hint_installed();
    Fatal("failed to load service config", r.error());
  }
  if (auto r = cfg.Validate(); !r) {
    // The same error; the keys as written in the file and their lines beside it.
    std::vector<std::string> keys;
    for (const service::FieldProblem& p :
         service::FieldProblems(cfg, service::Config::TrainFields::kCheck)) {
      if (!p.key.empty()) keys.push_back(p.key + ": " + service::DescribeInFile(p, *layers));
    }
    log::Fields fields;
    if (!keys.empty()) fields.push_back({"keys", fmt::format("{}", fmt::join(keys, "; "))});
    Fatal("failed to load service config", r.error(), fields);
  }
  const std::vector<service::DurationNotice> durations = service::BoundDurations(cfg);

  if (options.mode == Mode::kOnce || options.mode == Mode::kCapture) {
    InitStderrLogging(cfg.logging);
    WarnAboutConfiguration(options.config_path, unknown, durations);
    return options.mode == Mode::kOnce ? RunOnceMode(options, cfg) : RunCaptureMode(options, cfg);
  }

  logging::InitLogger(cfg.logging);
  WarnAboutConfiguration(options.config_path, unknown, durations);

  if (auto r = chainmonitoring::Configure(cfg.chain_monitoring.get()); !r) {
    Fatal("failed to configure chain monitoring", r.error());
  }
  if (auto r = chainmonitoring::Start(stop.get_token(), wg); !r) {
    log::WithError(r.error()).Warn("failed to start chainmonitoring");
  }
  // From here on every way out that is not fatal stops chain monitoring.
  struct StopChainMonitoring {
    ~StopChainMonitoring() { chainmonitoring::Stop(); }
  } stop_chain_monitoring;

  const metrics::BuildInfoConfig build_info =
      metrics::NewBuildInfoConfig(kServiceName, kVersion, kBuildDate, Time::Now());
  if (auto r = metrics::Configure(stop.get_token(), wg, cfg.metrics.get(), &build_info); !r) {
    log::WithError(r.error()).Error("cannot configure metrics");
  }

  const std::unique_ptr<clients::DeviceMonitoringClient> client =
      clients::NewDeviceMonitoringClient(cfg.device_monitoring_logic_url.value_or(""));

  // The SNMP engine starts before any device loop exists.
  const std::shared_ptr<snmp::Engine> engine = snmp::Engine::Default();
  // What the engine drops (answers that match no request, are not authentic, flood...), read
  // from its counters at every scrape.
  metrics::Instance().AddCollectable(std::make_shared<metrics::CallbackCounters>(
      "snmp_engine_dropped_total", "Datagrams the SNMP engine dropped, by reason.", "reason",
      [engine] {
        const snmp::EngineCounters& c = engine->Counters();
        const auto v = [](const std::atomic<uint64_t>& n) {
          return static_cast<double>(n.load(std::memory_order_relaxed));
        };
        return std::vector<metrics::CallbackCounters::Sample>{{"no_request", v(c.no_request)},
                                                              {"wrong_source", v(c.wrong_source)},
                                                              {"not_authentic", v(c.not_authentic)},
                                                              {"framing", v(c.framing)},
                                                              {"truncated", v(c.truncated)},
                                                              {"flood", v(c.flood)},
                                                              {"other", v(c.dropped)},
                                                              {"send_failed", v(c.send_failed)}};
      }));

  Services services;
  auto devices = services.SetupDeviceServicesAndSending(stop.get_token(), wg, cfg, *client);
  if (!devices) Fatal("failed to initialise device services", devices.error());
  // Reading the configuration and the device file leaves much freed memory behind in the
  // heap; give it back to the system instead of holding it as resident.
  ::malloc_trim(0);
  if (*devices == 0) {
    log::Infof("No devices setup for train '{}' or train subtype '{}'", cfg.train_type,
               cfg.sub_train_type);
    // The sender, the spool task and the metrics task already run: end them before the
    // context and the wait group they use go away.
    stop.request_stop();
    wg.Wait();
    systemd.Ready();  // a clean exit with nothing to do, not a failed start
    return 0;
  }

  auto health = health::NewRouter(kServiceName);
  if (!health) Fatal("failed to initialise health router", health.error());
  if (cfg.service.status_page) {
    if (auto r = statuspage::RegisterRoutes(**health, services.StatusSource(&client->record()),
                                            {.rolling_stock_number = cfg.rolling_stock_number});
        !r) {
      Fatal("failed to initialise the status pages", r.error());
    }
  }
  const async::StartedServer health_server = async::StartServerWithOptions(
      wg, cfg.service.listen_address, cfg.service.port, (*health)->AsHandler(), {});
  const std::function<void()> shutdown_health = health_server.shutdown;
  const async::StartedServer metrics_server =
      metrics::Instance().Serve(wg, cfg.service.listen_address);
  const std::function<void()> shutdown_metrics = metrics_server.shutdown;

  log::Infof("Started {}({}) on RSU {} {} - built on {}", kServiceName, kVersion, cfg.train_type,
             cfg.rolling_stock_number, kBuildDate);
  systemd.Ready({systemd::EventLoopOn("snmp engine", snmp::Engine::Default()->Executor()),
                 {"health server", health_server.post},
                 {"metrics server", metrics_server.post}});

  ArmSignalWatcher();
  WaitForSignal();

  systemd.Stopping();
  LogShutdownWait(cfg, *devices);
  stop.request_stop();
  shutdown_health();
  shutdown_metrics();
  wg.Wait();
  log::Infof("{} service shutdown gracefully", kServiceName);
  snmp::ShutdownEngine();
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  // Buffers of a megabyte or more (the device file's text, the status message) get pages of
  // their own, given back to the system when freed. glibc would otherwise raise this bound to
  // the largest block freed so far and keep later large blocks in the heap, where a freed one
  // stays resident. One heap for all threads: the work is on one event loop, and a heap per
  // thread keeps its own free memory.
  constexpr int kOwnPagesFromBytes = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
  ::mallopt(M_ARENA_MAX, 1);
  // Every option is read before anything else happens.
  const varnel::Result<varnel::Options> options = varnel::ParseOptions(argc, argv);
  if (!options) {
    std::fputs(options.error().Text().c_str(), stderr);
    return varnel::kBadUsageExitStatus;
  }
  switch (options->mode) {
    case varnel::Mode::kHelp:
      std::fputs(varnel::Usage(argc > 0 ? argv[0] : varnel::kServiceName).c_str(), stdout);
      return 0;
    case varnel::Mode::kPrintVersion:
      std::fputs(varnel::VersionText().c_str(), stdout);
      return 0;
    case varnel::Mode::kCheck:
    case varnel::Mode::kService:
    case varnel::Mode::kOnce:
    case varnel::Mode::kCapture:
      break;
  }
  // Before any thread exists and before anything reads the environment.
  varnel::LoadEnvironmentFile(*options);
  switch (options->mode) {
    case varnel::Mode::kHelp:
    case varnel::Mode::kPrintVersion:
      break;  // answered above
    case varnel::Mode::kCheck:
      return varnel::RunCheckMode(*options);
    case varnel::Mode::kService:
    case varnel::Mode::kOnce:
    case varnel::Mode::kCapture:
      break;
  }
  // Before any other thread exists: the signal watcher blocks SIGINT and SIGTERM in every
  // thread.
  varnel::InstallSignalWatcher();
  return varnel::Run(*options);
}
