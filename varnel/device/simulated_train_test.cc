#include "varnel/device/simulated_train.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace varnel::device {
namespace {

// The status message of the simulated train, byte for byte as it was stored beside this test.
// A change of these bytes is a change of what the service reports: rewrite the file only for
// an intended change of the message (VARNEL_WRITE_SIMULATED_TRAIN=1 writes it).
TEST(SimulatedTrain, StatusMessageBytesAreUnchanged) {
  const std::string path = std::string(VARNEL_DEVICE_TESTDATA) + "/simulated_train_message.json";
  const std::string body = PollSimulatedTrain();
  ASSERT_FALSE(body.empty());
  if (std::getenv("VARNEL_WRITE_SIMULATED_TRAIN") != nullptr) {
    std::ofstream(path, std::ios::binary) << body;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, want);
  // The same train polled again gives the same bytes: nothing outside the train leaks in.
  EXPECT_EQ(PollSimulatedTrain(), body);
}

}  // namespace
}  // namespace varnel::device
