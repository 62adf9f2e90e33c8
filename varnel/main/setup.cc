#include "varnel/main/setup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnel/async/periodic_task.h"
#include "varnel/base/strings.h"
#include "varnel/config/loader.h"
#include "varnel/device/assembly.h"
#include "varnel/log/log.h"
#include "varnel/metrics/device_metrics.h"
#include "varnel/metrics/registry.h"
#include "varnel/snmp/engine.h"

namespace varnel {
namespace {

// Repeats of one error text a periodic task keeps quiet before it logs again.
constexpr int kMaxSuppressedRepeats = 60;

// One device pinned for the status pages: its published snapshot (null before the first
// poll), its health, and the poll time and error counter stored with the snapshot (so that they
// match the poll shown). No value is copied.
statuspage::DeviceStatus PinDevice(const device::Service& device) {
  device::Service::PinnedState pinned = device.PinState();
  statuspage::DeviceStatus out;
  out.identification = device.name();
  out.state = std::move(pinned.snapshot);
  out.error_counter = pinned.error_count;
  out.last_poll = pinned.polled_at;
  out.failure_reason = std::move(pinned.health.failure_reason);
  out.unavailable_since = pinned.health.unavailable_since;
  out.backoff_until = pinned.health.backoff_until;
  return out;
}

// The devices of a Services object as the status pages read them.
class DeviceStatusSource final : public statuspage::Source {
 public:
  DeviceStatusSource(std::vector<const device::Service*> devices, const sender::SendRecord* sends)
      : devices_(std::move(devices)), sends_(sends) {}

  [[nodiscard]] std::optional<statuspage::SenderStatus> Sender() const override {
    if (sends_ == nullptr) return std::nullopt;
    sender::SendRecord::State s = sends_->Read();
    return statuspage::SenderStatus{s.last_success, s.last_failure, std::move(s.failure_reason)};
  }

  [[nodiscard]] size_t DeviceCount() const override { return devices_.size(); }

  [[nodiscard]] statuspage::DeviceStatus Pin(size_t index) const override {
    return PinDevice(*devices_[index]);
  }

 private:
  const std::vector<const device::Service*> devices_;
  const sender::SendRecord* const sends_;
};

// A device built from the device file, with the interval its task polls at.
struct BuiltDevice {
  std::unique_ptr<device::DeviceBundle> bundle;
  Duration interval{0};
};

// Builds the train's device set while the device file is read. The set is the one whose
// type key, upper-cased, is the train type or the sub type; when several are, the first in
// sorted key order (see service::GetTypeConfig). A set met later that comes first in that
// order replaces the devices built so far. The devices are built without their metrics
// series (service::AddDeviceMetrics adds them once the set is final) and not started.
class DeviceSetBuilder final : public service::DeviceVisitor {
 public:
  DeviceSetBuilder(const service::Config& config, const snmp::Config& snmp_config,
                   const std::string& path, Duration fetch)
      : config_(config), snmp_config_(snmp_config), path_(path), fetch_(fetch) {}

  void Device(const std::string& type, const std::string& name,
              service::DeviceConfig configured) override {
    if (!Select(type)) return;
    if (auto r = device::CheckInterval(configured); !r) {
      failures_.emplace_back(name, Errorf("device {}: {}", name, r.error()));
      return;
    }
    // The durations alone, bounded, without copying the device's properties.
    service::DeviceConfig durations;
    durations.interval = configured.interval;
    durations.timeout = configured.timeout;
    for (const service::DurationNotice& d : device::BoundDeviceDurations(durations)) {
      log::With("file", path_).With("deviceName", name).With("key", d.key).Warn(d.Message());
    }
    auto bundle =
        device::BuildDevice(name, configured, snmp_config_, config_.params.device_reconnect_timeout,
                            config_.params.offline_backoff_timeout, SystemClock());
    if (!bundle) {
      failures_.emplace_back(name, std::move(bundle.error()));
      return;
    }
    const Duration interval = durations.interval.count() != 0 ? durations.interval : fetch_;
    built_.push_back({std::move(*bundle), interval});
  }

  void TypeEnd(const std::string& type) override { (void)Select(type); }

  // The set's devices by name; or the error of the first device by name that could not be
  // built.
  Result<std::vector<BuiltDevice>> Finish() && {
    if (!failures_.empty()) {
      auto first = std::min_element(failures_.begin(), failures_.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      return Fail(std::move(first->second));
    }
    std::sort(built_.begin(), built_.end(), [](const BuiltDevice& a, const BuiltDevice& b) {
      return a.bundle->name < b.bundle->name;
    });
    return std::move(built_);
  }

 private:
  // Whether `type` names the train's set, as far as the file has been read.
  bool Select(const std::string& type) {
    const std::string upper = AsciiUpper(type);
    if (upper != config_.train_type && upper != config_.sub_train_type) return false;
    if (selected_ && type == *selected_) return true;
    if (selected_ && *selected_ < type) return false;
    selected_ = type;
    built_.clear();
    failures_.clear();
    return true;
  }

  const service::Config& config_;
  const snmp::Config& snmp_config_;
  const std::string& path_;
  const Duration fetch_;
  std::optional<std::string> selected_;
  std::vector<BuiltDevice> built_;
  std::vector<std::pair<std::string, Error>> failures_;  // device name, error
};

}  // namespace

struct Services::State {
  // Declared before the devices, whose series point into it.
  std::unique_ptr<metrics::DeviceMetrics> device_metrics;
  // Declared before the tasks: a task stops before the device it runs is destroyed.
  std::vector<std::unique_ptr<device::DeviceBundle>> devices;
  std::unique_ptr<sender::Service> sender;
  std::vector<std::unique_ptr<async::PeriodicTask>> tasks;
};

Services::Services() : state_(std::make_unique<State>()) {}
Services::~Services() = default;

Result<int64_t> Services::SetupDeviceServicesAndSending(std::stop_token stop, WaitGroup& wg,
                                                        const service::Config& config,
                                                        sender::Client& client) {
  auto file = service::GetTrainConfig(config, config.train_type);
  if (!file) return Fail(std::move(file.error()));

  const std::string path = config.params.device_config_files.base_directory + "/" + file->name;
  const snmp::Config empty_snmp;
  const snmp::Config& snmp_config = config.snmp ? *config.snmp : empty_snmp;

  // The devices are built as the file is read, one at a time, so that the file's text and
  // the devices' configurations never stand whole in memory.
  DeviceSetBuilder builder(config, snmp_config, path, file->intervals.fetch);
  std::vector<config::UnknownKey> unknown;
  if (auto r = service::ReadDeviceConfigs(path, builder, &unknown); !r) {
    return Fail(std::move(r.error()));
  }
  // A device file has no environment layer: every key has its line.
  service::WarnUnknownKeys(path, unknown, "", {});
  auto built = std::move(builder).Finish();
  if (!built) return Fail(std::move(built.error()));

  // Per-device series on /metrics when Prometheus is on; without them the service polls on.
  if (config.metrics != nullptr && config.metrics->prometheus != nullptr &&
      config.metrics->prometheus->enabled && state_->device_metrics == nullptr) {
    auto registered = metrics::DeviceMetrics::Register(metrics::DefaultRegistry());
    if (registered.has_value()) {
      state_->device_metrics = std::move(*registered);
    } else {
      log::WithError(registered.error()).Error("per-device metrics are not exposed");
    }
  }

  int64_t count = 0;
  std::vector<const sender::Device*> senders;
  senders.reserve(built->size());
  for (BuiltDevice& device : *built) {
    if (state_->device_metrics != nullptr) {
      if (auto r = device::AddDeviceMetrics(*device.bundle, *state_->device_metrics); !r) {
        return Fail(std::move(r.error()));
      }
    }
    const std::string& name = device.bundle->name;
    auto task = async::NewPeriodicTask(name, *device.bundle->service, device.interval, std::nullopt,
                                       /*disabled=*/false,
                                       /*start_immediately=*/false, kMaxSuppressedRepeats);
    // Every device loop is a coroutine on the SNMP engine's event loop: no thread per device.
    task->StartOn(snmp::Engine::Default()->Executor(), stop, wg);
    senders.push_back(device.bundle->service.get());
    state_->devices.push_back(std::move(device.bundle));
    state_->tasks.push_back(std::move(task));
    ++count;
  }

  state_->sender =
      std::make_unique<sender::Service>(config.rolling_stock_number, std::move(senders), client);
  auto sender_task =
      async::NewPeriodicTask("sender-" + file->name, *state_->sender, file->intervals.send,
                             std::nullopt, false, false, kMaxSuppressedRepeats);
  sender_task->Start(stop, wg);
  state_->tasks.push_back(std::move(sender_task));
  return count;
}

std::shared_ptr<const statuspage::Source> Services::StatusSource(
    const sender::SendRecord* sends) const {
  std::vector<const device::Service*> devices;
  devices.reserve(state_->devices.size());
  for (const auto& bundle : state_->devices) devices.push_back(bundle->service.get());
  return std::make_shared<DeviceStatusSource>(std::move(devices), sends);
}

}  // namespace varnel
