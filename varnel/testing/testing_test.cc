/*
 * Tests the test helpers themselves: the fake clock in its normal, step and record modes, the log
 * capture's queries, and the generated configuration of the simulated train. The clock tests take
 * starting readings and compare later ones as offsets, so they do not depend on the start values.
 * The configuration test hands generated YAML to the service's own parsers and looks at the
 * decoded values as well as at the success of the parse.
 */
#include <atomic>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/config/loader.h"
#include "varnel/service/config.h"
#include "varnel/testing/fake_clock.h"
#include "varnel/testing/log_capture.h"
#include "varnel/testing/train_config.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FakeClockTest, AdvanceMovesBothClocksJumpWallOnlyTheWallClock) {
  FakeClock clock;
  const Time wall = clock.Now();
  const Clock::SteadyPoint steady = clock.Steady();
  clock.Advance(2s);
  EXPECT_EQ(clock.Now(), Time(wall.point() + 2s));
  EXPECT_EQ(clock.Steady(), steady + 2s);
  // A negative jump sets the wall clock back: 2 s forward and 3 h back leave it 2 h 59 min 58 s
  // before its start, while the steady clock stays at +2 s.
  clock.JumpWall(-3h);
  EXPECT_EQ(clock.Now(), Time(wall.point() + 2s - 3h));
  EXPECT_EQ(clock.Steady(), steady + 2s);
}

TEST(FakeClockTest, StepModeMovesTheSteadyClockOnEveryReading) {
  FakeClock clock;
  const Time wall = clock.Now();
  const Clock::SteadyPoint first = clock.Steady();
  clock.StepOnRead(1ms);
  // The step is added before the reading is returned, so the first reading in this mode is already
  // 1 ms on.
  EXPECT_EQ(clock.Steady(), first + 1ms);
  EXPECT_EQ(clock.Steady(), first + 2ms);
  EXPECT_EQ(clock.Now(), wall);
  // A zero step ends the movement but keeps the time gained, so the reading stays at +2 ms.
  clock.StepOnRead(0ms);
  EXPECT_EQ(clock.Steady(), first + 2ms);
}

TEST(FakeClockTest, RecordModeReturnsAtOnceAndRecordsThePauses) {
  FakeClock clock;
  const Time wall = clock.Now();
  const Clock::SteadyPoint start = clock.Steady();
  int calls = 0;
  Clock::SteadyPoint seen{};
  clock.ReturnFromSleeps([&] {
    ++calls;
    seen = clock.Steady();  // the callback may read the clock: no lock is held
  });
  std::stop_source stop;
  EXPECT_TRUE(clock.SleepFor(stop.get_token(), 5s));
  EXPECT_TRUE(clock.SleepFor(stop.get_token(), 250ms));
  EXPECT_EQ(clock.Pauses(), (std::vector<Duration>{5s, 250ms}));
  EXPECT_EQ(calls, 2);
  // Each sleep moves the steady clock to its deadline before the callback runs: the first ends at
  // +5 s, the second at +5.25 s, and the last callback saw the latter.
  EXPECT_EQ(seen, start + 5250ms);
  EXPECT_EQ(clock.Now(), wall);

  // A deadline already passed is recorded as it was asked for and leaves the clock alone.
  clock.ClearPauses();
  EXPECT_TRUE(clock.SleepUntil(stop.get_token(), start));
  EXPECT_EQ(clock.Pauses(), (std::vector<Duration>{-5250ms}));
  EXPECT_EQ(clock.Steady(), start + 5250ms);

  // A requested stop changes the result to false; in record mode SleepUntil still records the
  // pause, moves the clock and runs the callback.
  stop.request_stop();
  EXPECT_FALSE(clock.SleepFor(stop.get_token(), 1s));
}

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeReachesDeadline) {
  FakeClock clock;
  std::stop_source stop;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.SleepFor(stop.get_token(), 10s));
    woke = true;
  });
  // Without this wait, Advance could run before the thread has fixed its deadline. The deadline
  // would then lie 10 s after the advanced time, the remaining steps would not reach it, and join
  // would hang.
  clock.AwaitSleepers(1);
  clock.Advance(9s);
  // At 9 s of 10 s the sleeper's condition is still false, so this holds however the threads are
  // scheduled.
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(LogCaptureTest, KeepsEntriesAndRestoresTheLoggerAfterwards) {
  {
    LogCapture logs(log::Level::kDebug);
    log::Trace("not at this threshold");
    log::With("n", int64_t{3}).Debug("flushed");
    log::WithError(Error("disk full")).With("path", "/x").Error("flush failed");
    log::Info("flush failed again");
    EXPECT_THAT(logs.Summaries(log::Level::kDebug),
                ElementsAre("debug flushed", "error flush failed error=disk full",
                            "info flush failed again"));
    // Lower level values are more severe, so this limit keeps the error and leaves out the debug
    // and info entries.
    EXPECT_THAT(logs.Summaries(log::Level::kWarning),
                ElementsAre("error flush failed error=disk full"));
    const std::vector<std::string> formatted = logs.Formatted(log::Level::kWarning);
    ASSERT_EQ(formatted.size(), 1U);
    // Searches within the line, so text before "level=" does not matter, but the fields' order and
    // the closing newline do.
    EXPECT_NE(formatted[0].find("level=error msg=\"flush failed\" error=\"disk full\" path=/x\n"),
              std::string::npos)
        << formatted[0];
    // Count needs the whole message to match, while CountPrefix also takes in "flush failed
    // again".
    EXPECT_EQ(logs.Count("flush failed"), 1);
    EXPECT_EQ(logs.CountPrefix("flush failed"), 2);
    ASSERT_EQ(logs.EntriesWith("flush failed").size(), 1U);
    EXPECT_EQ(LogCapture::Field(logs.EntriesWith("flush failed")[0], "path"), "/x");
    EXPECT_EQ(LogCapture::Field(logs.EntriesWith("flushed")[0], "n"), "");  // not a string
    logs.Clear();
    EXPECT_THAT(logs.Lines(), IsEmpty());
  }
  // Built only after the inner scope has ended: the first capture's destructor resets the
  // process-wide logger and would otherwise cut this one off. The default threshold here is trace,
  // so an entry like the one dropped above is now kept.
  LogCapture after;
  log::Trace("seen again");
  EXPECT_THAT(after.Messages(), ElementsAre("seen again"));
}

// The simulated train's files are what the service accepts: every key known, every device and
// property where the tests look for it.
TEST(TrainConfigTest, TheServiceAcceptsTheFiles) {
  std::vector<config::UnknownKey> unknown;
  const std::string devices =
      DeviceFileYaml({SimulatedRouter("127.0.0.1:1").Only({"firmware", "sysName"}),
                      SimulatedSwitch("127.0.0.1:2").Named("\".switch\""),
                      SimulatedDisplay("127.0.0.1:3").Timeout("3"), DoorController("127.0.0.1:4")});
  auto parsed = service::ParseDeviceConfigs(devices, "devices.yml", &unknown);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text() << "\n" << devices;
  // Checked apart from the parse result, so a key that was merely reported as unknown fails the
  // test too.
  EXPECT_THAT(unknown, IsEmpty()) << devices;
  const service::DeviceMap& train = parsed->at("tvar");
  ASSERT_EQ(train.size(), 4U);
  EXPECT_EQ(train.at("router").credentials, "v2");
  EXPECT_EQ(train.at("router").properties.size(), 2U);
  EXPECT_TRUE(train.at("router").properties.contains("firmware"));
  // The quotes given to Named belong to the YAML text; the parsed name is without them.
  EXPECT_EQ(train.at(".switch").properties.size(), 3U);
  EXPECT_EQ(train.at("passenger-display").properties.size(), 2U);
  EXPECT_EQ(train.at("door-controller").properties.size(), 1U);

  ServiceFile file;
  file.service_port = 8080;
  file.status_page = true;
  file.receiver_port = 9000;
  file.devices_directory = "/tmp/devices";
  file.spool_directory = "/tmp/spool";
  file.metrics_port = 9100;
  file.stdout_formatter = "json";
  file.more_credentials = {{"short",
                            "{version: \"3\", user: varnel, security_level: authPriv, "
                            "auth_protocol: SHA, auth_pass: short, priv_protocol: AES, "
                            "priv_pass: short}"}};
  const std::string yaml = file.Yaml();
  // Returns the generated text for whatever path is asked, so no file is needed. It holds yaml by
  // reference, which must stay alive while the layers are built.
  const config::ReadFileFn read = [&](const std::string&) -> Result<std::string> { return yaml; };
  auto tree = config::BuildLayers("varnel", &read, {"varnel.yml"}, nullptr, config::Environment{});
  ASSERT_TRUE(tree.has_value()) << tree.error().Text() << "\n" << yaml;
  service::Config cfg;
  std::vector<Error> all;
  // The device check above used the same list and goes on after a failure, so leftovers would be
  // reported here a second time.
  unknown.clear();
  ASSERT_TRUE(config::DecodeLayers(*tree, cfg, &all, &unknown).has_value()) << yaml;
  EXPECT_THAT(unknown, IsEmpty()) << yaml;
  EXPECT_EQ(cfg.service.port, 8080);
  EXPECT_TRUE(cfg.service.status_page);
  ASSERT_NE(cfg.snmp, nullptr);
  EXPECT_EQ(cfg.params.device_config_files.base_directory, "/tmp/devices");
  ASSERT_TRUE(cfg.params.device_config_files.files.has_value());
  // An assertion rather than an expectation, because the next line indexes the first element.
  ASSERT_EQ(cfg.params.device_config_files.files->size(), 1U);
  EXPECT_EQ((*cfg.params.device_config_files.files)[0].name, ServiceFile::kDeviceFile);
  EXPECT_EQ(cfg.params.offline_backoff_timeout, Duration(1min));
}

}  // namespace
}  // namespace varnel::testing
