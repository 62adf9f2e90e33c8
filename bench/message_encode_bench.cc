// The cost of encoding the status message: D devices x P properties, each device's stored
// state encoded under its read lock into the sender's reused entry buffer and appended to the
// message, as the polling service and the sender do; the message's pages are given back
// after each run, as after each send. Prints the median and the slowest of the runs and the
// size of the message.
//
//   message_encode_bench [devices=1000] [properties=100] [runs=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "varnel/base/clock.h"
#include "varnel/sender/message.h"
#include "varnel/sender/sender.h"

namespace {

using namespace varnel;
using Millis = std::chrono::duration<double, std::milli>;

// A device whose stored state is encoded in place under its read lock.
class StoredDevice final : public sender::Device {
 public:
  StoredDevice(std::string name, std::vector<status::ReceivedDeviceProperty> state)
      : name_(std::move(name)), state_(std::move(state)) {}
  status::ReceivedDevice GetReceivedDevice() const override { return {state_, name_, true}; }
  bool AppendJson(std::string& out) const override {
    std::shared_lock lock(mu_);
    if (state_.empty()) return false;
    sender::AppendDeviceJson(out, state_, name_, true);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string name_;
  std::vector<status::ReceivedDeviceProperty> state_;
};

// Keeps the last body's size; sends nothing.
class CountingClient final : public sender::Client {
 public:
  void SendEncoded(std::string_view body) override { size = body.size(); }
  size_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100000) : 1000;
  const int properties = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 10000) : 100;
  const int runs = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 10000) : 50;

  const Time measured = SystemClock().Now();
  std::vector<std::unique_ptr<StoredDevice>> owned;
  std::vector<const sender::Device*> list;
  for (int d = 0; d < devices; ++d) {
    std::vector<status::ReceivedDeviceProperty> state;
    for (int p = 0; p < properties; ++p) {
      // Values of the kinds a device reports: counters, texts, addresses.
      std::string value = p % 3 == 0 ? std::to_string(1000000 + d * 7 + p)
                          : p % 3 == 1
                              ? "interface eth" + std::to_string(p) + " up"
                              : "10.0." + std::to_string(d % 250) + "." + std::to_string(p);
      state.push_back({"property" + std::to_string(p), std::move(value), p % 7 != 0, measured});
    }
    owned.push_back(std::make_unique<StoredDevice>("device" + std::to_string(d), std::move(state)));
    list.push_back(owned.back().get());
  }
  CountingClient client;
  sender::Service sender("4711", list, client);

  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    (void)sender.Run({});
    times.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("status message: %d devices x %d properties, %zu bytes\n", devices, properties,
              client.size);
  std::printf("encode: median %.2f ms, slowest %.2f ms over %d runs (first run included)\n",
              times[times.size() / 2], times.back(), runs);
  return 0;
}
