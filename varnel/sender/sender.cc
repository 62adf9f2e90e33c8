#include "varnel/sender/sender.h"

#include <span>

#include "varnel/base/byte_count.h"
#include "varnel/log/log.h"

namespace varnel::sender {

Service::Service(std::string rolling_stock_number, std::vector<const Device*> devices,
                 Client& client, Clock& clock)
    : rolling_stock_number_(std::move(rolling_stock_number)),
      devices_(std::move(devices)),
      client_(client),
      clock_(clock) {
  pending_.reserve(2 * kFlushBytes);
}

std::shared_ptr<const status::DeviceSnapshot> Device::Pin() const {
  const ReceivedDevice d = GetReceivedDevice();
  if (d.device_property.empty()) return nullptr;
  return status::MakeSnapshot(d);
}

void Client::Send(const MessageRequest& message) { SendEncoded(MarshalMessage(message)); }

namespace {

// Collects a streamed body whole.
class Collect final : public BodyWriter {
 public:
  explicit Collect(std::string& out) : out_(out) {}
  bool Write(std::string_view piece) override {
    out_.append(piece);
    return true;
  }

 private:
  std::string& out_;
};

// The status message of the pinned snapshots: its length counted once, its bytes encoded anew
// each time it is produced, a device at a time into the sender's buffer, which is handed to
// the writer whenever it holds kFlushBytes.
class MessageBody final : public StreamedBody {
 public:
  MessageBody(std::span<const std::shared_ptr<const status::DeviceSnapshot>> devices,
              const ReceivedKZVHeader& header, std::string& pending)
      : devices_(devices), header_(header), pending_(pending) {
    ByteCount count;
    Encode(count, [](ByteCount&) { return true; });
    size_ = count.size();
  }

  [[nodiscard]] size_t size() const override { return size_; }

  void Produce(BodyWriter& writer) override {
    pending_.clear();
    const auto flush = [&](std::string& out) {
      const bool taken = writer.Write(out);
      out.clear();
      return taken;
    };
    if (Encode(pending_,
               [&](std::string& out) { return out.size() < kFlushBytes || flush(out); })) {
      flush(pending_);
    }
    pending_.clear();
  }

 private:
  // Encodes the message into `out`, offering it to `flush` after each device; stops and
  // answers false when `flush` does.
  template <typename Out, typename Flush>
  bool Encode(Out& out, const Flush& flush) const {
    AppendMessageStart(out);
    out.push_back('[');
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendDeviceJson(out, *devices_[i]);
      if (!flush(out)) return false;
    }
    out.push_back(']');
    AppendMessageEnd(out, header_);
    return true;
  }

  std::span<const std::shared_ptr<const status::DeviceSnapshot>> devices_;
  const ReceivedKZVHeader& header_;
  std::string& pending_;
  size_t size_ = 0;
};

}  // namespace

void Client::SendStreamed(StreamedBody& body) {
  std::string whole;
  whole.reserve(body.size());
  Collect collect(whole);
  body.Produce(collect);
  SendEncoded(whole);
}

Result<> Service::Run(std::stop_token) {
  // Only the pins take a device's lock, each for a moment; the message is encoded from the
  // pinned snapshots, which no poll changes, while it goes out.
  pins_.clear();
  for (const Device* device : devices_) {
    std::shared_ptr<const status::DeviceSnapshot> pin = device->Pin();
    if (pin != nullptr && !pin->empty()) pins_.push_back(std::move(pin));
  }
  if (pins_.empty()) {
    log::Debug("no devices with properties yet - ignoring send");
    return {};
  }
  const ReceivedKZVHeader header{rolling_stock_number_, clock_.Now()};
  MessageBody body(pins_, header, pending_);
  client_.SendStreamed(body);
  // The snapshots are not held until the next send: a device's old state goes as soon as it
  // has published a newer one.
  pins_.clear();
  return {};
}

void Service::Stop() { log::Debug("shutting down sender periodic routine"); }

}  // namespace varnel::sender
