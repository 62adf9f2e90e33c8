#include "varnel/device/service.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include "varnel/log/log.h"

namespace varnel::device {

Service::Service(std::string name, Handler& handler, snmp::Getter& getter,
                 std::vector<std::string> order, Duration backoff_timeout, Clock& clock)
    : name_(std::move(name)),
      handler_(handler),
      getter_(getter),
      order_(std::move(order)),
      backoff_timeout_(backoff_timeout),
      clock_(clock) {}

std::unique_ptr<Service> NewService(std::string name, Handler& handler, snmp::Getter& getter,
                                    std::vector<std::string> order, Duration backoff_timeout,
                                    Clock& clock) {
  return std::make_unique<Service>(std::move(name), handler, getter, std::move(order),
                                   backoff_timeout, clock);
}

Result<> Service::Run(std::stop_token ctx) {
  return coro::RunToCompletion(AsyncRun(std::move(ctx)));
}

coro::Task<Result<>> Service::AsyncRun(std::stop_token ctx) {
  if (Result<> connected = co_await handler_.AsyncConnect(); !connected.has_value()) {
    co_return connected;
  }
  if (Result<> retrieved = co_await retrieve(std::move(ctx)); !retrieved.has_value()) {
    // Shutdown ended a walk: the poll is dropped, which is not a failure of the device.
    if (log::Enabled(log::Level::kDebug)) {
      log::With("deviceName", name_)
          .WithError(retrieved.error())
          .Debug("device poll dropped, nothing stored");
    }
    co_return Result<>{};
  }
  offlineCheck();
  if (backoff_) {
    // A plain pause of this device's loop; shut-down is noticed when it ends.
    co_await coro::SleepFor(clock_, std::stop_token(), backoff_timeout_);
  }
  co_return Result<>{};
}

void Service::Stop() {
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("shutting down device periodic routine: {}", name_));
  }
}

coro::Task<Result<>> Service::retrieve(std::stop_token ctx) {
  handler_.Refresh();
  if (Result<> counted = co_await handler_.AsyncFetchCounts(std::move(ctx)); !counted.has_value()) {
    co_return counted;
  }
  // Failed batches are absorbed by the handler; the result carries nothing more.
  (void)co_await getter_.AsyncFetchItems();

  std::vector<status::ReceivedDeviceProperty> result;
  // Room for one entry per property and the two synthetic entries; split properties may
  // still make it grow.
  result.reserve(static_cast<std::size_t>(std::max<int64_t>(handler_.PropertyCount(), 0)) + 2);
  for (const std::string& oid : order_) {
    const devicesnmp::Property* property = handler_.GetProperty(oid);
    if (property == nullptr) {
      log::With("oid", oid).Error("oid in order does not exist in properties");
      continue;
    }
    result.insert(result.end(), property->state().begin(), property->state().end());
  }
  handler_.IncrementMetric();
  result.push_back(getErrorCountProperty());
  result.push_back(getStatusProperty());
  setState(std::move(result));
  co_return Result<>{};
}

status::ReceivedDeviceProperty Service::getErrorCountProperty() const {
  status::ReceivedDeviceProperty entry;
  entry.property_name = kErrorCounterPropertyName;
  entry.property_value = handler_.GetErrorCountValue();
  entry.property_is_available = true;
  entry.time_of_measurement = handler_.GetErrorCountUpdatedAt();
  return entry;
}

status::ReceivedDeviceProperty Service::getStatusProperty() const {
  status::ReceivedDeviceProperty entry;
  entry.property_name = kStatusPropertyName;
  entry.property_value = handler_.GetStatusValue();
  entry.property_is_available = true;
  entry.time_of_measurement = handler_.GetStatusUpdatedAt();
  return entry;
}

void Service::setState(std::vector<status::ReceivedDeviceProperty> properties) {
  {
    std::unique_lock lock(state_mutex_);
    state_properties_.swap(properties);
    state_is_available_ = handler_.IsAvailable();
  }
  // `properties` now holds the previous list, released here, outside the lock.
}

void Service::offlineCheck() {
  if (handler_.IsAvailable()) {
    backoff_ = false;
    repeated_offline_count_ = 0;
    return;
  }
  if (repeated_offline_count_ >= kOfflineBackoffThreshold) return;
  ++repeated_offline_count_;
  if (repeated_offline_count_ == kOfflineBackoffThreshold) backoff_ = true;
}

status::ReceivedDevice Service::GetReceivedDevice() const {
  status::ReceivedDevice device;
  device.device_identification = name_;
  std::shared_lock lock(state_mutex_);
  device.device_property = state_properties_;
  device.device_is_available = state_is_available_;
  return device;
}

}  // namespace varnel::device
