/*
 * Fills a device's snapshot entry by entry and converts between it and the plain form. Reset must
 * come first, since it sets the names and empties both buffers; each Append then adds the value
 * for the next name in order. MakeSnapshot runs that whole sequence on a ReceivedDevice, and
 * ToReceivedDevice copies everything back out.
 */
#include "varnel/status/snapshot.h"

#include <algorithm>
#include <utility>

namespace varnel::status {

void DeviceSnapshot::Reset(std::shared_ptr<const EntryNames> names,
                           std::string_view identification) {
  names_ = std::move(names);
  identification_ = identification;
  entries_.clear();
  text_.clear();
  available_ = false;
  error_count_ = 0;
  polled_at_ = Time();
}

void DeviceSnapshot::Append(std::string_view value, Time time, bool available) {
  // The cut keeps the length within 31 bits, which leaves the top bit free for the availability
  // flag.
  const size_t size = std::min(value.size(), kMaxValueSize);
  // The offset is the text size before this value goes in, so the entry must be stored before the
  // append below: after "abc", the value "de" gets offset 3.
  entries_.push_back(Stored{ToNanos(time), static_cast<uint32_t>(text_.size()),
                            static_cast<uint32_t>(size) | (available ? kAvailableFlag : 0)});
  text_.append(value.data(), size);
}

ReceivedDevice DeviceSnapshot::ToReceivedDevice() const {
  ReceivedDevice out;
  out.device_identification = std::string(identification_);
  out.device_is_available = available_;
  out.device_property.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    out.device_property.push_back(
        {std::string(name(i)), std::string(value(i)), entry_available(i), time(i)});
  }
  return out;
}

std::shared_ptr<const DeviceSnapshot> MakeSnapshot(const ReceivedDevice& device,
                                                   int64_t error_count, Time polled_at) {
  auto names = std::make_shared<EntryNames>();
  names->reserve(device.device_property.size());
  for (const ReceivedDeviceProperty& p : device.device_property) {
    names->push_back(p.property_name);
  }
  // The snapshot views its identification: it keeps its own copy beside it.
  struct Owned {
    std::string identification;
    DeviceSnapshot snapshot;
  };
  auto owned = std::make_shared<Owned>();
  owned->identification = device.device_identification;
  DeviceSnapshot& s = owned->snapshot;
  // The identification must already sit in `owned`, because Reset keeps a view of it.
  s.Reset(std::move(names), owned->identification);
  for (const ReceivedDeviceProperty& p : device.device_property) {
    s.Append(p.property_value, p.time_of_measurement, p.property_is_available);
  }
  s.SetDevice(device.device_is_available, error_count, polled_at);
  // The returned pointer addresses the snapshot but shares ownership of the whole Owned, so the
  // viewed string lives as long as any reader's pointer.
  return std::shared_ptr<const DeviceSnapshot>(owned, &owned->snapshot);
}

}  // namespace varnel::status
