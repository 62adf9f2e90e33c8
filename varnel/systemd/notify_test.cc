/*
 * Runs the notifier, the watchdog settings parser and the supervisor against listening AF_UNIX
 * sockets and tables of values. The notifier tests parse an address, send through the result and
 * compare what the listener received or which error came back. The interval test passes its values
 * in as arguments, so it needs no environment. The supervisor test does use the process
 * environment, which all its cases share: each case sets or clears the variables before it creates
 * a supervisor, and the end of the test clears them.
 */
#include "varnel/systemd/notify.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "varnel/systemd/supervisor.h"
#include "varnel/systemd/test_notify_socket.h"

namespace varnel::systemd {
namespace {

using namespace std::chrono_literals;
using testing::TestNotifySocket;

// The process id keeps two runs of this binary at the same time from using the same socket path.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("varnel-notify-test-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

TEST(NotifierTest, DeliversEachStateAsOneDatagramToPathAndAbstractSockets) {
  auto at_path = TestNotifySocket::AtPath(TempPath("sock"));
  auto abstract = TestNotifySocket::Abstract();
  ASSERT_TRUE(at_path.has_value()) << at_path.error().Text();
  ASSERT_TRUE(abstract.has_value()) << abstract.error().Text();
  // One body covers both address branches of ForAddress, the leading '/' and the leading '@'.
  for (const TestNotifySocket* s : {&*at_path, &*abstract}) {
    SCOPED_TRACE(s->address());
    auto n = Notifier::ForAddress(s->address().c_str());
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    ASSERT_TRUE(n->enabled());
    for (std::string_view state : {kReady, kWatchdog, kStopping}) {
      auto sent = n->Send(state);
      ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    }
    // Datagrams keep their boundaries and order, so three sends must come back as three strings,
    // not one joined text.
    EXPECT_EQ(s->Drain(), (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));
  }
}

TEST(NotifierTest, AddressesThatAreNotSockets) {
  // Unset or empty: nothing to notify, and sending is a quiet no-op.
  for (const char* off : {static_cast<const char*>(nullptr), ""}) {
    auto n = Notifier::ForAddress(off);
    ASSERT_TRUE(n.has_value());
    EXPECT_FALSE(n->enabled());
    EXPECT_TRUE(n->Send(kReady).has_value());
  }
  // A path needs room for its terminating NUL; an abstract name has none.
  const std::string long_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'p');
  // With a sun_path of 108 bytes, as on Linux, long_path has 108 characters and long_name 109,
  // each one more than fits.
  const std::string long_name = "@" + std::string(sizeof(sockaddr_un::sun_path), 'n');
  for (const std::string& bad : {std::string("run/notify"), std::string("@"),
                                 std::string("vsock:2:1234"), long_path, long_name}) {
    SCOPED_TRACE(bad);
    auto n = Notifier::ForAddress(bad.c_str());
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(kErrBadNotifyAddress));
  }
  // The longest names that fit are accepted.
  EXPECT_TRUE(Notifier::ForAddress(long_path.substr(0, long_path.size() - 1).c_str()));
  // The '@' becomes the leading NUL and takes its byte, so a text exactly as long as sun_path
  // still fits.
  EXPECT_TRUE(Notifier::ForAddress(long_name.substr(0, long_name.size() - 1).c_str()));
}

TEST(NotifierTest, SendToAMissingListenerFailsWithTheState) {
  // ForAddress checks the form of the address and does not touch the file system, so a missing
  // listener shows up at Send.
  auto gone = Notifier::ForAddress(TempPath("nobody-listens").c_str());
  ASSERT_TRUE(gone.has_value());
  auto sent = gone->Send(kReady);
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().Text().find("notify READY=1 to /"), std::string::npos)
      << sent.error().Text();
}

TEST(WatchdogIntervalTest, FromTheEnvironmentValues) {
  const pid_t self = 4242;
  // 999999999999 microseconds is about 11.6 days, so it is held at 24 hours. The 23-digit value
  // overflows uint64_t and is an error, not held at the bound. An empty pid is set but invalid,
  // unlike a null one.
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;  // when valid
    bool valid;
  } cases[] = {
      {nullptr, nullptr, std::nullopt, true},
      {nullptr, "1", std::nullopt, true},
      {"30000000", nullptr, 30s, true},
      {"1", "4242", 1us, true},
      {"30000000", "4243", std::nullopt, true},  // another process's watchdog
      {"999999999999", nullptr, std::chrono::microseconds(kMaxWatchdogInterval), true},
      {"0", nullptr, std::nullopt, false},
      {"", nullptr, std::nullopt, false},
      {"-5", nullptr, std::nullopt, false},
      {"+5", nullptr, std::nullopt, false},
      {" 5", nullptr, std::nullopt, false},
      {"5s", nullptr, std::nullopt, false},
      {"99999999999999999999999", nullptr, std::nullopt, false},
      {"5", "", std::nullopt, false},
      {"5", "12x", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
    auto got = WatchdogInterval(c.usec, c.pid, self);
    // Stops here on a mismatch, because the lines below read the value or the error that the
    // result must then hold.
    ASSERT_EQ(got.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().Is(kErrBadWatchdog));
    }
  }
}

// The supervisor as the service uses it, driven by the variables systemd sets.
TEST(SupervisorTest, ReadyWatchdogAndStoppingFollowTheEnvironment) {
  struct Case {
    const char* name;
    bool notify_socket;
    const char* usec;
    // Empty means that WATCHDOG_PID is unset for the case.
    std::string pid;
    bool watchdog;
  } cases[] = {
      {"watchdog for this process", true, "20000", std::to_string(::getpid()), true},
      {"watchdog without a pid", true, "20000", "", true},
      {"watchdog of another process", true, "20000", std::to_string(::getpid() + 1), false},
      {"no watchdog", true, nullptr, "", false},
      {"bad watchdog value", true, "20ms", "", false},
      {"not started by systemd", false, "20000", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TestNotifySocket::Abstract();
    ASSERT_TRUE(s.has_value());
    // The environment outlives a case, so a variable the case does not want must be removed, not
    // just left alone.
    if (c.notify_socket) {
      ::setenv("NOTIFY_SOCKET", s->address().c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    if (c.usec) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (!c.pid.empty()) {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    {
      // The inner scope ends the supervisor before its listener goes away and before the next case
      // changes the environment.
      Supervisor supervisor;
      supervisor.Ready();
      if (c.notify_socket) {
        EXPECT_EQ(s->Receive(5s), "READY=1");
      }
      if (c.watchdog) {
        // Every 10 ms with no loop to wait for.
        EXPECT_EQ(s->Receive(5s), "WATCHDOG=1");
        // A second ping shows that the watchdog repeats and does not ping just once at the start.
        EXPECT_EQ(s->Receive(5s), "WATCHDOG=1");
      } else {
        EXPECT_EQ(s->Receive(100ms), std::nullopt);  // ten periods of the asked interval
      }
      supervisor.Stopping();
      // Pings may queue up between the last Receive and Stopping, so leading ones are dropped:
      // WATCHDOG=1, STOPPING=1 becomes STOPPING=1. A ping queued after STOPPING=1 stays in the
      // list and fails the comparison.
      std::vector<std::string> rest = s->Drain();
      while (!rest.empty() && rest.front() == "WATCHDOG=1") rest.erase(rest.begin());
      if (c.notify_socket) {
        EXPECT_EQ(rest, std::vector<std::string>{"STOPPING=1"});
      } else {
        EXPECT_TRUE(rest.empty());
      }
      // Nothing follows STOPPING=1: the watchdog has stopped.
      EXPECT_EQ(s->Receive(50ms), std::nullopt);
    }
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace varnel::systemd
