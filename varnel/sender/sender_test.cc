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
  std::vector<MessageRequest> sent;
  void Send(MessageRequest m) override { sent.push_back(std::move(m)); }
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
  const MessageRequest& m = client.sent[0];
  ASSERT_EQ(m.device.size(), 2u);
  EXPECT_EQ(m.device[0].device_identification, "c");
  EXPECT_EQ(m.device[1].device_identification, "b");
  EXPECT_EQ(m.kzv_header.rolling_stock_number, "4711");
  EXPECT_EQ(m.kzv_header.time_of_generation, clock.Now());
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
