// The cost of the status message: D devices x P properties held as pinned snapshots.
//
//   streamed: a send as the sender makes it: pin every device, count the message with the
//             counting sink, then produce it through the sender's small buffer into a sink that
//             keeps nothing (the connection); the count and the production are also timed
//             alone.
//   pages:    the message encoded whole first, as it was sent before: each device into a reused
//             entry buffer, appended to the message's own pages, which are given back after
//             each run (their bytes are mapped, not heap: the message size is their peak).
//   whole:    the message encoded whole into one growing string.
//
// Prints the median and the slowest of the runs, the size of the message and, for each way,
// the most heap bytes it held at once beyond what was live before it (the snapshots are not
// counted: both ways read the same ones).
//
//   message_encode_bench [devices=1000] [properties=100] [runs=50]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "varnel/base/byte_count.h"
#include "varnel/base/clock.h"
#include "varnel/base/page_buffer.h"
#include "varnel/base/streamed_body.h"
#include "varnel/sender/message.h"
#include "varnel/sender/sender.h"
#include "varnel/status/snapshot.h"

namespace {

// Live heap bytes and their high-water mark, from the replaced global allocation functions.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* Allocate(size_t n) {
  // The size is kept in front of the block, so that freeing knows it.
  constexpr size_t kHeader = alignof(std::max_align_t);
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  const size_t now = live_bytes.fetch_add(n) + n;
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p + kHeader;
}

void Free(void* block) {
  if (block == nullptr) return;
  constexpr size_t kHeader = alignof(std::max_align_t);
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  live_bytes.fetch_sub(*reinterpret_cast<size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace {

using namespace varnel;
using Millis = std::chrono::duration<double, std::milli>;

// A device that hands out its snapshot, as the polling service does.
class SnapshotDevice final : public sender::Device {
 public:
  explicit SnapshotDevice(std::shared_ptr<const status::DeviceSnapshot> snapshot)
      : snapshot_(std::move(snapshot)) {}
  status::ReceivedDevice GetReceivedDevice() const override {
    return snapshot_->ToReceivedDevice();
  }
  std::shared_ptr<const status::DeviceSnapshot> Pin() const override { return snapshot_; }

 private:
  std::shared_ptr<const status::DeviceSnapshot> snapshot_;
};

// Takes the pieces and keeps nothing, like a connection.
class Discard final : public BodyWriter {
 public:
  bool Write(std::string_view piece) override {
    bytes += piece.size();
    return true;
  }
  size_t bytes = 0;
};

// Produces each body into a Discard, and times the count and the production alone.
class StreamingClient final : public sender::Client {
 public:
  void SendEncoded(std::string_view body) override { bytes = body.size(); }
  void SendStreamed(StreamedBody& body) override {
    Discard sink;
    body.Produce(sink);
    bytes = sink.bytes;
    if (bytes != body.size()) {
      std::fprintf(stderr, "produced %zu bytes, announced %zu\n", bytes, body.size());
      std::exit(1);
    }
  }
  size_t bytes = 0;
};

// The calling thread's CPU time: on a machine shared with other work, the wall time of a run
// includes the time others had the processor.
Millis ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return Millis(static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6);
}

struct Figures {
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  size_t peak = 0;
  void Print(const char* what) {
    std::sort(ms.begin(), ms.end());
    std::sort(cpu_ms.begin(), cpu_ms.end());
    std::printf(
        "%-10s median %7.2f ms (cpu %7.2f ms), slowest %7.2f ms, peak extra heap %9zu bytes\n",
        what, ms[ms.size() / 2], cpu_ms[cpu_ms.size() / 2], ms.back(), peak);
  }
};

template <typename Run>
void Measure(Figures& f, const Run& run) {
  const size_t before = live_bytes.load();
  peak_bytes.store(before);
  const Millis cpu = ThreadCpu();
  const auto start = std::chrono::steady_clock::now();
  run();
  f.ms.push_back(Millis(std::chrono::steady_clock::now() - start).count());
  f.cpu_ms.push_back((ThreadCpu() - cpu).count());
  f.peak = std::max(f.peak, peak_bytes.load() - before);
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100000) : 1000;
  const int properties = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 10000) : 100;
  const int runs = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 10000) : 50;

  const Time measured = SystemClock().Now();
  std::vector<std::shared_ptr<const status::DeviceSnapshot>> snapshots;
  std::vector<std::unique_ptr<SnapshotDevice>> owned;
  std::vector<const sender::Device*> list;
  for (int d = 0; d < devices; ++d) {
    status::ReceivedDevice state{{}, "device" + std::to_string(d), true};
    for (int p = 0; p < properties; ++p) {
      // Values of the kinds a device reports: counters, texts, addresses.
      std::string value = p % 3 == 0 ? std::to_string(1000000 + d * 7 + p)
                          : p % 3 == 1
                              ? "interface eth" + std::to_string(p) + " up"
                              : "10.0." + std::to_string(d % 250) + "." + std::to_string(p);
      state.device_property.push_back(
          {"property" + std::to_string(p), std::move(value), p % 7 != 0, measured});
    }
    snapshots.push_back(status::MakeSnapshot(state));
    owned.push_back(std::make_unique<SnapshotDevice>(snapshots.back()));
    list.push_back(owned.back().get());
  }
  const sender::ReceivedKZVHeader header{"4711", measured};

  Figures streamed, count, produce, pages, whole;
  PageBuffer message;
  std::string entry;
  size_t counted = 0;
  size_t whole_size = 0;
  std::string pieces;  // the production alone: the same buffer the sender uses
  for (int r = 0; r < runs; ++r) {
    // A sender made inside the measure: its buffer counts as held by the send.
    Measure(streamed, [&] {
      StreamingClient client;
      sender::Service sender("4711", list, client);
      (void)sender.Run({});
    });
    Measure(count, [&] {
      ByteCount c;
      sender::AppendMessageStart(c);
      for (const auto& s : snapshots) sender::AppendDeviceJson(c, *s);
      sender::AppendMessageEnd(c, header);
      counted = c.size() + 2 + snapshots.size() - 1;  // "[", "]" and the commas
    });
    Measure(produce, [&] {
      pieces.clear();
      Discard sink;
      sender::AppendMessageStart(pieces);
      pieces.push_back('[');
      for (size_t i = 0; i < snapshots.size(); ++i) {
        if (i > 0) pieces.push_back(',');
        sender::AppendDeviceJson(pieces, *snapshots[i]);
        if (pieces.size() >= sender::kFlushBytes) {
          sink.Write(pieces);
          pieces.clear();
        }
      }
      pieces.push_back(']');
      sender::AppendMessageEnd(pieces, header);
      sink.Write(pieces);
    });
    Measure(pages, [&] {
      message.Clear();
      entry.clear();
      sender::AppendMessageStart(entry);
      entry.push_back('[');
      message.Append(entry);
      for (size_t i = 0; i < snapshots.size(); ++i) {
        entry.clear();
        if (i > 0) entry.push_back(',');
        sender::AppendDeviceJson(entry, *snapshots[i]);
        message.Append(entry);
      }
      entry.clear();
      entry.push_back(']');
      sender::AppendMessageEnd(entry, header);
      message.Append(entry);
      Discard sink;
      sink.Write(message.view());
      message.Release();
    });
    Measure(whole, [&] {
      std::string body;
      sender::AppendMessageStart(body);
      body.push_back('[');
      for (size_t i = 0; i < snapshots.size(); ++i) {
        if (i > 0) body.push_back(',');
        sender::AppendDeviceJson(body, *snapshots[i]);
      }
      body.push_back(']');
      sender::AppendMessageEnd(body, header);
      whole_size = body.size();
    });
  }
  std::printf("status message: %d devices x %d properties, %zu bytes (counted %zu), %d runs\n",
              devices, properties, whole_size, counted, runs);
  streamed.Print("streamed");
  count.Print("  count");
  produce.Print("  produce");
  pages.Print("pages");
  whole.Print("whole");
  return counted == whole_size ? 0 : 1;
}
