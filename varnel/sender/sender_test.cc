#include "varnel/sender/sender.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/testing/fake_clock.h"

namespace varnel::sender {
namespace {

using varnel::testing::FakeClock;

struct FakeDevice : Device {
  ReceivedDevice state;
  ReceivedDevice GetReceivedDevice() const override { return state; }
};

struct FakeClient : Client {
  std::vector<std::string> sent;
  void SendEncoded(std::string_view body) override { sent.emplace_back(body); }
};

TEST(SenderTest, SendsOnlyDevicesWithStateInTheirOrder) {
  FakeClock clock;
  FakeDevice a, b, c;
  a.state = {{}, "a", false};  // has not completed a poll yet
  b.state = {{NewReceivedDeviceProperty("SNMPStatus", "1", true, Time())}, "b", true};
  c.state = {{NewReceivedDeviceProperty("SNMPStatus", "0", true, Time())}, "c", false};
  FakeClient client;
  Service sender("4711", {&c, &a, &b}, client, clock);

  ASSERT_TRUE(sender.Run({}).has_value());
  ASSERT_EQ(client.sent.size(), 1u);
  // Exactly the message of the devices with state, in the sender's order.
  const MessageRequest expected{{c.state, b.state}, {"4711", clock.Now()}};
  EXPECT_EQ(client.sent[0], MarshalMessage(expected));

  // The reused buffer holds nothing of an earlier, longer message.
  b.state.device_property.clear();
  ASSERT_TRUE(sender.Run({}).has_value());
  ASSERT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[1], MarshalMessage({{c.state}, {"4711", clock.Now()}}));
}

// Messages of several MiB, whose buffer is handed back to the system page by page after each
// send: every following message is still complete and exact, whether it is as long, longer
// or shorter.
TEST(SenderTest, LargeMessagesStayExactAcrossSends) {
  FakeClock clock;
  FakeDevice device;
  FakeClient client;
  Service sender("4711", {&device}, client, clock);
  for (const size_t count : {30000u, 30000u, 45000u, 12000u}) {
    device.state = {{}, "router", true};
    for (size_t i = 0; i < count; ++i) {
      device.state.device_property.push_back(NewReceivedDeviceProperty(
          "property" + std::to_string(i), std::to_string(i * count), true, clock.Now()));
    }
    ASSERT_TRUE(sender.Run({}).has_value());
    ASSERT_FALSE(client.sent.empty());
    EXPECT_GT(client.sent.back().size(), size_t{1} << 20);
    EXPECT_EQ(client.sent.back(), MarshalMessage({{device.state}, {"4711", clock.Now()}}))
        << count << " properties";
    clock.Advance(std::chrono::seconds(1));
  }
}

// A device that hands out the snapshot it holds.
struct SnapshotDevice : Device {
  std::shared_ptr<const status::DeviceSnapshot> snapshot;
  ReceivedDevice GetReceivedDevice() const override {
    return snapshot ? snapshot->ToReceivedDevice() : ReceivedDevice{};
  }
  std::shared_ptr<const status::DeviceSnapshot> Pin() const override { return snapshot; }
};

// Produces the body it is given the way a transport does: twice (a resend), and once more to a
// connection that fails after the first piece.
struct StreamingClient : Client {
  struct Writer : BodyWriter {
    std::vector<std::string> pieces;
    size_t accept = SIZE_MAX;  // pieces taken before the writer refuses
    bool Write(std::string_view piece) override {
      pieces.emplace_back(piece);
      return pieces.size() < accept;
    }
  };
  void SendEncoded(std::string_view) override { ADD_FAILURE() << "the sender streams"; }
  void SendStreamed(StreamedBody& body) override {
    announced = body.size();
    for (Writer& w : attempts) body.Produce(w);
    refused.accept = 1;
    body.Produce(refused);
  }
  size_t announced = 0;
  Writer attempts[2];
  Writer refused;
};

std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

// The message goes out as pieces of about kFlushBytes, its announced length exact, each
// production the same bytes; a refusing connection stops the production; no snapshot stays
// pinned after the send.
TEST(SenderTest, StreamedMessageIsExactReplayableAndComesInSmallPieces) {
  FakeClock clock;
  std::vector<SnapshotDevice> devices(3);
  std::vector<const Device*> list;
  std::vector<ReceivedDevice> states;
  size_t largest_entry = 0;
  for (size_t d = 0; d < devices.size(); ++d) {
    ReceivedDevice state{{}, "device<" + std::to_string(d) + ">", d % 2 == 0};
    for (size_t i = 0; i < 1000 * (d + 1); ++i) {
      state.device_property.push_back(NewReceivedDeviceProperty(
          "p" + std::to_string(i), i % 5 == 0 ? "a\"\n\xE2\x80\xA8\xFF" : std::to_string(i * d),
          i % 3 != 0, Time::FromUnixNanos(1'750'000'000'000'000'000 + static_cast<int64_t>(i))));
    }
    devices[d].snapshot = status::MakeSnapshot(state);
    std::string entry;
    AppendDeviceJson(entry, *devices[d].snapshot);
    largest_entry = std::max(largest_entry, entry.size());
    states.push_back(std::move(state));
    list.push_back(&devices[d]);
  }
  StreamingClient client;
  Service sender("4711", list, client, clock);
  ASSERT_TRUE(sender.Run({}).has_value());

  const std::string expected = MarshalMessage({states, {"4711", clock.Now()}});
  EXPECT_EQ(client.announced, expected.size());
  for (const StreamingClient::Writer& w : client.attempts) {
    EXPECT_EQ(Joined(w.pieces), expected);
    ASSERT_GT(w.pieces.size(), 3u);
    for (size_t i = 0; i < w.pieces.size(); ++i) {
      EXPECT_LT(w.pieces[i].size(), kFlushBytes + largest_entry) << "piece " << i;
      if (i + 1 < w.pieces.size()) {
        EXPECT_GE(w.pieces[i].size(), kFlushBytes) << "piece " << i;
      }
    }
  }
  EXPECT_EQ(client.refused.pieces.size(), 1u);
  for (const SnapshotDevice& d : devices) EXPECT_EQ(d.snapshot.use_count(), 1);
}

TEST(SenderTest, NothingSentBeforeAnyDeviceHasState) {
  FakeDevice a;
  FakeClient client;
  Service sender("1", {&a}, client);
  EXPECT_TRUE(sender.Run({}).has_value());
  EXPECT_TRUE(client.sent.empty());
  Service none("1", {}, client);
  EXPECT_TRUE(none.Run({}).has_value());
  EXPECT_TRUE(client.sent.empty());
}

}  // namespace
}  // namespace varnel::sender
