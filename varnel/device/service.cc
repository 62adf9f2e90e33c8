#include "varnel/device/service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "varnel/base/duration.h"
#include "varnel/base/intern.h"
#include "varnel/base/time.h"
#include "varnel/log/log.h"

namespace varnel::device {
namespace {

// The texts of `keys` as views of their interned copies, which many devices share.
std::vector<std::string_view> internAll(const std::vector<std::string>& keys) {
  std::vector<std::string_view> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) out.push_back(Intern(key));
  return out;
}

}  // namespace

Service::Service(std::string name, Handler& handler, snmp::Getter& getter,
                 std::vector<std::string> order, Duration backoff_timeout, Clock& clock)
    : name_(std::move(name)),
      handler_(handler),
      getter_(getter),
      order_(internAll(order)),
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
  const Clock::SteadyPoint started = clock_.Steady();
  if (observed_ != nullptr) observed_->StartPoll();
  if (Result<> connected = co_await handler_.AsyncConnect(); !connected.has_value()) {
    recordHealth(started, &connected.error());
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
  recordHealth(started, nullptr);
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

  handler_.IncrementMetric();
  setState();
  co_return Result<>{};
}

void Service::logAvailabilityChange(bool available, Time now, Time unavailable_since) {
  if (logged_available_ == available) return;
  const bool first = !logged_available_.has_value();
  logged_available_ = available;
  if (!available) {
    log::With("deviceName", name_)
        .With("errorCounter", handler_.GetErrorCountValue())
        .Info("device unavailable");
    return;
  }
  // The first poll of a device that answers says nothing new.
  if (first) return;
  log::With("deviceName", name_)
      .With("unavailableSince", FormatRFC3339(unavailable_since))
      .With("unavailableFor", FormatDuration(now.point() - unavailable_since.point()))
      .Info("device available again");
}

void Service::setState() {
  const std::string error_count = handler_.GetErrorCountValue();
  const std::string status = handler_.GetStatusValue();
  const Time polled_at = clock_.Now();
  // The handler's properties never change, so each key is looked up once, at the first poll,
  // and the stored list is sized exactly then.
  std::size_t stored = 0;
  if (resolved_.size() != order_.size()) {
    resolved_.clear();
    resolved_.reserve(order_.size());
    stored = 2;  // the synthetic entries
    for (const std::string_view oid : order_) {
      const Property* property = handler_.GetProperty(oid);
      resolved_.push_back(property);
      if (property != nullptr) stored += property->entry_count();
    }
  }
  // The stored list is rewritten in place under the write lock, so a reader sees either the
  // previous poll or this one, whole. Values are assigned, so their strings keep their
  // capacity and an unchanged value costs no allocation.
  std::unique_lock lock(state_mutex_);
  if (stored != 0) state_properties_.reserve(stored);
  size_t n = 0;
  auto put = [&](std::string_view name, std::string_view value, bool available, Time measured) {
    if (n == state_properties_.size()) state_properties_.emplace_back();
    sender::StoredProperty& entry = state_properties_[n++];
    entry.name = name;
    entry.value.assign(value);
    entry.is_available = available;
    entry.time_of_measurement = measured;
  };
  for (size_t i = 0; i < order_.size(); ++i) {
    const Property* property = resolved_[i];
    const std::string_view oid = order_[i];
    if (property == nullptr) {
      log::With("oid", oid).Error("oid in order does not exist in properties");
      continue;
    }
    // The entry names of the shared property description live as long as the property does.
    const std::vector<std::string>& names = property->spec().entry_names;
    for (size_t j = 0; j < names.size(); ++j) {
      const Property::Slot& e = property->slot(j);
      put(names[j], e.value, e.available, e.time);
    }
  }
  put(kErrorCounterPropertyName, error_count, true, handler_.GetErrorCountUpdatedAt());
  put(kStatusPropertyName, status, true, handler_.GetStatusUpdatedAt());
  state_properties_.resize(n);
  state_is_available_ = handler_.IsAvailable();
  state_polled_at_ = polled_at;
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

void Service::recordHealth(Clock::SteadyPoint started, const Error* connect_error) {
  const Time now = clock_.Now();
  const bool available = connect_error == nullptr && handler_.IsAvailable();
  // Only this task writes the health, so it reads it without the lock.
  const Time was_unavailable_since = health_.unavailable_since;
  {
    std::unique_lock lock(state_mutex_);
    if (available) {
      health_.failure_reason.clear();
      health_.unavailable_since = Time();
    } else {
      if (connect_error != nullptr) {
        health_.failure_reason = fmt::format("connect error: {}", connect_error->Text());
      } else if (observed_ != nullptr && observed_->LastFailure().has_value()) {
        health_.failure_reason = *observed_->LastFailure();
      } else {
        health_.failure_reason = "no answer";
      }
      // A failed connect leaves the stored state as it was, and so the streak.
      if (health_.unavailable_since.IsZero() &&
          (connect_error == nullptr || !state_is_available_)) {
        health_.unavailable_since = now;
      }
    }
    // A failed connect is followed by the reconnect pause, not by a back-off pause.
    health_.backoff_until =
        backoff_ && connect_error == nullptr
            ? Time(now.point() +
                   std::chrono::duration_cast<std::chrono::nanoseconds>(backoff_timeout_))
            : Time();
  }
  if (connect_error == nullptr) logAvailabilityChange(available, now, was_unavailable_since);
  if (series_ != nullptr && connect_error == nullptr) {
    int64_t error_count = 0;
    const std::string text = handler_.GetErrorCountValue();
    std::from_chars(text.data(), text.data() + text.size(), error_count);
    series_->RecordPoll(available, clock_.Steady() - started, error_count, now);
  }
}

bool Service::AppendJson(std::string& out) const {
  std::shared_lock lock(state_mutex_);
  if (state_properties_.empty()) return false;
  sender::AppendDeviceJson(out, state_properties_, name_, state_is_available_);
  return true;
}

status::ReceivedDevice Service::GetReceivedDevice() const {
  status::ReceivedDevice device;
  device.device_identification = name_;
  std::shared_lock lock(state_mutex_);
  device.device_property.reserve(state_properties_.size());
  for (const sender::StoredProperty& p : state_properties_) {
    device.device_property.push_back(
        {std::string(p.name), p.value, p.is_available, p.time_of_measurement});
  }
  device.device_is_available = state_is_available_;
  return device;
}

Service::PolledState Service::GetPolledState() const {
  PolledState state;
  state.device.device_identification = name_;
  std::shared_lock lock(state_mutex_);
  state.device.device_property.reserve(state_properties_.size());
  for (const sender::StoredProperty& p : state_properties_) {
    state.device.device_property.push_back(
        {std::string(p.name), p.value, p.is_available, p.time_of_measurement});
  }
  state.device.device_is_available = state_is_available_;
  state.polled_at = state_polled_at_;
  state.health = health_;
  return state;
}

}  // namespace varnel::device
