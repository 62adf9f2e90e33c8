#include "varnel/device/service.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "varnel/base/duration.h"
#include "varnel/base/time.h"
#include "varnel/log/log.h"

namespace varnel::device {
namespace {

// Orders shared name lists by their contents, so that equal lists are found as one.
struct ByContents {
  using is_transparent = void;
  bool operator()(const std::shared_ptr<const status::EntryNames>& a,
                  const std::shared_ptr<const status::EntryNames>& b) const {
    return *a < *b;
  }
  bool operator()(const std::shared_ptr<const status::EntryNames>& a,
                  const status::EntryNames& b) const {
    return *a < b;
  }
  bool operator()(const status::EntryNames& a,
                  const std::shared_ptr<const status::EntryNames>& b) const {
    return a < *b;
  }
};

// One shared list per distinct list of names, for the life of the process, as the property
// descriptions are: the devices of one type share their entry names.
std::shared_ptr<const status::EntryNames> internNames(status::EntryNames names) {
  static std::mutex mutex;
  static std::set<std::shared_ptr<const status::EntryNames>, ByContents> lists;
  std::lock_guard lock(mutex);
  if (const auto it = lists.find(names); it != lists.end()) return *it;
  names.shrink_to_fit();
  auto shared = std::make_shared<const status::EntryNames>(std::move(names));
  lists.insert(shared);
  return shared;
}

// The name of each entry of `properties` in the message order, then the two synthetic names.
std::shared_ptr<const status::EntryNames> messageNames(const Properties& properties) {
  status::EntryNames names;
  properties.ForEachInMessageOrder([&names](const Property& property) {
    for (const std::string& name : property.spec().entry_names) names.push_back(name);
  });
  names.emplace_back(kErrorCounterPropertyName);
  names.emplace_back(kStatusPropertyName);
  return internNames(std::move(names));
}

// The text of a decimal number, in `buf`.
std::string_view formatNumber(std::array<char, 24>& buf, int64_t value) {
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
  return {buf.data(), static_cast<size_t>(end - buf.data())};
}

}  // namespace

Service::Service(std::string name, Handler& handler, snmp::Getter& getter,
                 const Properties& properties, Duration backoff_timeout, Clock& clock)
    : name_(std::move(name)),
      handler_(handler),
      getter_(getter),
      properties_(properties),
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
  // Written where no reader can see it, then published whole: a reader sees either the
  // previous poll or this one. Appending into a reused snapshot costs no allocation once its
  // buffers have grown to the device's size.
  status::DeviceSnapshot& next = writableSnapshot();
  next.Reset(names_, name_);
  // A snapshot written for the first time takes the size of the current one at once.
  next.Reserve(names_->size(), published_ != nullptr ? published_->text_size() : 0);
  properties_.ForEachInMessageOrder([&next](const Property& property) {
    for (size_t i = 0; i < property.entry_count(); ++i) {
      const WorkingEntry& e = property.entry(i);
      next.Append(e.value(), e.time(), e.available());
    }
  });
  std::array<char, 24> buf;  // the longest 64-bit integer in decimal, with its sign
  next.Append(formatNumber(buf, error_count), handler_.GetErrorCountUpdatedAt(), true);
  next.Append(StatusValue(error_count), handler_.GetStatusUpdatedAt(), true);
  next.SetDevice(handler_.IsAvailable(), error_count, polled_at);
  publish();
}

status::DeviceSnapshot& Service::writableSnapshot() {
  for (size_t i = 0; i < pool_.size(); ++i) {
    std::shared_ptr<status::DeviceSnapshot>& s = pool_[i];
    // The current snapshot is also held by current_, so it never counts 1 here.
    if (s.use_count() != 1) continue;
    // use_count() reads the count without ordering. Taking and dropping a reference is a
    // read-modify-write of that count (acquire-release in libstdc++, as is a reader's release),
    // so the reads of the readers that let go are ordered before this poll writes over it.
    { const std::shared_ptr<status::DeviceSnapshot> order = s; }
    next_ = i;
    return *s;
  }
  next_ = pool_.size();
  ++snapshots_made_;
  return *pool_.emplace_back(std::make_shared<status::DeviceSnapshot>());
}

void Service::publish() {
  std::shared_ptr<const status::DeviceSnapshot> previous;
  {
    std::lock_guard lock(current_mutex_);
    previous = std::exchange(current_, pool_[next_]);
  }
  published_ = pool_[next_].get();
  // The previous one is dropped outside the lock; the pool still holds it.
  previous.reset();
  // One spare is kept for the next poll; further ones were made while readers held the
  // others, and go once those readers let go: back to two.
  bool spare_kept = false;
  for (size_t i = 0; i < pool_.size();) {
    const bool free = pool_[i].get() != published_ && pool_[i].use_count() == 1;
    if (free && spare_kept) {
      pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    spare_kept = spare_kept || free;
    ++i;
  }
}

size_t Service::SnapshotBytes() const {
  size_t bytes = pool_.capacity() * sizeof(pool_.front());
  for (const auto& s : pool_) bytes += sizeof(status::DeviceSnapshot) + s->HeapBytes();
  return bytes;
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
  // The availability of the stored state, which only this task writes.
  const bool stored_available = published_ != nullptr && published_->available();
  {
    std::lock_guard lock(health_mutex_);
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
      if (health_.unavailable_since.IsZero() && (connect_error == nullptr || !stored_available)) {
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

std::shared_ptr<const status::DeviceSnapshot> Service::Pin() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

status::ReceivedDevice Service::GetReceivedDevice() const {
  const std::shared_ptr<const status::DeviceSnapshot> snapshot = Pin();
  if (snapshot == nullptr) return status::ReceivedDevice{{}, name_, false};
  return snapshot->ToReceivedDevice();
}

Service::PinnedState Service::PinState() const {
  PinnedState state;
  // Both locks, always in this order, so the health is the one beside the snapshot.
  std::lock_guard current_lock(current_mutex_);
  std::lock_guard health_lock(health_mutex_);
  state.snapshot = current_;
  state.health = health_;
  if (state.snapshot != nullptr) {
    state.polled_at = state.snapshot->polled_at();
    state.error_count = state.snapshot->error_count();
  }
  return state;
}

Service::PolledState Service::GetPolledState() const {
  PinnedState pinned = PinState();
  PolledState state;
  state.device = pinned.snapshot != nullptr ? pinned.snapshot->ToReceivedDevice()
                                            : status::ReceivedDevice{{}, name_, false};
  state.polled_at = pinned.polled_at;
  state.health = std::move(pinned.health);
  state.error_count = pinned.error_count;
  return state;
}

}  // namespace varnel::device
