#include "varnel/device/service.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "varnel/base/duration.h"
#include "varnel/base/time.h"
#include "varnel/log/log.h"

namespace varnel::device {
namespace {

// The entries of `properties` in the order of the status message.
std::vector<const status::Entry*> messageSlots(const Properties& properties) {
  std::vector<const status::Entry*> slots;
  for (const Property* property : properties.MessageOrder()) {
    for (size_t i = 0; i < property->entry_count(); ++i) slots.push_back(&property->entry(i));
  }
  return slots;
}

// The name of each entry of messageSlots, then the two synthetic names.
std::vector<std::string_view> messageNames(const Properties& properties) {
  std::vector<std::string_view> names;
  for (const Property* property : properties.MessageOrder()) {
    // The entry names of the shared property description live as long as the property does.
    for (const std::string& name : property->spec().entry_names) names.emplace_back(name);
  }
  names.push_back(kErrorCounterPropertyName);
  names.push_back(kStatusPropertyName);
  return names;
}

// Writes `value` over `entry` as the text of a decimal number, keeping the string's capacity.
void assignNumber(status::Entry& entry, int64_t value) {
  std::array<char, 24> buf;  // the longest 64-bit integer in decimal, with its sign
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
  entry.value.assign(buf.data(), end);
}

}  // namespace

Service::Service(std::string name, Handler& handler, snmp::Getter& getter,
                 const Properties& properties, Duration backoff_timeout, Clock& clock)
    : name_(std::move(name)),
      handler_(handler),
      getter_(getter),
      slots_(messageSlots(properties)),
      names_(messageNames(properties)),
      backoff_timeout_(backoff_timeout),
      clock_(clock) {}

std::unique_ptr<Service> NewService(std::string name, Handler& handler, snmp::Getter& getter,
                                    const Properties& properties, Duration backoff_timeout,
                                    Clock& clock) {
  return std::make_unique<Service>(std::move(name), handler, getter, properties, backoff_timeout,
                                   clock);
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
        .With("errorCounter", std::to_string(handler_.ErrorCount()))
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
  const int64_t error_count = handler_.ErrorCount();
  const Time polled_at = clock_.Now();
  // The stored list is rewritten in place under the write lock, so a reader sees either the
  // previous poll or this one, whole. Values are assigned, so their strings keep their
  // capacity and an unchanged value costs no allocation. It is sized once, at the first poll.
  std::unique_lock lock(state_mutex_);
  if (state_entries_.size() != names_.size()) state_entries_.resize(names_.size());
  const size_t n = slots_.size();
  for (size_t i = 0; i < n; ++i) {
    const status::Entry& from = *slots_[i];
    status::Entry& to = state_entries_[i];
    to.value.assign(from.value);
    to.time = from.time;
    to.available = from.available;
  }
  status::Entry& counter = state_entries_[n];
  assignNumber(counter, error_count);
  counter.time = handler_.GetErrorCountUpdatedAt();
  counter.available = true;
  status::Entry& status = state_entries_[n + 1];
  status.value.assign(StatusValue(error_count));
  status.time = handler_.GetStatusUpdatedAt();
  status.available = true;
  state_is_available_ = handler_.IsAvailable();
  state_error_count_ = error_count;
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
    series_->RecordPoll(available, clock_.Steady() - started, handler_.ErrorCount(), now);
  }
}

bool Service::AppendJson(std::string& out) const {
  std::shared_lock lock(state_mutex_);
  if (state_entries_.empty()) return false;
  sender::AppendDeviceJson(out, names_, state_entries_, name_, state_is_available_);
  return true;
}

void Service::copyState(status::ReceivedDevice& device) const {
  device.device_identification = name_;
  device.device_property.reserve(state_entries_.size());
  for (size_t i = 0; i < state_entries_.size(); ++i) {
    const status::Entry& e = state_entries_[i];
    device.device_property.push_back({std::string(names_[i]), e.value, e.available, e.time});
  }
  device.device_is_available = state_is_available_;
}

status::ReceivedDevice Service::GetReceivedDevice() const {
  status::ReceivedDevice device;
  std::shared_lock lock(state_mutex_);
  copyState(device);
  return device;
}

Service::PolledState Service::GetPolledState() const {
  PolledState state;
  std::shared_lock lock(state_mutex_);
  copyState(state.device);
  state.polled_at = state_polled_at_;
  state.health = health_;
  state.error_count = state_error_count_;
  return state;
}

}  // namespace varnel::device
