// Loads the status page of a running service over a simulated train in a real headless
// browser (chromium from the Debian packages) and checks the document it renders.

#include <signal.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/statuspage/train.h"

namespace varnel::testing {
namespace {

// Longest time the browser may take to load and dump the page, and how often it may try.
constexpr int kBrowserSeconds = 60;
constexpr int kRenderAttempts = 3;

// The part of `dom` from the section of device `name` to the end of that section.
std::string DeviceSection(const std::string& dom, const std::string& name) {
  const size_t heading = dom.find("<h2>" + name + " ");
  if (heading == std::string::npos) return {};
  const size_t begin = dom.rfind("<section", heading);
  const size_t end = dom.find("</section>", heading);
  if (begin == std::string::npos || end == std::string::npos) return {};
  return dom.substr(begin, end - begin);
}

TEST(BrowserTest, RenderedStatusPageShowsTheSimulatedTrain) {
  ASSERT_EQ(std::system("command -v chromium > /dev/null"), 0)
      << "chromium is not installed (scripts/setup.sh installs it)";
  Train train(/*status_page=*/true, /*agents=*/true);
  ASSERT_TRUE(train.agents_ok());
  ChildProcess varnel = train.StartService();
  ASSERT_TRUE(varnel.WaitForOutput("Started varnel(", 20s)) << varnel.Output();
  const nlohmann::json settled = train.AwaitSettledTrain(30s);
  ASSERT_FALSE(settled.is_null()) << varnel.Output();
  ASSERT_EQ(settled["Device"].size(), 3u) << settled.dump();

  // The browser keeps its profile in the test's directory. `timeout` ends it (and the
  // processes it started, its process group) if it hangs.
  auto render = [&](int attempt) {
    const std::string out = train.dir.path() + "/dom" + std::to_string(attempt) + ".html";
    const std::string log = train.dir.path() + "/chromium" + std::to_string(attempt) + ".log";
    const std::string cmd = "timeout -k 5 " + std::to_string(kBrowserSeconds) +
                            " chromium --headless --no-sandbox --disable-gpu "
                            "--disable-dev-shm-usage --no-first-run --user-data-dir=" +
                            train.dir.path() + "/chromium --dump-dom http://127.0.0.1:" +
                            std::to_string(train.service_port) + "/status > " + out + " 2> " + log;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadAll(log);
    return ReadAll(out);
  };
  // On a loaded machine a slow snmpsim answer can make a live device miss a poll just while
  // the page is loaded; such a page shows that device unavailable, rightly. Load it again
  // then, a bounded number of times.
  std::string dom;
  for (int attempt = 1; attempt <= kRenderAttempts; ++attempt) {
    dom = render(attempt);
    if (DeviceSection(dom, "router").starts_with("<section class=\"device\"") &&
        DeviceSection(dom, "passenger-display").starts_with("<section class=\"device\"")) {
      break;
    }
  }
  ASSERT_NE(dom.find("rolling stock 4711"), std::string::npos) << dom;

  const std::string router = DeviceSection(dom, "router");
  const std::string display = DeviceSection(dom, "passenger-display");
  const std::string door = DeviceSection(dom, "door-controller");
  ASSERT_FALSE(router.empty()) << dom;
  ASSERT_FALSE(display.empty()) << dom;
  ASSERT_FALSE(door.empty()) << dom;

  EXPECT_TRUE(router.starts_with("<section class=\"device\"")) << router;
  EXPECT_NE(router.find(">tvar-4711-router<"), std::string::npos) << router;
  EXPECT_NE(router.find(">7.12.1<"), std::string::npos) << router;
  EXPECT_EQ(router.find("class=\"property unavailable\""), std::string::npos) << router;

  // The display's text holds markup characters: the browser got them as text, so its DOM
  // holds one text node and no <platform> element.
  EXPECT_NE(display.find(">Next stop: Utrecht Centraal &lt;platform 5 &amp; 6&gt;<"),
            std::string::npos)
      << display;
  EXPECT_EQ(display.find("<platform"), std::string::npos) << display;
  EXPECT_NE(display.find(">80<"), std::string::npos) << display;

  // The dead device and its property stand out, with its failed polls counted.
  EXPECT_TRUE(door.starts_with("<section class=\"device unavailable\"")) << door;
  EXPECT_NE(door.find("class=\"state unavailable\""), std::string::npos) << door;
  EXPECT_NE(door.find("<tr class=\"property unavailable\""), std::string::npos) << door;
  EXPECT_NE(door.find(">doorState<"), std::string::npos) << door;
  EXPECT_NE(door.find(">unknown<"), std::string::npos) << door;
  EXPECT_EQ(door.find("Error counter: <b class=\"errors\">0<"), std::string::npos) << door;
  EXPECT_EQ(door.find("Last poll: <span class=\"polled\">never"), std::string::npos) << door;
  // It says why it is down (nothing answers its port) and since when.
  EXPECT_NE(door.find("Reason: <b class=\"reason\">time-out: "), std::string::npos) << door;
  EXPECT_NE(door.find("Unavailable since: <span class=\"since\">20"), std::string::npos) << door;
  // Down devices come first.
  EXPECT_LT(dom.find(door), dom.find(router));

  varnel.Signal(SIGTERM);
  ExitResult exit = varnel.Wait(30s);
  ASSERT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.status, 0) << varnel.Output();
}

}  // namespace
}  // namespace varnel::testing
