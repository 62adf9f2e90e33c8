/*
 * Assembles a device's polling chain from the bottom up and stops at the first configuration
 * error. Properties and settings come first, then the connection with its wrapping layers, then
 * the handler, getter and service, which are handed references to parts already stored in the
 * bundle. Per-device series can be attached during the build or added to a finished bundle later.
 */
#include "varnel/device/assembly.h"

#include <utility>

#include "varnel/log/log.h"
#include "varnel/snmp/client.h"

namespace varnel::device {
namespace {

// Start-up warnings about settings the device will not be polled with as written.
void warnAboutSettings(const std::string& name, const service::DeviceConfig& device,
                       const Config& config, const Properties& properties) {
  if (const std::optional<std::string_view> warning = TimeoutWarning(config.timeout_choice)) {
    log::With("deviceName", name)
        .With("snmpTimeout", device.timeout)
        .With("timeout", FormatDuration(config.timeout))
        .Warn(std::string(*warning));
  }
  if (const std::optional<std::string> warning = MaxOIDsWarning(device, config)) {
    log::With("deviceName", name).Warn(*warning);
  }
  for (const Property* property : properties.WithoutOID()) {
    log::With("deviceName", name)
        .With("propertyName", property->name())
        .Warn(std::string(kWarnNoOID));
  }
}

}  // namespace

Result<std::unique_ptr<DeviceBundle>> BuildDevice(
    const std::string& name, const service::DeviceConfig& device, const snmp::Config& snmp_config,
    Duration reconnect_timeout, Duration backoff_timeout, Clock& clock, const ConnWrapper& wrap,
    metrics::DeviceMetrics* device_metrics, metrics::PollMetrics& poll_metrics) {
  auto bundle = std::make_unique<DeviceBundle>();
  bundle->name = name;

  Result<Properties> properties = NewProperties(name, device.properties);
  if (!properties.has_value()) return Fail(std::move(properties.error()));
  bundle->properties = std::make_unique<Properties>(std::move(*properties));

  bundle->config = NewConfig(device);
  // Runs before the address check and GetConn, so the warnings are logged even when the build then
  // fails.
  warnAboutSettings(name, device, bundle->config, *bundle->properties);
  if (auto r = CheckAddressCharacters(device.address); !r) {
    return Fail(Errorf("device {}: {}", name, r.error()));
  }
  Result<std::unique_ptr<snmp::Conn>> conn =
      snmp::GetConn(snmp_config, bundle->config.credential_id, bundle->config.address,
                    bundle->config.timeout, bundle->config.max_oids);
  if (!conn.has_value()) return Fail(std::move(conn.error()));
  // The series are added only once the connection exists, and no step after Add returns an error,
  // so a failed build leaves none behind.
  metrics::DeviceSeries* series = nullptr;
  if (device_metrics != nullptr) {
    Result<metrics::DeviceSeries*> added = device_metrics->Add(name);
    if (!added.has_value()) return Fail(std::move(added.error()));
    series = *added;
  }
  // `series` stays null without device metrics. ObservedConn goes around the result of `wrap`, not
  // inside it, because the cast in AddDeviceMetrics relies on it being outermost.
  auto observed =
      std::make_unique<ObservedConn>(wrap ? wrap(std::move(*conn)) : std::move(*conn), series);
  // Taken before the move, as the bundle keeps the connection only as an snmp::Conn while Observe
  // is given the ObservedConn.
  ObservedConn* const observed_conn = observed.get();
  bundle->conn = std::move(observed);

  bundle->handler =
      NewHandler(name, *bundle->conn, *bundle->properties, reconnect_timeout, clock, poll_metrics);
  bundle->getter = snmp::NewGetter(*bundle->conn, *bundle->handler,
                                   bundle->properties->PolledOIDs(), bundle->config.max_oids);
  bundle->service = NewService(name, *bundle->handler, *bundle->getter, *bundle->properties,
                               backoff_timeout, clock);
  bundle->service->Observe(observed_conn, series);
  return bundle;
}

// If Add fails, the bundle is left as it was. Otherwise both the connection and the service are
// given the new series, in place of the null BuildDevice passed them.
Result<> AddDeviceMetrics(DeviceBundle& bundle, metrics::DeviceMetrics& device_metrics) {
  Result<metrics::DeviceSeries*> added = device_metrics.Add(bundle.name);
  if (!added.has_value()) return Fail(std::move(added.error()));
  // BuildDevice always puts an ObservedConn outermost.
  auto* observed = static_cast<ObservedConn*>(bundle.conn.get());
  observed->SetSeries(*added);
  bundle.service->Observe(observed, *added);
  return {};
}

}  // namespace varnel::device
