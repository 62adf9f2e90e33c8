#include "varnel/sender/sender.h"

#include <gtest/gtest.h>

#include "varnel/base/fake_clock.h"

namespace varnel::sender {
namespace {

struct FakeDevice : Device {
  ReceivedDevice state;
  ReceivedDevice GetReceivedDevice() const override { return state; }
};

struct FakeClient : Client {
  std::vector<std::string> sent;
  void SendEncoded(std::string& body) override { sent.push_back(body); }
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
