#include "varnel/sender/sender.h"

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
