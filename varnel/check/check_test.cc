/*
 * Runs Check over an in-memory configuration and compares the printed report line by line. Each
 * test starts from a Scene whose files are good, plants changes in its files, environment entries
 * or train, and passes it to RunCheck, which serves the files from a map instead of the disk.
 * ProblemLines and LastLine then cut the text made by Format into the problem lines and the
 * summary. Many expected texts carry line numbers, so the layout of the YAML texts is part of the
 * expectations: a line added to one of them moves the numbers.
 */
#include "varnel/check/check.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnel::check {
namespace {

using ::testing::HasSubstr;
using Files = std::map<std::string, std::string>;

// These paths are the keys of the Scene's file map. The two device paths must equal base_directory
// plus the file name in ServiceYaml; if only one side changes, the device file is reported as not
// found.
constexpr const char* kConfigPath = "/etc/quma/varnel.yml";
constexpr const char* kTvarPath = "/devices/device_config_tvar.yml";
constexpr const char* kPldPath = "/devices/device_config_pld.yml";

// The service file of the tests; `snmp` replaces the credentials section.
std::string ServiceYaml(const std::string& snmp = "") {
  return std::string(
             "designation_file: /etc/quma/designation.yml\n"
             "service: {port: 8080}\n"
             "params:\n"
             "  module: varnel\n"
             "  device_monitoring_logic_service_url: http://127.0.0.1:1/api\n"
             "  device_reconnect_timeout: 5s\n"
             "  offline_backoff_timeout: 1m\n"
             "  device_config_files:\n"
             "    base_directory: /devices\n"
             "    files:\n"
             "      - {name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}\n"
             "      - {name: device_config_pld.yml, intervals: {send: 1s, fetch: 1s}}\n") +
         (snmp.empty() ? "snmp:\n"
                         "  credentials:\n"
                         "    default: {version: \"2\"}\n"
                         "    tvar_user: {version: \"3\", user: u, security_level: authPriv,\n"
                         "                auth_protocol: SHA, auth_pass: authpass1,\n"
                         "                priv_protocol: AES, priv_pass: privpass1}\n"
                       : snmp) +
         "logging: {stdout_level: info}\n"
         "chainmonitoring: {service: varnel}\n"
         "metrics: {chainmonitoring: true}\n";
}

constexpr const char* kTvarDevices = R"y(
tvar:
  router:
    address: 10.0.0.1
    snmp_timeout: 1
    properties:
      sysName: {oid: 1.3.6.1.2.1.1.5.0}
      ports: {oid: .1.3.6.1.2.1.2.2.1.8, countRegex: "^1$"}
  switch:
    address: "[fd00::2]:1161"
    credentials: tvar_user
    snmp_timeout: 2
    interval_overwrite: 10s
    properties:
      link: {oid: 1.3.6.1.2.1.2.2.1.8.1, splitRegex: "(?P<Status>up|down) (?P<Speed>[0-9]+)",
             splitProperties: [Status, Speed]}
tvar_5:
  camera: {address: cam-1.local:161, snmp_timeout: 1, properties: {up: {oid: 1.3.6.1.2.1.1.3.0, ping: true}}}
)y";

// One device with one property, which brings the totals of an unchanged Scene to 4 devices and 5
// properties. The fractional snmp_timeout is accepted without a warning.
constexpr const char* kPldDevices = R"y(
PLD_4:
  display: {address: 10.0.1.1, snmp_timeout: 0.5, properties: {name: {oid: 1.3.6.1.2.1.1.5.0}}}
)y";

// The defaults together form a configuration without any problem, so whatever a test finds in the
// report comes from its own change.
struct Scene {
  Files files{{kConfigPath, ServiceYaml()}, {kTvarPath, kTvarDevices}, {kPldPath, kPldDevices}};
  std::vector<std::string> env;  // "NAME=value"
  // Left as constructed it means no train: sections are checked but none is chosen.
  service::NewConfigResult train;
};

// Builds the Input from the scene and runs the check. The environment is only what the scene
// lists, so variables of the machine running the tests cannot change a result.
Report RunCheck(const Scene& s) {
  // Captures the scene by reference and is handed on by pointer, so both must live until Check
  // returns; the result is returned as a Report that needs neither.
  const config::ReadFileFn fs = [&s](const std::string& path) -> Result<std::string> {
    const auto it = s.files.find(path);
    // Has the path inside the message, like an operating system error. The expected lines show it
    // once, at the head, with "open: No such file or directory" after it.
    if (it == s.files.end()) return Fail(Errorf("open {}: No such file or directory", path));
    return it->second;
  };
  Input in;
  in.config_path = kConfigPath;
  in.prefix = "varnel";
  // Two credentials have variables for their pass phrases. Any other credential name a test adds
  // has none, which changes how a missing pass phrase is reported: an error instead of a warning
  // that names the variable.
  in.mapping = {{"VAD_SNMP_AUTHPASSPHRASE", "snmp.credentials.default.auth_pass"},
                {"VAD_SNMP_PRIVPASSPHRASE", "snmp.credentials.default.priv_pass"},
                {"TVAR_SNMP_AUTHPASSPHRASE", "snmp.credentials.tvar_user.auth_pass"},
                {"TVAR_SNMP_PRIVPASSPHRASE", "snmp.credentials.tvar_user.priv_pass"}};
  for (const std::string& e : s.env) in.env.emplace_back(e);
  in.fs = &fs;
  in.train = s.train;
  in.served_train_types = {"TVAR", "PLD"};
  return Check(in);
}

// Takes as many lines from the start of the formatted text as there are problems. This relies on
// Format printing the problems first and each on exactly one line; a line break inside a problem's
// text would shift the lines after it and drop the last.
std::vector<std::string> ProblemLines(const Report& r) {
  std::vector<std::string> lines;
  std::string text = Format(r);
  std::size_t start = 0;
  for (std::size_t i = 0; i < r.problems.size(); ++i) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Returns the summary. The final newline is removed first, since otherwise the search from the end
// would find it and give an empty string. With a single line rfind gives npos, and npos + 1 wraps
// to 0, so the whole text is returned.
std::string LastLine(const Report& r) {
  std::string text = Format(r);
  text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// A train whose environment was read without an error; a test sets the error field itself to show
// a failed read.
service::NewConfigResult Train(std::string type, std::string sub, std::string number) {
  service::NewConfigResult t;
  t.config.train_type = std::move(type);
  t.config.sub_train_type = std::move(sub);
  t.config.rolling_stock_number = std::move(number);
  return t;
}

// The three files are the service file and the two device files. The text is compared whole, which
// also fixes the order: the note about the train comes before the summary.
TEST(CheckTest, GoodConfigurationWithoutTrain) {
  Scene s;
  const Report r = RunCheck(s);
  EXPECT_THAT(r.problems, ::testing::IsEmpty()) << Format(r);
  EXPECT_EQ(ExitStatus(r), 0);
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.devices, 4u);
  EXPECT_EQ(r.properties, 5u);
  EXPECT_EQ(Format(r),
            "no train environment: every section checked, no train's file or section chosen\n"
            "configuration OK: 4 devices, 5 properties in 3 files\n");
}

// Each case plants problems in an otherwise good configuration; every line listed must be
// reported, and nothing else.
TEST(CheckTest, PlantedProblemsEachOnItsLine) {
  struct Case {
    const char* name;
    // Changes the good scene in place, before the check runs.
    std::function<void(Scene&)> plant;
    std::vector<std::string> want;
  } cases[] = {
      {"every device problem at once, in several devices and sections",
       [](Scene& s) {
         s.files[kTvarPath] = R"y(
tvar:
  router:
    address: "10.0.0.1:99999"
    credentials: nobody
    snmp_timeout: 1
    interval_overwrite: 5 fortnights
    properties:
      a: {oid: 1.3.6.x}
      b: {oid: 1.3.6.1, countRegex: "(up", transformRegex: "a**"}
      c: {oid: 1.3.6.2, splitRegex: "(?P<Status>up)", splitProperties: [Status, Speed]}
      d: {oid: 1.3.6.3, splitRegex: "(?P<Status>up)"}
      e: {oid: [1, 3]}
  switch:
    address: "[fd00::1"
    snmp_timeout: 1
    interval_overwrite: -5s
    properties: {x: {oid: "7"}}
pld_4:
  display: {snmp_timeout: 1}
)y";
       },
       {"/devices/device_config_tvar.yml: tvar/router: interval_overwrite: time: unknown unit "
        "\" fortnights\" in duration \"5 fortnights\"",
        "/devices/device_config_tvar.yml: tvar/router/e: oid: expected a single value, got a "
        "list",
        "/devices/device_config_tvar.yml: tvar/router: error parsing configured port: parsing "
        "\"99999\": value out of range",
        "/devices/device_config_tvar.yml: tvar/router: credentials \"nobody\": snmp: credential "
        "not found",
        "/devices/device_config_tvar.yml: tvar/router/a: oid \"1.3.6.x\" is not dotted decimal "
        "(line 9)",
        "/devices/device_config_tvar.yml: tvar/router/b: invalid regex - count: missing ): (up "
        "(property 'b') (line 10)",
        "/devices/device_config_tvar.yml: tvar/router/b: invalid regex - transform: bad "
        "repetition operator: ** (property 'b') (line 10)",
        "/devices/device_config_tvar.yml: tvar/router/c: mismatch between split properties and "
        "what is present in splitRegex: 'Speed' (line 11)",
        "/devices/device_config_tvar.yml: tvar/router/d: no split properties provided with "
        "splitRegex (line 12)",
        "/devices/device_config_tvar.yml: tvar/router/e: warning: property has no oid; it is not "
        "polled and keeps its default value (line 13)",
        "/devices/device_config_tvar.yml: tvar/switch: interval_overwrite must not be negative",
        "/devices/device_config_tvar.yml: tvar/switch: error parsing configured address: address "
        "[fd00::1: missing ']' in address",
        "/devices/device_config_tvar.yml: tvar/switch/x: oid \"7\" is not dotted decimal (line "
        "18)",
        "/devices/device_config_tvar.yml: pld_4/display: no address"}},
      {"duplicate device names and properties, which reading alone would merge",
       [](Scene& s) {
         s.files[kPldPath] = R"y(
PLD_4:
  display: {address: 10.0.1.1, snmp_timeout: 1, properties: {name: {oid: 1.3.6.1.2.1.1.5.0}}}
  panel: {address: 10.0.1.2, snmp_timeout: 1}
  display: {address: 10.0.1.3, snmp_timeout: 1}
PLD_6:
  panel:
    address: 10.0.1.4
    snmp_timeout: 1
    properties:
      name: {oid: 1.3.6.1.2.1.1.5.0}
      name: {oid: 1.3.6.1.2.1.1.6.0}
)y";
       },
       {"/devices/device_config_pld.yml: PLD_4/display: device name written more than once in "
        "the section (line 5)",
        "/devices/device_config_pld.yml: PLD_6/panel/name: property written more than once "
        "(line 12)"}},
      {"unreadable and unparsable device files",
       [](Scene& s) {
         // One file is absent and the other ends inside an open list. Both get a line, so a
         // failure in the first does not stop the second from being read.
         s.files.erase(kTvarPath);
         s.files[kPldPath] = "PLD_4: {display: [\n";
       },
       // Each path once, at the head of its line.
       {"/devices/device_config_tvar.yml: open: No such file or directory",
        "/devices/device_config_pld.yml: yaml-cpp: error at line 2, column 1: end of sequence "
        "flow not found"}},
      {"device file and section of the wrong shape",
       [](Scene& s) {
         // Wrong shapes at three depths: the whole file is a list, a section is a list, and a
         // device is a plain value.
         s.files[kTvarPath] = "- router\n";
         s.files[kPldPath] = "PLD_4: [display]\nPLD_6: {panel: 7}\n";
       },
       {"/devices/device_config_tvar.yml: expected a mapping, got a list",
        "/devices/device_config_pld.yml: PLD_4: PLD_4: expected a mapping, got a list",
        "/devices/device_config_pld.yml: PLD_6/panel: panel: expected a mapping, got \"7\""}},
      {"service file: fields, durations, sections and credentials, all at once",
       [](Scene& s) {
         // The version "2c" is refused although "2" is accepted, and the names of levels and
         // protocols must be spelled exactly: authpriv, SHA1 and AES128 each give a line. For
         // vovev_sha, "short" has 5 characters where 8 are needed, and its absent priv_pass is an
         // error because no variable is mapped to it.
         std::string yaml = ServiceYaml(
             "snmp:\n"
             "  credentials:\n"
             "    default: {version: \"2c\"}\n"
             "    tvar_user: {version: \"3\", security_level: authpriv, auth_protocol: SHA1,\n"
             "                priv_protocol: AES128}\n"
             "    vovev_sha: {version: \"3\", security_level: authPriv, auth_protocol: SHA,\n"
             "                auth_pass: short, priv_protocol: AES}\n");
         // Replaces the first occurrence. The text must be present: find would otherwise return
         // npos and std::string::replace would throw std::out_of_range.
         const auto replace = [&yaml](std::string_view from, std::string_view to) {
           yaml.replace(yaml.find(from), from.size(), to);
         };
         // One bad value gives two lines: the duration does not parse, and the required key is
         // then left without a value.
         replace("device_reconnect_timeout: 5s", "device_reconnect_timeout: soon");
         replace("metrics: {chainmonitoring: true}", "metrics: {chainmonitoring: false}");
         replace("chainmonitoring: {service: varnel}", "chainmonitoring: {service: \"\"}");
         // Unknown log levels are only warnings, since a fallback level is used in their place.
         replace("logging: {stdout_level: info}",
                 "logging: {stdout_level: loud, log_files: [{filename: /x.log, level_filter: "
                 "chatty}]}");
         s.files[kConfigPath] = yaml;
       },
       {"/etc/quma/varnel.yml: params.device_reconnect_timeout: time: invalid duration \"soon\"",
        "/etc/quma/varnel.yml: params.device_reconnect_timeout: required key "
        "\"device_reconnect_timeout\" has no value (line 6)",
        "/etc/quma/varnel.yml: logging.stdout_level: warning: failed to parse stdout loglevel "
        "loud, using error level",
        "/etc/quma/varnel.yml: logging.log_files[0].level_filter: warning: failed to parse "
        "loglevel chatty for /x.log, using info as default",
        "/etc/quma/varnel.yml: chainmonitoring: failed to configure chain monitoring: empty or "
        "invalid service name ''",
        "/etc/quma/varnel.yml: metrics: cannot configure metrics: no metrics types enabled",
        "/etc/quma/varnel.yml: snmp.credentials.default: snmp: invalid snmp version: 2c",
        "/etc/quma/varnel.yml: snmp.credentials.tvar_user: snmp: invalid security level: snmp "
        "security level 'authpriv' not supported",
        "/etc/quma/varnel.yml: snmp.credentials.tvar_user: snmp: invalid auth protocol: snmp "
        "authentication protocol 'SHA1' not supported",
        "/etc/quma/varnel.yml: snmp.credentials.tvar_user: snmp: invalid priv protocol: snmp priv "
        "protocol 'AES128' not supported",
        "/etc/quma/varnel.yml: snmp.credentials.vovev_sha: auth pass phrase shorter than 8 "
        "characters",
        "/etc/quma/varnel.yml: snmp.credentials.vovev_sha: priv pass phrase missing"}},
      {"service file unreadable: nothing else can be checked",
       [](Scene& s) { s.files.erase(kConfigPath); },
       {"/etc/quma/varnel.yml: open: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.plant(s);
    const Report r = RunCheck(s);
    // The order is free, but the match is exact in number: an unexpected extra line fails the case
    // just as a lost one does.
    EXPECT_THAT(ProblemLines(r), ::testing::UnorderedElementsAreArray(c.want)) << Format(r);
    EXPECT_EQ(ExitStatus(r), 1);
    // The regex must match the entire summary. The wording stays plural for a count of one, as the
    // case with the unreadable service file shows.
    EXPECT_THAT(LastLine(r), ::testing::MatchesRegex("[0-9]+ problems in [0-9]+ files \\([0-9]+ "
                                                     "errors, [0-9]+ warnings\\)"));
  }
}

TEST(CheckTest, WarningsAloneDoNotFail) {
  Scene s;
  s.files[kPldPath] = R"y(
PLD_4:
  display:
    address: 10.0.1.1
    properties:
      name: {oid: 1.3.6.1.2.1.1.5.0}
      again: {oid: .1.3.6.1.2.1.1.5.0}
      label: {defaultValue: none}
  panel: {address: 10.0.1.2, snmp_timeout: 99999}
)y";
  const Report r = RunCheck(s);
  EXPECT_THAT(
      ProblemLines(r),
      ::testing::ElementsAre(
          "/devices/device_config_pld.yml: PLD_4/display: warning: snmp_timeout is missing or not "
          "a positive number; using the default",
          "/devices/device_config_pld.yml: PLD_4/display/label: warning: property has no oid; it "
          "is not polled and keeps its default value (line 8)",
          "/devices/device_config_pld.yml: PLD_4/display/name: warning: same oid as property "
          "'again': only one of them is polled (line 6)",
          "/devices/device_config_pld.yml: PLD_4/panel: warning: snmp_timeout is too long; using "
          "the longest time-out"));
  EXPECT_EQ(ExitStatus(r), 0);
  // The five devices are the three of the unchanged TVAR file plus display and panel; the seven
  // properties are its four plus the three of display.
  EXPECT_EQ(LastLine(r), "configuration OK: 5 devices, 7 properties in 3 files, 4 warnings");
}

TEST(CheckTest, PassPhrases) {
  // Each credential has a different security level, which decides what it needs: authPriv both
  // pass phrases, authNoPriv only the one for authentication, noAuthNoPriv neither, even though
  // protocols are configured for all three.
  const std::string v3 =
      "snmp:\n"
      "  credentials:\n"
      "    default: {version: \"3\", user: u, security_level: authPriv, auth_protocol: SHA,\n"
      "              priv_protocol: AES}\n"
      "    tvar_user: {version: \"3\", user: u, security_level: authNoPriv, auth_protocol: MD5,\n"
      "                priv_protocol: DES}\n"
      "    other: {version: \"3\", user: u, security_level: noAuthNoPriv, auth_protocol: SHA,\n"
      "            priv_protocol: AES}\n";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> want;
    int status;
  } cases[] = {
      {"variables absent, as in the depot: warnings for what the levels use",
       {},
       {"/etc/quma/varnel.yml: snmp.credentials.default: warning: auth pass phrase missing: "
        "VAD_SNMP_AUTHPASSPHRASE not set",
        "/etc/quma/varnel.yml: snmp.credentials.default: warning: priv pass phrase missing: "
        "VAD_SNMP_PRIVPASSPHRASE not set",
        "/etc/quma/varnel.yml: snmp.credentials.tvar_user: warning: auth pass phrase missing: "
        "TVAR_SNMP_AUTHPASSPHRASE not set"},
       0},
      {"variables set: too short, or set empty",
       {"VAD_SNMP_AUTHPASSPHRASE=1234567", "VAD_SNMP_PRIVPASSPHRASE=12345678",
        "TVAR_SNMP_AUTHPASSPHRASE="},
       {"/etc/quma/varnel.yml: snmp.credentials.default: auth pass phrase shorter than 8 "
        "characters",
        "/etc/quma/varnel.yml: snmp.credentials.tvar_user: auth pass phrase missing"},
       1},
      {"every one long enough",
       {"VAD_SNMP_AUTHPASSPHRASE=12345678", "VAD_SNMP_PRIVPASSPHRASE=12345678",
        "TVAR_SNMP_AUTHPASSPHRASE=12345678"},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.files[kConfigPath] = ServiceYaml(v3);
    s.env = c.env;
    const Report r = RunCheck(s);
    EXPECT_THAT(ProblemLines(r), ::testing::UnorderedElementsAreArray(c.want)) << Format(r);
    EXPECT_EQ(ExitStatus(r), c.status);
    // No pass phrase is ever printed.
    EXPECT_THAT(Format(r), ::testing::Not(HasSubstr("1234567")));
  }
}

TEST(CheckTest, UnknownKeysNearAKnownOneAreErrorsOthersWarnings) {
  Scene s;
  std::string& yaml = s.files[kConfigPath];
  // The count 21 is the length of the text searched for and must change with it.
  yaml.replace(yaml.find("service: {port: 8080}"), 21, "service: {port: 8080, Status_Page: true}");
  yaml.replace(yaml.find("  module: varnel\n"), 16,
               "  module: varnel\n  modle: x\n  colour: red\n");
  s.files[kPldPath] =
      "PLD_4:\n"
      "  display:\n"
      "    address: 10.0.1.1\n"
      "    snmp_timeout: 1\n"
      "    properties: {name: {oid: 1.3.6.1.2.1.1.5.0, failvalues: [x]}}\n";
  // A double underscore separates the levels of a key, so the first entry sets service.prot.
  // Turning "prot" into "port" takes two edits, the most that still gives a suggestion, while
  // nothing known is that close to "graphs". The value of the first entry is searched for below,
  // to show that the report names the variable without printing its content.
  s.env = {"VARNEL__SERVICE__PROT=secret-value", "VARNEL__GRAPHS__ENABLED=true"};
  const Report r = RunCheck(s);
  EXPECT_THAT(
      ProblemLines(r),
      ::testing::UnorderedElementsAre(
          // "Status_Page" is a spelling the loader accepts: not reported.
          "/etc/quma/varnel.yml: params: unknown key \"modle\", did you mean \"module\"? (line 5)",
          "/etc/quma/varnel.yml: params: warning: unknown key \"colour\" (line 6)",
          "environment: VARNEL__SERVICE__PROT: unknown key \"prot\", did you mean \"port\"? "
          "(service.prot)",
          "environment: VARNEL__GRAPHS__ENABLED: warning: unknown key \"graphs\" (graphs)",
          "/devices/device_config_pld.yml: PLD_4/display/name: unknown key \"failvalues\", did "
          "you mean \"failValues\"? (line 5)"));
  EXPECT_THAT(Format(r), ::testing::Not(::testing::HasSubstr("secret-value")));
  EXPECT_EQ(ExitStatus(r), 1);
}

TEST(CheckTest, DurationsTooShortWarnedTooLongErrors) {
  Scene s;
  std::string& yaml = s.files[kConfigPath];
  // A number without a unit counts as nanoseconds. This one is the largest signed 64-bit value,
  // about 2562047 hours, so it reads as a valid duration and is caught by the 24-hour limit.
  yaml.replace(yaml.find("offline_backoff_timeout: 1m"), 27,
               "offline_backoff_timeout: 9223372036854775807");
  // Becomes 1 ns, below the 1 ms limit, and gives a warning. A value from the environment is still
  // reported under the service file and its key, here without a line number.
  s.env = {"VARNEL__CHAINMONITORING__FLUSH_INTERVAL=1"};
  const Report r = RunCheck(s);
  EXPECT_THAT(ProblemLines(r),
              ::testing::UnorderedElementsAre(
                  "/etc/quma/varnel.yml: params.offline_backoff_timeout: "
                  "2562047h47m16.854775807s is longer than 24h0m0s; using 24h0m0s (line 7)",
                  "/etc/quma/varnel.yml: chainmonitoring.flush_interval: warning: 1 is 1ns; "
                  "write 1s"));
}

TEST(CheckTest, TrainEnvironmentNamesFileAndSection) {
  struct Case {
    const char* name;
    service::NewConfigResult train;
    std::string want;  // the line before the summary
    int status;
  } cases[] = {
      {"sub type section", Train("PLD", "PLD_4", "4711"),
       "this train (type PLD, sub type PLD_4, number 4711) uses /devices/device_config_pld.yml, "
       "section PLD_4: 1 devices",
       0},
      // The sections are tried in sorted order, each against the type and the sub type.
      {"type section before the sub type's", Train("TVAR", "TVAR_5", "4711"),
       "this train (type TVAR, sub type TVAR_5, number 4711) uses "
       "/devices/device_config_tvar.yml, section tvar: 2 devices",
       0},
      {"type section", Train("TVAR", "X8", "4711"),
       "this train (type TVAR, sub type X8, number 4711) uses /devices/device_config_tvar.yml, "
       "section tvar: 2 devices",
       0},
      // With the train's variables the check stands for the train: polling nothing is an error.
      {"no section for the train", Train("PLD", "PLD_3", "1"),
       "/devices/device_config_pld.yml: no section for train type PLD or sub type "
       "PLD_3: this train would poll no device",
       1},
      {"train not served", Train("ICNG", "X1", "1"),
       "this train (type ICNG, sub type X1, number 1) is not served: the service would end at "
       "once without polling",
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.train = c.train;
    const Report r = RunCheck(s);
    std::string text = Format(r);
    // Cuts off the summary and its newline, then the newline before it, so that the search from
    // the end finds the start of the line above. That line is a note, or the last problem when no
    // note follows, as for PLD_3.
    text.resize(text.size() - LastLine(r).size() - 1);
    text.pop_back();
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.want) << Format(r);
    EXPECT_EQ(ExitStatus(r), c.status);
    // Every section is checked whatever the train: all devices are counted.
    EXPECT_EQ(r.devices, 4u);
  }

  // A train whose file is not listed, and an incomplete environment, are errors.
  Scene s;
  s.train = Train("TVAR", "X8", "1");
  s.files[kConfigPath] = ServiceYaml();
  // This is the entry of the TVAR file; erasing it leaves only the PLD file listed. The TVAR file
  // itself still exists in the scene, so the problem reported is the absent entry and not a failed
  // read.
  const std::string only_pld =
      "      - {name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}\n";
  s.files[kConfigPath].erase(s.files[kConfigPath].find(only_pld), only_pld.size());
  Report r = RunCheck(s);
  EXPECT_THAT(ProblemLines(r), ::testing::ElementsAre(
                                   "/etc/quma/varnel.yml: could not find device_config_tvar.yml"));
  EXPECT_EQ(ExitStatus(r), 1);

  Scene partial;
  // A train type without the other two fields is not the same as no train, for which all three are
  // empty. The error from reading the environment is reported under "environment", and no section
  // is reported as unsuitable.
  partial.train = Train("TVAR", "", "");
  partial.train.error = Error("rolling stock number: environment variable not found");
  r = RunCheck(partial);
  EXPECT_THAT(ProblemLines(r),
              ::testing::ElementsAre(
                  "environment: train: rolling stock number: environment variable not found"));
}

TEST(CheckTest, EnvironmentLayersApply) {
  Scene s;
  // Both variables override good values in the file. An empty value counts as no value, so the
  // module given in the file does not show through. As the values have no line in the file, the
  // text says that a variable set them.
  s.env = {"VARNEL__SERVICE__PORT=eighty", "VARNEL__PARAMS__MODULE="};
  const Report r = RunCheck(s);
  EXPECT_THAT(ProblemLines(r),
              ::testing::ElementsAre(
                  "/etc/quma/varnel.yml: service.port: cannot parse \"eighty\" as an integer",
                  "/etc/quma/varnel.yml: service.port: required key \"port\" has no value (set "
                  "by an environment variable)",
                  "/etc/quma/varnel.yml: params.module: required key \"module\" has no value "
                  "(set by an environment variable)"));
}

}  // namespace
}  // namespace varnel::check
