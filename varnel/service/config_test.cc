/*
 * Exercises how the service gets and checks its settings: the train's type from environment
 * variables, the main configuration through the loader, and device files either parsed as one text
 * or read device by device. Many of the tests are tables whose rows run in a loop under
 * SCOPED_TRACE, so that a failure names its row. The environment and the rolling stock cache
 * belong to the whole process, so a test that touches them sets them up before the call and clears
 * them afterwards. Validation tests start from ValidConfig and change a little of it, so a report
 * can be traced to that change. The device by device reader is held against the whole-text parser,
 * with Recorder keeping the order of its calls.
 */
#include "varnel/service/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "varnel/config/loader.h"
#include "varnel/rollingstock/rollingstock.h"

namespace varnel::service {
namespace {

using namespace std::chrono_literals;

// TrainEnv clears exactly these names, before and after a case. A variable that a case sets but
// that is not listed here would leak into the cases after it.
constexpr const char* kTrainVars[] = {
    "QUMA_RSU_TYPE",     "QUMA_RSU_KZV_TYPE", "QUMA_RSU_KZV_SUBTYPE",
    "QUMA_RSU_SUB_TYPE", "QUMA_RSU_COACHES",  "QUMA_RSU_NR",
    "PAAS_ENV"};

// Replaces the train environment for one case.
class TrainEnv {
 public:
  // Clears first and sets second, so a case sees its own variables and none from the shell that
  // started the test. The cache is reset last, because a value read under the previous environment
  // would otherwise still be returned. An entry with an empty value is set, not unset, and the
  // cases below rely on that difference.
  explicit TrainEnv(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const char* v : kTrainVars) unsetenv(v);
    for (auto [k, v] : vars) setenv(k, v, 1);
    rollingstock::ResetCacheForTest();
  }
  // Leaves the variables unset instead of putting back what they held before the case. The cache
  // has to go as well, or the next reader in this process would get this case's train.
  ~TrainEnv() {
    for (const char* v : kTrainVars) unsetenv(v);
    rollingstock::ResetCacheForTest();
  }
};

// Pins the two ways to the train type. With PAAS_ENV true ("1", "T" and "true" here) the plain
// type is used, and the sub type is joined with the coaches: "ab" and "8" give "AB_8", while PLD
// puts its own type in front and gives "PLD_4". Otherwise the two KZV variables decide, and a
// plain "pld" beside a KZV "tvar" gives "TVAR". A variable that is set but empty counts as found,
// so the row with empty values expects no error.
TEST(NewConfigTest, Environment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* train_type;
    // Expected even in rows with an error, since the configuration is filled as far as it goes.
    // Coaches that are missing or invalid count as 0, hence "PLD_0", and "_0" where the sub type
    // is missing too.
    const char* sub_type;
    // Compared as a whole, not searched for, so the order of the joined lines matters as well as
    // their wording.
    const char* error;  // nullptr: no error
  } cases[] = {
      {"KZV scheme replaces the plain type",
       {{"QUMA_RSU_TYPE", "pld"},
        {"QUMA_RSU_KZV_TYPE", "tvar"},
        {"QUMA_RSU_KZV_SUBTYPE", "x8"},
        {"QUMA_RSU_NR", "9001"}},
       "TVAR",
       "X8",
       nullptr},
      {"PaaS TVAR: base sub type and coaches",
       {{"PAAS_ENV", "true"},
        {"QUMA_RSU_TYPE", "tvar"},
        {"QUMA_RSU_SUB_TYPE", "ab"},
        {"QUMA_RSU_COACHES", "8"},
        {"QUMA_RSU_NR", "1"}},
       "TVAR",
       "AB_8",
       nullptr},
      {"PaaS PLD: type and coaches",
       {{"PAAS_ENV", "1"},
        {"QUMA_RSU_TYPE", "pld"},
        {"QUMA_RSU_COACHES", "4"},
        {"QUMA_RSU_NR", "1"}},
       "PLD",
       "PLD_4",
       nullptr},
      {"PaaS other type: no sub type, nothing collected",
       {{"PAAS_ENV", "T"}, {"QUMA_RSU_TYPE", "icng"}, {"QUMA_RSU_NR", "1"}},
       "ICNG",
       "",
       nullptr},
      {"yes is not PaaS",
       {{"PAAS_ENV", "yes"}, {"QUMA_RSU_TYPE", "tvar"}, {"QUMA_RSU_NR", "1"}},
       "",
       "",
       "rolling stock kzv type: environment variable not found\n"
       "rolling stock kzv sub type: environment variable not found"},
      {"empty PAAS_ENV is not PaaS",
       {{"PAAS_ENV", ""},
        {"QUMA_RSU_TYPE", "tvar"},
        {"QUMA_RSU_KZV_TYPE", ""},
        {"QUMA_RSU_KZV_SUBTYPE", ""},
        {"QUMA_RSU_NR", ""}},
       "",
       "",
       nullptr},
      {"PaaS and nothing set: every problem in order",
       {{"PAAS_ENV", "1"}},
       "",
       "",
       "rolling stock type: environment variable not found\n"
       "rolling stock number: environment variable not found"},
      {"negative coaches",
       {{"PAAS_ENV", "1"},
        {"QUMA_RSU_TYPE", "pld"},
        {"QUMA_RSU_COACHES", "-1"},
        {"QUMA_RSU_NR", "1"}},
       "PLD",
       "PLD_0",
       "rolling stock coaches: environment variable is invalid"},
      {"coaches with a trailing blank",
       {{"PAAS_ENV", "1"},
        {"QUMA_RSU_TYPE", "tvar"},
        {"QUMA_RSU_SUB_TYPE", "ab"},
        {"QUMA_RSU_COACHES", "8 "},
        {"QUMA_RSU_NR", "1"}},
       "TVAR",
       "AB_0",
       "rolling stock coaches: environment variable is invalid"},
      {"empty coaches",
       {{"PAAS_ENV", "1"},
        {"QUMA_RSU_TYPE", "pld"},
        {"QUMA_RSU_COACHES", ""},
        {"QUMA_RSU_NR", "1"}},
       "PLD",
       "PLD_0",
       "rolling stock coaches: environment variable is invalid"},
      {"TVAR without sub type and coaches: both in one line group",
       {{"PAAS_ENV", "1"}, {"QUMA_RSU_TYPE", "tvar"}},
       "TVAR",
       "_0",
       "rolling stock sub type: environment variable not found\n"
       "rolling stock coaches: environment variable not found\n"
       "rolling stock number: environment variable not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before NewConfig, which reads the environment, and lives until the end of the loop
    // body, so each row is cleaned up before the next one is set up.
    TrainEnv env(c.env);
    NewConfigResult r = NewConfig();
    EXPECT_EQ(r.config.train_type, c.train_type);
    EXPECT_EQ(r.config.sub_train_type, c.sub_type);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, and then the error holds a
      // value.
      EXPECT_FALSE(r.error.has_value()) << r.error->Text();
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->Text(), c.error);
      // A joined error still answers Is for the kinds it was made from, so callers can test for
      // the kind without reading the text.
      EXPECT_TRUE(r.error->Is(rollingstock::kErrNotFound) ||
                  r.error->Is(rollingstock::kErrInvalid));
    }
  }
}

// The cache keeps a value once it was found, but not the fact that a variable was missing.
TEST(RollingStockTest, SetValuesAreCachedUnsetAreNot) {
  TrainEnv env(std::vector<std::pair<const char*, const char*>>{{"QUMA_RSU_NR", "1"}});
  EXPECT_EQ(*rollingstock::GetRollingStockNumber(), "1");
  // Changes the variable behind the cache's back: the number was read as "1" above, so the next
  // call still gives "1" and not "2".
  setenv("QUMA_RSU_NR", "2", 1);
  EXPECT_EQ(*rollingstock::GetRollingStockNumber(), "1");
  // This miss must not be remembered, or the type set on the next line would stay unseen.
  EXPECT_FALSE(rollingstock::GetRollingStockRSUType().has_value());
  setenv("QUMA_RSU_TYPE", "tvar", 1);
  EXPECT_EQ(*rollingstock::GetRollingStockRSUType(), "TVAR");
}

// A configuration that passes validation; cases break one thing each.
Config ValidConfig() {
  // Built anew on each call, including the shared snmp section, so a case may change or reset
  // anything without touching another case's configuration.
  Config c;
  c.designation_file = "/etc/designation";
  c.service.port = 8080;
  c.params.module = "varnel";
  c.params.device_monitoring_logic_service_url = "http://127.0.0.1:9000/api";
  c.params.device_reconnect_timeout = 5s;
  c.params.offline_backoff_timeout = 1min;
  c.params.device_config_files.base_directory = "/etc/devices";
  // The two durations are the send and the fetch interval, in that order. Both must be above zero
  // to pass.
  c.params.device_config_files.files =
      std::vector<DeviceConfigFile>{{"device_config_tvar.yml", {10s, 5s}}};
  c.train_type = "TVAR";
  c.sub_train_type = "X8";
  c.rolling_stock_number = "1";
  c.snmp = std::make_shared<snmp::Config>();
  // An empty credential is enough here: validation asks that an entry named "default" exists.
  c.snmp->credentials["default"] = snmp::Credential{};
  return c;
}

// The three train fields come from the environment and not from the file, so a caller can check a
// file without them. kSkip must leave out these three and nothing else.
TEST(ValidateTest, TrainFieldsSkippedOnlyWhenAsked) {
  Config cfg = ValidConfig();
  cfg.train_type.clear();
  cfg.sub_train_type.clear();
  cfg.rolling_stock_number.clear();
  auto checked = cfg.Validate();
  ASSERT_FALSE(checked.has_value());
  // The quotes are part of the search. Without them TrainType would also be found inside
  // SubTrainType, and a missing report for the first would go unnoticed.
  for (const char* field : {"'TrainType'", "'SubTrainType'", "'RollingStockNumber'"}) {
    EXPECT_NE(checked.error().Text().find(field), std::string::npos) << checked.error().Text();
  }
  EXPECT_TRUE(cfg.Validate(Config::TrainFields::kSkip).has_value());
  // The other fields are still checked.
  cfg.service.port = 0;
  auto skipped = cfg.Validate(Config::TrainFields::kSkip);
  ASSERT_FALSE(skipped.has_value());
  // Compared in full: the train fields are still empty at this point, so a line about one of them
  // would show up here.
  EXPECT_EQ(skipped.error().Text(),
            "Key: 'Config.Service.Port' Error:Field validation for 'Port' failed on the "
            "'required' tag");
}

// Runs one change per row against a valid configuration. Fields are reported first, then the
// service URL, then the snmp section, and one problem does not stop the checks that follow. A URL
// has to parse but needs no scheme, and its port may be anything from 0 to 65535.
TEST(ValidateTest, Reports) {
  struct Case {
    const char* name;
    // Works on the row's own copy of the valid configuration, so rows do not build on one another.
    std::function<void(Config&)> change;
    std::vector<std::string> want;  // substrings, in order
  } cases[] = {
      {"valid", [](Config&) {}, {}},
      {"url without scheme passes",
       [](Config& c) { c.params.device_monitoring_logic_service_url = "/relative/x"; },
       {}},
      {"url with unclosed bracket",
       [](Config& c) { c.params.device_monitoring_logic_service_url = "http://[::1:80/x"; },
       {"invalid configuration device_monitoring_logic_service_url: parse \"http://[::1:80/x\""}},
      {"url with negative port",
       [](Config& c) { c.params.device_monitoring_logic_service_url = "http://127.0.0.1:-1/api"; },
       {"invalid configuration device_monitoring_logic_service_url: parse "
        "\"http://127.0.0.1:-1/api\": invalid port \":-1\" after host"}},
      {"url with port above 65535",
       [](Config& c) { c.params.device_monitoring_logic_service_url = "http://localhost:99999"; },
       {"invalid configuration device_monitoring_logic_service_url: parse "
        "\"http://localhost:99999\": invalid port \":99999\" after host"}},
      {"url with a port far beyond 32 bits",
       [](Config& c) {
         // 4294967377 is 4294967296 + 81, so a port cut to 32 bits would become 81 and pass. The
         // row makes sure the number is judged before any such cut.
         c.params.device_monitoring_logic_service_url = "http://[::1]:4294967377/x";
       },
       {"invalid port \":4294967377\""}},
      {"url with the highest port passes",
       [](Config& c) { c.params.device_monitoring_logic_service_url = "http://[::1]:65535/x"; },
       {}},
      {"url with port 0 passes",
       [](Config& c) { c.params.device_monitoring_logic_service_url = "http://h:0"; },
       {}},
      {"no snmp section",
       [](Config& c) { c.snmp.reset(); },
       {"snmp: default credentials not specified"}},
      {"no default credentials",
       [](Config& c) {
         // Leaves the credentials filled but without "default", which must fail just as a missing
         // section does. A check for an empty map would let this through.
         c.snmp->credentials.clear();
         c.snmp->credentials["tvar_user"] = {};
       },
       {"snmp: default credentials not specified"}},
      {"zero fetch interval and nameless file",
       [](Config& c) {
         // Two problems in one file entry. An empty name and a zero interval both count as not
         // given, so both fail on "required", and the key carries the entry's index, Files[0].
         c.params.device_config_files.files = std::vector<DeviceConfigFile>{{"", {10s, 0s}}};
       },
       {"'Config.Params.DeviceConfigFiles.Files[0].Name' Error:Field validation for 'Name' failed "
        "on the 'required' tag",
        "Files[0].Intervals.Fetch' Error:Field validation for 'Fetch' failed on the 'required' "
        "tag"}},
      {"negative send interval",
       [](Config& c) {
         // A negative interval is not zero, so it passes "required" and is caught by "gt" instead.
         c.params.device_config_files.files = std::vector<DeviceConfigFile>{{"a.yml", {-1s, 1s}}};
       },
       {"'Send' failed on the 'gt' tag"}},
      {"files absent",
       [](Config& c) { c.params.device_config_files.files.reset(); },
       {"'Files' failed on the 'required' tag"}},
      {"several problems, all reported in order",
       [](Config& c) {
         // Breaks one thing for each stage of the validation, so the row shows the order across
         // stages as well as the completeness of the report.
         c.service.port = 0;
         c.sub_train_type.clear();
         c.params.device_monitoring_logic_service_url = "http://[x";
         c.snmp.reset();
       },
       {"'Port' failed on the 'required' tag", "'SubTrainType' failed on the 'required' tag",
        "invalid configuration device_monitoring_logic_service_url",
        "snmp: default credentials not specified"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = ValidConfig();
    c.change(cfg);
    auto r = cfg.Validate();
    // An empty list means that the configuration must pass.
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // Validate does more than check: on success it leaves the parsed URL in the configuration,
      // where ValidConfig set just the text.
      EXPECT_TRUE(cfg.device_monitoring_logic_url.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    size_t pos = 0;
    for (const std::string& w : c.want) {
      const size_t at = r.error().Text().find(w, pos);
      // Has to end the test on a miss, as the position worked out from a failed search would make
      // the searches after it meaningless.
      ASSERT_NE(at, std::string::npos) << "missing " << w << " in:\n" << r.error().Text();
      // The next search starts behind this match, which is what turns a list of substrings into a
      // check of their order.
      pos = at + w.size();
    }
  }
}

TEST(ValidateTest, ListenAddress) {
  using namespace std::string_literals;
  const struct {
    std::string address;
    bool valid;
  } cases[] = {
      {"", true},  // every interface
      {"localhost", true},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"10.1.2.3", true},
      {"::1", true},
      {"[::1]", true},
      {"fe80::1", true},
      {"::ffff:127.0.0.1", true},
      {"Localhost", false},
      {"example.org", false},
      {"127.0.0.1:8080", false},  // the port is service.port
      {"127.1", false},
      {"256.0.0.1", false},
      {" 127.0.0.1", false},
      {"[127.0.0.1]", false},
      {"[::1", false},
      {"127.0.0.1\0.5"s, false},
      {"127.0.0.1\n", false},
  };
  // Each address goes through the plain check and through Validate, and both must agree. Host
  // names are refused apart from the exact "localhost", and square brackets are accepted around an
  // IPv6 address but not around an IPv4 one.
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.address + "\"");
    EXPECT_EQ(IsValidListenAddress(c.address), c.valid);
    Config cfg = ValidConfig();
    cfg.service.listen_address = c.address;
    auto r = cfg.Validate();
    EXPECT_EQ(r.has_value(), c.valid);
    // The second condition keeps error() from being called on a result without an error when the
    // expectation above has already failed.
    if (!c.valid && !r.has_value()) {
      EXPECT_NE(r.error().Text().find("invalid configuration service.listen_address: \""),
                std::string::npos)
          << r.error().Text();
      // Control characters are shown escaped, never written raw.
      EXPECT_EQ(r.error().Text().find_first_of("\n"s + '\0'), std::string::npos);
    }
  }
}

// The train type is given in capitals while the file names are in small letters, so the lookup
// must lower it first: "TVAR" finds device_config_tvar.yml. That file and other_tvar.yml both end
// in "_tvar.yml", and the one listed earlier is taken.
TEST(TrainConfigTest, FirstFileWithMatchingEnding) {
  Config cfg = ValidConfig();
  cfg.params.device_config_files.files =
      std::vector<DeviceConfigFile>{{"device_config_pld.yml", {1s, 1s}},
                                    {"device_config_tvar.yml", {2s, 2s}},
                                    {"other_tvar.yml", {3s, 3s}}};
  auto tvar = GetTrainConfig(cfg, "TVAR");
  ASSERT_TRUE(tvar.has_value());
  EXPECT_EQ(tvar->name, "device_config_tvar.yml");
  EXPECT_EQ(GetTrainConfig(cfg, "PLD")->name, "device_config_pld.yml");
  auto missing = GetTrainConfig(cfg, "ICNG");
  ASSERT_FALSE(missing.has_value());
  // The error names the file that was looked for, with the type already in small letters.
  EXPECT_EQ(missing.error().Text(), "could not find device_config_icng.yml");
}

// Covers the forms a device file may use, such as block and flow maps, and then the choice of the
// set of devices for a train.
TEST(DeviceConfigsTest, ParseAndSelect) {
  const char* text = R"(
tvar:
  router-1:
    address: 127.0.0.1:1161
    credentials: tvar_user
    snmp_timeout: 2.5
    interval_overwrite: 30s
    properties:
      uptime: {oid: 1.3.6.1.2.1.1.3.0}
      ports: {oid: .1.3.6.1.2.1.2.2.1.8, countRegex: "^1$"}
      status: {oid: 1.3.6.1.4.1.1.0, transformRegex: "", failValues: [down], defaultValue: unknown}
      link: {oid: 1.3.6.1.4.1.1.1, splitRegex: ~, ping: true, splitProperties: [a, b]}
XY_8:
  display: {address: 127.0.0.2}
)";
  auto parsed = ParseDeviceConfigs(text, "device_config_tvar.yml");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  const DeviceConfig& router = parsed->at("tvar").at("router-1");
  EXPECT_EQ(router.credentials, "tvar_user");
  // The time-out is a plain number that may have a fraction, while the interval is a duration and
  // needs its unit.
  EXPECT_EQ(router.timeout, 2.5);
  EXPECT_EQ(router.interval, 30s);
  EXPECT_EQ(router.properties.at("ports").count_regex, std::optional<std::string>("^1$"));
  // An empty expression that is written down is kept as a value, unlike one that is left out. The
  // optional exists to tell the two apart.
  EXPECT_EQ(router.properties.at("status").transform_regex, std::optional<std::string>(""));
  EXPECT_FALSE(router.properties.at("uptime").transform_regex.has_value());
  EXPECT_FALSE(router.properties.at("link").split_regex.has_value());  // null is absent
  EXPECT_TRUE(router.properties.at("link").ping);
  EXPECT_EQ(router.properties.at("status").fail_values, std::vector<std::string>{"down"});

  Config cfg = ValidConfig();
  cfg.train_type = "TVAR";
  cfg.sub_train_type = "AB_8";
  // Compares addresses: the result points into the parsed map and is no copy, so it must not
  // outlive that map. "TVAR" matches the key "tvar" although no set is named after the sub type
  // AB_8.
  EXPECT_EQ(GetTypeConfig(cfg, *parsed), &parsed->at("tvar"));
  cfg.train_type = "PLD";
  cfg.sub_train_type = "XY_8";
  // No set is called "pld", so the sub type finds its set instead, under the key XY_8 as written.
  EXPECT_EQ(GetTypeConfig(cfg, *parsed), &parsed->at("XY_8"));
  cfg.sub_train_type = "ZZ_1";
  // With neither the type nor the sub type in the file the result is null, which a caller has to
  // check for.
  EXPECT_EQ(GetTypeConfig(cfg, *parsed), nullptr);
}

// Shared settings written once with anchors and merged with "<<" into devices and
// properties; nothing named "<<" reaches the device.
TEST(DeviceConfigsTest, MergeKeys) {
  // A merge adds the keys that a map lacks, one level deep. The router writes its own
  // "properties", so the switch's map of that name is not mixed in, and "<<: *common" is needed to
  // bring uptime and name back.
  const char* text = R"(
tvar:
  switch: &device
    credentials: tvar_user
    snmp_timeout: 2
    properties: &common
      uptime: &uptime {oid: 1.3.6.1.2.1.1.3.0, defaultValue: "0"}
      name: {oid: 1.3.6.1.2.1.1.5.0}
  router:
    <<: [*device, {snmp_timeout: 9, address: 127.0.0.1}]
    snmp_timeout: 3
    properties:
      <<: *common
      uptime: {<<: *uptime, failValues: ["0"]}
      ports: {oid: 1.3.6.1.2.1.2.2.1.8}
)";
  auto parsed = ParseDeviceConfigs(text, "device_config_tvar.yml");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  const DeviceConfig& router = parsed->at("tvar").at("router");
  // The switch has no address, so it comes from the second map in the merge list.
  EXPECT_EQ(router.address, "127.0.0.1");
  EXPECT_EQ(router.credentials, "tvar_user");
  EXPECT_EQ(router.timeout, 3);  // written in the device: wins over both merged maps
  // The map gives its names sorted, not in the order of the file: "ports" is written last but
  // stands between the others. A leftover "<<" would appear here as a fourth name.
  std::vector<std::string> names;
  for (const auto& [name, property] : router.properties) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "ports", "uptime"}));
  // The router's own uptime replaces the common one as a whole. The oid and the default are there
  // because it merges the anchor itself, and the fail values are its own.
  const DeviceProperty& uptime = router.properties.at("uptime");
  EXPECT_EQ(uptime.oid, "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(uptime.default_value, "0");
  EXPECT_EQ(uptime.fail_values, std::vector<std::string>{"0"});
}

// Each message must lead to the place: the file name given by the caller, then the path of the key
// or the line and column.
TEST(DeviceConfigsTest, BadFilesGiveClearErrors) {
  struct Case {
    const char* name;
    // In the control character row the literal is split after \x01, because the "b" would
    // otherwise be read as another digit of the hex escape.
    const char* text;
    const char* want;
  } cases[] = {
      {"list instead of map", "- a\n- b\n", "devices.yml: expected a mapping, got a list"},
      {"bare number duration", "tvar:\n  d:\n    interval_overwrite: 30\n",
       "devices.yml.tvar.d.interval_overwrite: time: missing unit"},
      {"text timeout", "tvar:\n  d:\n    snmp_timeout: soon\n",
       "snmp_timeout: cannot parse \"soon\" as a number"},
      {"malformed", "tvar: {d: [\n", "devices.yml: yaml-cpp: error at line"},
      {"properties as list", "tvar:\n  d:\n    properties: [a]\n",
       "properties: expected a mapping, got a list"},
      {"control character",
       "tvar:\n  d: {address: \"a\x01"
       "b\"}\n",
       "devices.yml: yaml: line 2, column 18: control character 0x01 is not allowed"},
      {"invalid UTF-8", "tvar:\n  d:\n    address: caf\xE9\n",
       "devices.yml: yaml: line 3, column 17: invalid UTF-8"},
      {"alias expansion beyond the bound",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, "
       "*c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, "
       "*e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\nh: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, "
       "*g]\n",
       "devices.yml: yaml: line 7: more than 4000000 nodes (aliases expanded)"},
      {"alias cycle", "tvar: &t {d: *t}\n",
       "devices.yml: yaml: line 1: an alias refers to the node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseDeviceConfigs(c.text, "devices.yml");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
  // A file with nothing in it is no error.
  EXPECT_TRUE(ParseDeviceConfigs("", "empty.yml").has_value());
}

// Lays the sources over one another: the file's values, the variables that carry the program's
// prefix, and the table that gives a variable of another name its key.
TEST(ServiceConfigTest, LoadsThroughTheLoaderWithPassPhraseTable) {
  const char* file = R"(
designation_file: /etc/designation
service: {port: 8080}
snmp:
  credentials:
    default: {version: "3", user: u, auth_pass: file-secret}
params:
  device_reconnect_timeout: 5s
  offline_backoff_timeout: 60000000000
)";
  // Stands in for the disk and returns the same text for any path, so "/x.yml" need not exist.
  const config::ReadFileFn fs = [&](const std::string&) -> Result<std::string> {
    return std::string(file);
  };
  // Needed because this name does not follow the prefix scheme, where VARNEL__SERVICE__PORT stands
  // for service.port with a double underscore between the levels.
  const config::EnvMapping mapping{
      {"VAD_SNMP_AUTHPASSPHRASE", "snmp.credentials.default.auth_pass"}};
  setenv("VAD_SNMP_AUTHPASSPHRASE", "env-secret", 1);
  setenv("VARNEL__SERVICE__PORT", "9090", 1);
  setenv("VARNEL__TRAINTYPE", "PLD", 1);
  Config cfg;
  // Set before loading, so that the check at the end can tell a train left alone from one that was
  // overwritten.
  cfg.train_type = "TVAR";
  auto r = config::LoadIntoMultiple(cfg, "varnel", &fs, {"/x.yml"}, &mapping);
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variables to the tests that follow.
  unsetenv("VAD_SNMP_AUTHPASSPHRASE");
  unsetenv("VARNEL__SERVICE__PORT");
  unsetenv("VARNEL__TRAINTYPE");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(cfg.snmp->credentials.at("default").auth_pass, "env-secret");
  // Replacing the pass phrase from the environment must leave its neighbours in the same
  // credential as the file has them.
  EXPECT_EQ(cfg.snmp->credentials.at("default").user, "u");
  EXPECT_EQ(cfg.service.port, 9090);
  // A bare number is taken as nanoseconds here: 60000000000 is 60 seconds. A device file's
  // interval_overwrite refuses a number without a unit.
  EXPECT_EQ(cfg.params.offline_backoff_timeout, 1min);
  EXPECT_EQ(cfg.train_type, "TVAR");  // no variable changes the train
  EXPECT_FALSE(cfg.metrics);          // absent sections stay absent
}

TEST(ServiceConfigTest, StatusPageIsOffUnlessTheFileOrTheEnvironmentTurnsItOn) {
  struct Case {
    const char* name;
    const char* service;  // the file's service section
    const char* env;      // VARNEL__SERVICE__STATUS_PAGE, or null
    bool want;
  };
  // The last row matters most: a "false" in the environment has to switch off what the file
  // switches on, so a variable that is set counts even when its value is false.
  const Case cases[] = {
      {"default", "{port: 8080}", nullptr, false},
      {"file", "{port: 8080, status_page: true}", nullptr, true},
      {"environment", "{port: 8080}", "true", true},
      {"environment over file", "{port: 8080, status_page: true}", "false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string("service: ") + c.service + "\n";
    const config::ReadFileFn fs = [&](const std::string&) -> Result<std::string> { return file; };
    // A null means that the variable stays unset, which differs from setting it to an empty text.
    if (c.env != nullptr) setenv("VARNEL__SERVICE__STATUS_PAGE", c.env, 1);
    Config cfg;
    auto r = config::LoadIntoMultiple(cfg, "varnel", &fs, {"/x.yml"}, nullptr);
    // Unset after each load, before anything can end the test, so that a row without a variable
    // does not inherit the one from the row before.
    unsetenv("VARNEL__SERVICE__STATUS_PAGE");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(cfg.service.status_page, c.want);
    EXPECT_EQ(cfg.service.port, 8080);
  }
}

// Alongside the error text the result lists the variables to blame, so that a message can name
// them.
TEST(NewConfigTest, NamesTheVariablesAtFault) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // In the order of the checks. With PaaS and nothing set, the sub type and the coaches are not
    // listed, since it takes a type of TVAR or PLD for them to be needed.
    std::vector<std::string> want;
  } cases[] = {
      {"complete",
       {{"QUMA_RSU_TYPE", "tvar"},
        {"QUMA_RSU_KZV_TYPE", "tvar"},
        {"QUMA_RSU_KZV_SUBTYPE", "x8"},
        {"QUMA_RSU_NR", "1"}},
       {}},
      {"KZV scheme without its variables",
       {{"QUMA_RSU_TYPE", "tvar"}, {"QUMA_RSU_NR", "1"}},
       {"QUMA_RSU_KZV_TYPE", "QUMA_RSU_KZV_SUBTYPE"}},
      {"PaaS and nothing set", {{"PAAS_ENV", "1"}}, {"QUMA_RSU_TYPE", "QUMA_RSU_NR"}},
      {"PaaS PLD with bad coaches",
       {{"PAAS_ENV", "1"},
        {"QUMA_RSU_TYPE", "pld"},
        {"QUMA_RSU_COACHES", "-1"},
        {"QUMA_RSU_NR", "1"}},
       {"QUMA_RSU_COACHES"}},
      {"PaaS TVAR without sub type",
       {{"PAAS_ENV", "1"},
        {"QUMA_RSU_TYPE", "tvar"},
        {"QUMA_RSU_COACHES", "3"},
        {"QUMA_RSU_NR", "1"}},
       {"QUMA_RSU_SUB_TYPE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrainEnv env(c.env);
    const NewConfigResult r = NewConfig();
    EXPECT_EQ(r.variables, c.want);
    // The list and the error go together: neither comes without the other.
    EXPECT_EQ(r.error.has_value(), !c.want.empty());
  }
}

// Durations above 24h are cut and written back, while those below 1ms are reported but kept. The
// two bounds themselves are in order, so 24h and 1ms bring no notice.
TEST(BoundDurationsTest, ShortOnesWarnedLongOnesCut) {
  Config cfg;
  cfg.params.device_reconnect_timeout = 5s;
  // The largest value that a 64-bit count of nanoseconds can hold, which is the
  // 2562047h47m16.854775807s in the expected text.
  cfg.params.offline_backoff_timeout = Duration::max();
  cfg.params.device_config_files.files = std::vector<DeviceConfigFile>{
      {"a.yml", {.send = std::chrono::hours(2562047), .fetch = Duration(5)}},
      {"b.yml", {.send = 24h, .fetch = 500us}}};
  cfg.chain_monitoring = std::make_shared<chainmonitoring::Config>();
  // One nanosecond, which is what a bare 1 in the file turns into when its unit was forgotten.
  cfg.chain_monitoring->flush_interval = Duration(1);
  cfg.chain_monitoring->aggregation_interval = 1ms;  // not below 1ms: no notice
  // Takes the configuration by reference and changes it, so the checks on cfg further down see the
  // cut values.
  const std::vector<DurationNotice> got = BoundDurations(cfg);
  std::vector<std::string> texts;
  for (const DurationNotice& d : got) {
    // Folds kind, key and text into one string, so that a single comparison covers the content of
    // the notices and their order.
    texts.push_back(std::string(d.kind == DurationNotice::Kind::kCapped ? "cut " : "short ") +
                    d.key + ": " + d.text);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "cut params.offline_backoff_timeout: 2562047h47m16.854775807s is longer than "
                "24h0m0s; using 24h0m0s",
                "cut params.device_config_files.files[0].intervals.send: 2562047h0m0s is longer "
                "than 24h0m0s; using 24h0m0s",
                "short params.device_config_files.files[0].intervals.fetch: 5 is 5ns; write 5s",
                "short params.device_config_files.files[1].intervals.fetch: 500 is 500µs; write "
                "500s",
                "short chainmonitoring.flush_interval: 1 is 1ns; write 1s",
            }));
  EXPECT_EQ(cfg.params.offline_backoff_timeout, kMaxInterval);
  EXPECT_EQ((*cfg.params.device_config_files.files)[0].intervals.send, kMaxInterval);
  EXPECT_EQ((*cfg.params.device_config_files.files)[0].intervals.fetch, Duration(5));  // kept
  EXPECT_EQ((*cfg.params.device_config_files.files)[1].intervals.send, 24h);
  // Index 2 is the first short one, after the two that were cut. Message puts the general wording
  // in front of the text.
  EXPECT_EQ(got[2].Message(), "interval or time-out below 1ms: 5 is 5ns; write 5s");
  // Five notices less the two cut ones leaves three: the short values were not changed, so a
  // second call reports them again.
  EXPECT_TRUE(BoundDurations(cfg).size() == 3);  // the cut ones are now in bounds
}

TEST(FieldProblemsTest, RequiredKeysNamedAsInTheFileWithTheirLines) {
  const char* file =
      "designation_file: d\n"
      "service: {port: 1}\n"
      "params:\n"
      "  module: m\n"
      "  device_monitoring_logic_service_url: http://h/\n"
      "  device_reconnect_timeout: 5s\n"
      "  offline_backoff_timeout: 1m\n"
      "  device_config_files:\n"
      "    base_directory: /d\n"
      "    files:\n"
      "      - name: a.yml\n"
      "        intervals: {send: 1s, fetch: 1s}\n"
      "      - name: b.yml\n"
      "        intervals:\n"  // line 14
      "          send: -1s\n"
      "          fetc: 1s\n";
  // The tree is kept beside the decoded configuration because the line numbers are in the tree
  // alone.
  auto tree = config::ParseYaml(file, "f.yml");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  Config cfg;
  ASSERT_TRUE(config::DecodeLayers(*tree, cfg).has_value());
  cfg.designation_file.clear();  // as if the key were absent
  // The train fields are empty here, as they do not come from the file, and would add three
  // problems of their own without kSkip.
  const std::vector<FieldProblem> problems = FieldProblems(cfg, Config::TrainFields::kSkip);
  std::vector<std::string> got;
  for (const FieldProblem& p : problems) got.push_back(p.key + ": " + DescribeInFile(p, *tree));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "designation_file: required key \"designation_file\" has no value (line 1)",
                     "params.device_config_files.files[1].intervals.send: required key \"send\" "
                     "must be positive (line 15)",
                     "params.device_config_files.files[1].intervals.fetch: required key \"fetch\" "
                     "missing under \"params.device_config_files.files[1].intervals\" (line 14)",
                 }));
  // Validate's report keeps its own lines.
  auto r = cfg.Validate(Config::TrainFields::kSkip);
  ASSERT_FALSE(r.has_value());
  // Validate and FieldProblems must name the same problem, one by the fields of the struct and the
  // other by the keys of the file.
  EXPECT_NE(r.error().Text().find(problems[2].ReportLine()), std::string::npos);
  EXPECT_EQ(problems[2].ReportLine(),
            "Key: 'Config.Params.DeviceConfigFiles.Files[1].Intervals.Fetch' Error:Field "
            "validation for 'Fetch' failed on the 'required' tag");
}

TEST(DeviceConfigsTest, UnknownKeysFromTheFilesTop) {
  const char* text =
      "tvar:\n"
      "  router:\n"
      "    address: 127.0.0.1\n"
      "    adress: 127.0.0.2\n"  // line 4
      "    properties:\n"
      "      up: {oid: 1.3.6.1, defaultValu: x}\n";  // line 6
  // Filled through the optional third argument. Unknown keys are collected and do not make the
  // parse fail.
  std::vector<config::UnknownKey> unknown;
  auto r = ParseDeviceConfigs(text, "/etc/d.yml", &unknown);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(unknown.size(), 2u);
  // The path starts at the top of the file, with the set and the device in it. The key inside the
  // property comes before the one of the device around it, although its line is the later one.
  EXPECT_EQ(KeyPath(unknown[0]), "tvar.router.properties.up.defaultValu");
  EXPECT_EQ(unknown[0].line, 6);
  EXPECT_EQ(DescribeUnknownKey(unknown[0]),
            "unknown key \"defaultValu\", did you mean \"defaultValue\"?");
  EXPECT_EQ(KeyPath(unknown[1]), "tvar.router.adress");
  EXPECT_EQ(unknown[1].line, 4);
}

// A device file on disk for one test.
class DeviceFile {
 public:
  explicit DeviceFile(const std::string& text) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters. The path is therefore copied after the call.
    char name[] = "/tmp/varnel-devices-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      const ssize_t n = write(fd, text.data(), text.size());
      // Has to be an EXPECT: an ASSERT returns from the function it stands in, which a constructor
      // does not allow.
      EXPECT_EQ(n, static_cast<ssize_t>(text.size()));
      close(fd);
    }
  }
  ~DeviceFile() { unlink(path_.c_str()); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Notes what the reader hands on: "tvar/r1 a" for a device (with its address), "end tvar".
class Recorder final : public DeviceVisitor {
 public:
  // The note is written first, since the address is gone from the device once it has been moved
  // into the map.
  void Device(const std::string& type, const std::string& name, DeviceConfig device) override {
    seen.push_back(type + "/" + name + " " + device.address);
    devices[type][name] = std::move(device);
  }
  // Looking the set up creates it when it had no devices. Without that, "empty: {}" would be
  // missing from the map, and the number of sets would differ from that of the parsed text.
  void TypeEnd(const std::string& type) override {
    seen.push_back("end " + type);
    (void)devices[type];
  }
  std::vector<std::string> seen;
  DeviceConfigs devices;
};

// Read from the file device by device, a device file gives what parsing its whole text
// gives: the same devices (merged ones included), the same unknown keys with their lines.
TEST(DeviceConfigsTest, ReadDeviceByDeviceAsTheWholeText) {
  const std::string text =
      "base: &b\n"
      "  shared: {address: 10.0.0.9, properties: {up: {oid: 1.3.6.1}}}\n"
      "tvar:\n"
      "  r2:\n"
      "    address: 10.0.0.2\n"
      "    adress: typo\n"  // line 6
      "    properties:\n"
      "      up: {oid: 1.3.6.1.2, countRegex: \"^1$\"}\n"
      "  <<: *b\n"
      "  r1: {address: 10.0.0.1, interval_overwrite: 5s}\n"
      "pld:\n"
      "  d: {address: 10.0.0.3, properties: {p: {oid: 1, defaultValu: x}}}\n"  // line 12
      "empty: {}\n";
  // Declared before the reads and removed from the disk when the test ends, even if an ASSERT ends
  // it early.
  DeviceFile file(text);
  Recorder read;
  std::vector<config::UnknownKey> read_unknown;
  // Calls Device for each device and TypeEnd after the last one of a set, all before it returns.
  auto r = ReadDeviceConfigs(file.path(), read, &read_unknown);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // In the order of the file, the merged device after the written ones.
  EXPECT_EQ(read.seen,
            (std::vector<std::string>{"base/shared 10.0.0.9", "end base", "tvar/r2 10.0.0.2",
                                      "tvar/r1 10.0.0.1", "tvar/shared 10.0.0.9", "end tvar",
                                      "pld/d 10.0.0.3", "end pld", "end empty"}));

  std::vector<config::UnknownKey> whole_unknown;
  // Gets the same path as the reader, so that the path cannot be the cause of a difference.
  auto whole = ParseDeviceConfigs(text, file.path(), &whole_unknown);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  ASSERT_EQ(read.devices.size(), whole->size());
  for (const auto& [type, devices] : *whole) {
    SCOPED_TRACE(type);
    ASSERT_EQ(read.devices[type].size(), devices.size());
    for (const auto& [name, device] : devices) {
      // Indexing adds an empty device when the name is missing. The sizes were found equal above,
      // so such a name shows up as a wrong address instead of going unnoticed.
      const DeviceConfig& got = read.devices[type][name];
      EXPECT_EQ(got.address, device.address) << name;
      EXPECT_EQ(got.interval, device.interval) << name;
      ASSERT_EQ(got.properties.size(), device.properties.size()) << name;
      for (const auto& [p, property] : device.properties) {
        EXPECT_EQ(got.properties.at(p).oid, property.oid);
        EXPECT_EQ(got.properties.at(p).count_regex, property.count_regex);
      }
    }
  }
  // Checked before the loop, which indexes both lists up to 2.
  ASSERT_EQ(read_unknown.size(), 2u);
  ASSERT_EQ(whole_unknown.size(), 2u);
  // Pairs the lists by position, so the order of the unknown keys has to agree too, not just their
  // set.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(KeyPath(read_unknown[i]), KeyPath(whole_unknown[i]));
    EXPECT_EQ(read_unknown[i].line, whole_unknown[i].line);
  }
  EXPECT_EQ(KeyPath(read_unknown[0]), "tvar.r2.adress");
  EXPECT_EQ(read_unknown[0].line, 6);
  EXPECT_EQ(read_unknown[1].line, 12);
}

// Errors come as they do for the whole text: the text's before the YAML's, the YAML's
// (wherever in the file) before a device's, the first device's that does not decode before
// a later one's. After a device that does not decode, no other is handed on.
TEST(DeviceConfigsTest, ReadErrorsTakePrecedenceAsForTheWholeText) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
    std::vector<std::string> seen;  // handed on before the error
  } cases[] = {
      {"a device that does not decode",
       "tvar:\n  r1: {address: a}\n  r2: {snmp_timeout: soon}\n  r3: {address: c}\n",
       "tvar.r2.snmp_timeout: cannot parse \"soon\" as a number",
       {"tvar/r1 a"}},
      {"a later YAML error wins over a device's",
       "tvar:\n  r1: {snmp_timeout: soon}\n  r2: {address: b}\n  r2: {address: c}\n",
       "yaml: line 4: mapping key \"r2\" already defined",
       {}},
      {"a syntax error at the end",
       "tvar:\n  r1: {address: a}\n  r2: {interval_overwrite: 5}\nlate: [\n",
       "yaml-cpp: error at line",
       {"tvar/r1 a"}},
      {"the text's error first, even at the end",
       "tvar:\n  r1: {address: a}\n  r2: [\nx: caf\xE9\n",
       "yaml: line 4, column 7: invalid UTF-8",
       {}},
      {"a set that is no mapping",
       "pld: {d: {address: d}}\ntvar: [r1]\n",
       "tvar: expected a mapping, got a list",
       {"pld/d d", "end pld"}},
      {"a top that is no mapping", "- tvar\n", "expected a mapping, got a list", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFile file(c.text);
    Recorder read;
    // A failed read may have handed on devices already: in the syntax error row r1 arrives before
    // the error at the end of the file is met, and that error still replaces the one of r2. A
    // visitor must not take what it got as complete until the result is known.
    auto r = ReadDeviceConfigs(file.path(), read);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    auto whole = ParseDeviceConfigs(c.text, file.path());
    ASSERT_FALSE(whole.has_value());
    // The full texts are compared, beyond the substring above, so the place and the wording must
    // match as well.
    EXPECT_EQ(r.error().Text(), whole.error().Text());
    EXPECT_EQ(read.seen, c.seen);
  }
  Recorder none;
  // A file that cannot be opened gives the path and the system's reason, and no YAML error.
  auto missing = ReadDeviceConfigs("/nonexistent/device_config_tvar.yml", none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open /nonexistent/device_config_tvar.yml: No such file or directory");
}

}  // namespace
}  // namespace varnel::service
