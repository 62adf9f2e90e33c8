// Runs the built binary with its maintenance options: -h, the usage errors and -check.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/process.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

// The variables that describe one train. Messages such as "type TVAR, sub type X8, number 4711"
// repeat these values, so a change here must be made in those expectations too. It is const, and
// tests that need a variation copy it first.
const Env kTrainEnv{{"PAAS_ENV", "false"},
                    {"QUMA_RSU_TYPE", "tvar"},
                    {"QUMA_RSU_KZV_TYPE", "TVAR"},
                    {"QUMA_RSU_KZV_SUBTYPE", "X8"},
                    {"QUMA_RSU_NR", "4711"}};

// What one finished run left behind. The exit result carries timed_out and exited beside status,
// so a hung child can be told from one that ended with a code of its own.
struct Outcome {
  ExitResult exit;
  std::string out;
  std::string err;
};

// Runs the binary with these arguments and waits for it to end. The default empty env is what the
// tests use for a run without a train.
Outcome Varnel(const std::vector<std::string>& args, const Env& env = {}) {
  ChildProcess p = ChildProcess::Start(VarnelBinary(), args, env);
  // Wait comes before Stdout and Stderr, so the two texts are taken once the child has ended or
  // the 20 seconds are up. Read earlier, they could lack the last lines, which several tests
  // compare exactly.
  Outcome r{p.Wait(20s), "", ""};
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// A service file and two device files in a directory of their own; the spool directory and
// the log file lie inside it too.
struct Depot {
  // Declared ahead of the strings and initialised with them before the constructor body runs, so
  // Write() already finds the directory and the default texts in place.
  TempDir dir;
  std::string config;
  // Pasted into the service file below "snmp: credentials:", hence the four-space indent that a
  // replacement has to keep. tvar_user names no pass phrases here. They come from
  // TVAR_SNMP_AUTHPASSPHRASE and TVAR_SNMP_PRIVPASSPHRASE, and runs without those variables get
  // warnings.
  std::string credentials =
      "    default: {version: \"2\"}\n"
      "    tvar_user: {version: \"3\", user: u, security_level: authPriv, auth_protocol: SHA,\n"
      "                priv_protocol: AES}\n";
  // Two sections with one device apiece: router with two properties and camera with one. Together
  // with display in the other file that gives the "3 devices, 3 properties" of the summaries,
  // while "section tvar: 1 devices" counts router alone.
  std::string tvar =
      "tvar:\n"
      "  router:\n"
      "    address: 127.0.0.1:9\n"
      "    snmp_timeout: 1\n"
      "    properties:\n"
      "      sysName: {oid: 1.3.6.1.2.1.1.5.0}\n"
      "      ports: {oid: 1.3.6.1.2.1.2.2.1.8, countRegex: \"^1$\"}\n"
      "tvar_5:\n"
      "  camera: {address: \"[::1]:9\", snmp_timeout: 1, properties: {up: {oid: 1.3.6.1, ping: "
      "true}}}\n";
  // A device without properties: it adds to the device count but not to the property count. A test
  // may set this to an empty string to stand for a missing file.
  std::string pld = "pld_4:\n  display: {address: 127.0.0.1, snmp_timeout: 1}\n";

  // A new depot is usable at once. Assigning to credentials, tvar or pld afterwards changes
  // nothing on disk until Write() is called again.
  Depot() { Write(); }
  // May be called repeatedly: the mkdir results are ignored because the directories exist from the
  // second call on. The files are written anew from the current strings, which also discards any
  // edit made directly to the service file.
  void Write() {
    ::mkdir((dir.path() + "/spool").c_str(), 0755);
    ::mkdir((dir.path() + "/log").c_str(), 0755);
    ::mkdir((dir.path() + "/tmp").c_str(), 0755);
    dir.Write("device_config_tvar.yml", tvar);
    dir.Write("device_config_pld.yml", pld);
    config = dir.Write(
        "varnel.yml",
        "designation_file: /etc/quma/designation.yml\n"
        "service: {port: " +
            std::to_string(FreeTcpPort()) +
            "}\n"
            "params:\n"
            "  module: varnel\n"
            "  device_monitoring_logic_service_url: http://127.0.0.1:1/api\n"
            "  device_reconnect_timeout: 5s\n"
            "  offline_backoff_timeout: 1m\n"
            "  device_config_files:\n"
            "    base_directory: " +
            dir.path() +
            "\n"
            "    files:\n"
            "      - {name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}\n"
            "      - {name: device_config_pld.yml, intervals: {send: 1s, fetch: 1s}}\n"
            "snmp:\n"
            "  credentials:\n" +
            credentials + "logging: {stdout_level: info, log_files: [{filename: " + dir.path() +
            "/log/varnel.log}]}\n"
            "chainmonitoring: {service: varnel, spool_directory: " +
            dir.path() +
            "/spool, flush_interval: 1s}\n"
            "metrics: {chainmonitoring: true}\n");
  }
  // Every path below the directory with its size and modification time.
  std::string Listing() const {
    std::string out;
    // Entries come in the iterator's own order, unsorted, so two listings are equal only if both
    // walks meet the entries in the same order.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // The nanoseconds matter: a file rewritten with the same size shows up by its time alone. A
      // file created and removed again inside a subdirectory shows through that subdirectory's own
      // time.
      out += e.path().string() + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return out;
  }
};

// Returns the bytes as they are. A file that cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Expects text that ends in a newline, since the last character is dropped unseen. "a\nb\n"
// becomes "a\nb", the last newline is at 1, and the result is "b". With a single line rfind gives
// npos, npos + 1 wraps to 0, and the whole line is returned.
std::string LastLine(const std::string& text) {
  if (text.empty()) return "";
  const std::string body = text.substr(0, text.size() - 1);
  return body.substr(body.rfind('\n') + 1);
}

TEST(CliTest, HelpListsEveryOptionWithoutTheTrainEnvironment) {
  for (const char* help : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    const Outcome r = Varnel({help});
    // ASSERT ends the test at the first hung run, so the remaining spellings do not wait out their
    // time as well.
    ASSERT_FALSE(r.exit.timed_out);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* option :
         {"-all DIR", "-capture NAME", "-check", "-config FILE", "-device NAME", "-env FILE", "-h",
          "-json", "-once", "-out FILE", "-version"}) {
      // The newlines on both sides make the option fill a line of its own. Without them "-h" would
      // also be found inside "-help" and prove nothing.
      EXPECT_THAT(r.out, HasSubstr(std::string("\n  ") + option + "\n")) << r.out;
    }
  }
}

// Usage errors exit with 2, whereas a bad configuration or environment file gives 1 in the tests
// below. The cases run with and without the train's variables, because the refusal must not depend
// on them.
TEST(CliTest, BadOptionsAndCombinationsExitWithUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-check", "-once"}, "-check, -once and -capture exclude each other"},
      {{"-once", "-capture", "router", "-out", "r.snmprec"},
       "-check, -once and -capture exclude each other"},
      {{"-check", "-capture", "router", "-out", "r.snmprec"},
       "-check, -once and -capture exclude each other"},
      {{"-device", "router"}, "-device needs -once"},
      {{"-check", "-json"}, "-json needs -once"},
      {{"-capture", "router"}, "-capture needs -out FILE"},
      {{"-once", "-out", "r.snmprec"}, "-out needs -capture"},
  };
  for (const auto& c : cases) {
    for (const Env& env : {Env{}, kTrainEnv}) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + (env.empty() ? "" : " with train"));
      // The configuration file does not exist: options are refused before it is read.
      std::vector<std::string> args{"-config", "/nonexistent/varnel.yml"};
      // The case's own words come after a complete -config pair. For the case {"-config"} the
      // command line thus ends in a second -config with no value, which is the error wanted.
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Outcome r = Varnel(args, env);
      ASSERT_FALSE(r.exit.timed_out);
      EXPECT_TRUE(r.exit.exited);
      EXPECT_EQ(r.exit.status, 2) << r.err;
      // The message has to open standard error, with the usage text after it on a new line.
      // Standard output stays empty, so a script reading it gets no usage text.
      EXPECT_THAT(r.err, ::testing::StartsWith(c.message));
      EXPECT_THAT(r.err, HasSubstr("\nUsage of "));
      EXPECT_THAT(r.err, HasSubstr("  -out FILE\n"));
      EXPECT_EQ(r.out, "");
    }
  }
}

// The named configuration file does not exist and no train is set, so status 0 shows that -version
// is answered without either.
TEST(CliTest, VersionNeedsNothingElse) {
  for (const char* version : {"-version", "--version"}) {
    SCOPED_TRACE(version);
    // Neither the train nor a configuration file: only the build's identity.
    const Outcome r = Varnel({"-config", "/nonexistent/varnel.yml", version});
    ASSERT_FALSE(r.exit.timed_out);
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // MatchesRegex has to match the whole output, final newline included. The commit is 7 to 40
    // hex digits, perhaps with "-dirty", or the word "unknown". The day of the month may be padded
    // with a space.
    EXPECT_THAT(r.out, ::testing::MatchesRegex(
                           "varnel [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]{7,40}(-dirty)?|"
                           "unknown), built [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{1,2} "
                           "[0-9:]{8} UTC [0-9]{4}\\)\n"));
  }
}

TEST(CliTest, EnvFileGivesTheTrainItsVariablesAndTheProcessWins) {
  Depot d;
  // Comments, blank lines, both quotes, a backslash; QUMA_RSU_NR comes from the process.
  const std::string env_file = d.dir.Write("varnel.env",
                                           "# the train\n"
                                           "; another comment\n"
                                           "\n"
                                           "PAAS_ENV=false\n"
                                           "QUMA_RSU_TYPE=tvar\n"
                                           "  QUMA_RSU_KZV_TYPE = \"TVAR\"\n"
                                           "QUMA_RSU_KZV_SUBTYPE='X8'\n"
                                           "QUMA_RSU_NR=9999\n"
                                           "TVAR_SNMP_AUTHPASSPHRASE='auth#pass 123'\n"
                                           "TVAR_SNMP_PRIVPASSPHRASE=priv\\ pass\\ 123\n");
  // The file says 9999 and the process 4711, and the output must name 4711. The exact match also
  // shows that both pass phrases arrived from the file: had one been missing, the summary would
  // end in a count of warnings.
  Outcome r = Varnel({"-env", env_file, "-config", d.config, "-check"}, {{"QUMA_RSU_NR", "4711"}});
  EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "this train (type TVAR, sub type X8, number 4711) uses " + d.dir.path() +
                       "/device_config_tvar.yml, section tvar: 1 devices\n"
                       "configuration OK: 3 devices, 3 properties in 3 files\n");
  // Said on standard error, with counts and no value.
  EXPECT_THAT(r.err, HasSubstr("environment file read"));
  // "priv pass" is the value after its backslashes are removed, so this looks for the parsed form
  // and not for the text as written in the file.
  for (const char* value : {"9999", "auth#pass", "priv pass"}) {
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr(value)));
  }

  // A bad line: the file and the line, never the value; nothing runs.
  d.dir.Write("varnel.env", "QUMA_RSU_TYPE=tvar\n# fine\nQUMA_RSU_NR 4711-secret\n");
  r = Varnel({"-env", env_file, "-config", d.config, "-check"});
  EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("failed to read the environment file"));
  EXPECT_THAT(r.err, HasSubstr(env_file + ":3: not a NAME=VALUE assignment"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("4711-secret")));

  // A missing file ends every mode the same way.
  r = Varnel({"-env", d.dir.path() + "/missing.env", "-config", d.config, "-once"});
  EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("failed to read the environment file"));
}

TEST(CliTest, CheckRefusesAListenAddressThatIsNoIpAddress) {
  Depot d;
  std::string yaml = ReadFile(d.config);
  // 10 is the length of "service: {". The new key goes in front of port, which stays valid, so the
  // address is the only thing wrong. If the text were not found, replace would throw for a
  // position of npos.
  yaml.replace(yaml.find("service: {"), 10, "service: {listen_address: eth0, ");
  d.dir.Write("varnel.yml", yaml);
  const Outcome r = Varnel({"-config", d.config, "-check"});
  EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("invalid configuration service.listen_address: \"eth0\" is "
                               "neither an IP address nor localhost"));
}

TEST(CliTest, CheckGoodConfigurationWithAndWithoutTrain) {
  Depot d;
  // The v3 set's pass phrases come from the environment; set, they are checked quietly.
  const Env pass_phrases{{"TVAR_SNMP_AUTHPASSPHRASE", "authpass123"},
                         {"TVAR_SNMP_PRIVPASSPHRASE", "privpass123"}};
  // Without a train no section is chosen, yet all three devices are counted. Both pass phrases are
  // set because the exact match leaves no room for a warning line.
  Outcome r = Varnel({"-config", d.config, "-check"}, pass_phrases);
  EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "no train environment: every section checked, no train's file or section chosen\n"
            "configuration OK: 3 devices, 3 properties in 3 files\n");
  EXPECT_EQ(r.err, "");

  Env env = kTrainEnv;
  // insert keeps values already present. The two maps share no names, so the result is simply
  // their union.
  env.insert(pass_phrases.begin(), pass_phrases.end());
  // This run also covers the "-config=FILE" spelling and -check placed first. Its result must
  // agree with the separate-word form above.
  r = Varnel({"-check", "-config=" + d.config}, env);
  EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "this train (type TVAR, sub type X8, number 4711) uses " + d.dir.path() +
                       "/device_config_tvar.yml, section tvar: 1 devices\n"
                       "configuration OK: 3 devices, 3 properties in 3 files\n");
}

// The mistakes of a case are planted together, so the check must carry on past the first one and
// report the rest in the same run.
TEST(CliTest, CheckReportsEveryPlantedProblemOnItsLine) {
  const struct {
    const char* name;
    std::function<void(Depot&)> plant;
    std::vector<std::string> lines;  // each FILE is relative to the depot's directory
  } cases[] = {
      {"device file problems",
       [](Depot& d) {
         d.tvar =
             "tvar:\n"
             "  router:\n"
             "    address: 127.0.0.1:70000\n"
             "    credentials: nobody\n"
             "    snmp_timeout: 1\n"
             "    interval_overwrite: soon\n"
             "    properties:\n"
             "      a: {oid: 1.3.6.one}\n"
             "      b: {oid: 1.3.6.2, transformRegex: \"([0-9]+\"}\n"
             "      c: {oid: 1.3.6.3, splitRegex: \"(?P<Up>up)\", splitProperties: [Up, Down]}\n"
             "  router:\n"
             "    address: 127.0.0.2\n";
       },
       {"device_config_tvar.yml: tvar/router: device name written more than once in the "
        "section (line 11)",
        "device_config_tvar.yml: tvar/router: interval_overwrite: time: invalid duration \"soon\"",
        "device_config_tvar.yml: tvar/router: error parsing configured port: parsing \"70000\": "
        "value out of range",
        "device_config_tvar.yml: tvar/router: credentials \"nobody\": snmp: credential not found",
        "device_config_tvar.yml: tvar/router/a: oid \"1.3.6.one\" is not dotted decimal (line 8)",
        "device_config_tvar.yml: tvar/router/b: invalid regex - transform: missing ): ([0-9]+ "
        "(property 'b') (line 9)",
        "device_config_tvar.yml: tvar/router/c: mismatch between split properties and what is "
        "present in splitRegex: 'Down' (line 10)"}},
      {"credentials and pass phrases",
       [](Depot& d) {
         // "seven77" has 7 characters, one short of the minimum of 8. The default set fails for a
         // different reason, its protocol, so a problem in one set must not hide the one in the
         // other.
         d.credentials =
             "    default: {version: \"3\", user: u, security_level: authPriv, auth_protocol: "
             "SHA512,\n"
             "              priv_protocol: AES}\n"
             "    tvar_user: {version: \"3\", user: u, security_level: authNoPriv, auth_protocol: "
             "SHA,\n"
             "                priv_protocol: DES, auth_pass: seven77}\n";
       },
       {"varnel.yml: snmp.credentials.default: snmp: invalid auth protocol: snmp authentication "
        "protocol 'SHA512' not supported",
        "varnel.yml: snmp.credentials.tvar_user: auth pass phrase shorter than 8 characters"}},
      {"an unreadable device file",
       [](Depot& d) { d.pld = ""; },
       // The path heads the line and is not repeated in the text.
       {"device_config_pld.yml: open: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Depot d;
    c.plant(d);
    // The depot already wrote its default files when it was constructed, so the planted strings
    // take effect only with this second Write().
    d.Write();
    // Write() has just created an empty file from the empty string. Removing it afterwards turns
    // "empty" into "missing", which is the problem this case expects.
    if (d.pld.empty()) std::filesystem::remove(d.dir.path() + "/device_config_pld.yml");
    const Outcome r = Varnel({"-config", d.config, "-check"});
    EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
    std::vector<std::string> want;
    for (std::string line : c.lines) {
      if (const auto at = line.find("DIR"); at != std::string::npos) {
        line.replace(at, 3, d.dir.path());
      }
      // The newline at the end makes the match reach the end of the output line, so extra text
      // after the expected message fails the test.
      want.push_back(d.dir.path() + "/" + line + "\n");
    }
    for (const std::string& line : want) EXPECT_THAT(r.out, HasSubstr(line));
    // The total stays at 3 files even when one could not be opened. The number of problems is left
    // open, so a case need not list everything its mistakes cause.
    EXPECT_THAT(LastLine(r.out), ::testing::MatchesRegex("[0-9]+ problems in 3 files .*"));
  }
}

TEST(CliTest, CheckWarningsAloneDoNotFail) {
  Depot d;
  d.pld = "pld_4:\n  display: {address: 127.0.0.1, properties: {name: {defaultValue: x}}}\n";
  d.Write();
  const Outcome r = Varnel({"-config", d.config, "-check"});
  EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
  const std::string file = d.dir.path() + "/device_config_pld.yml: pld_4/display";
  EXPECT_THAT(r.out, HasSubstr(file + ": warning: snmp_timeout is missing or not a positive "
                                      "number; using the default\n"));
  EXPECT_THAT(r.out, HasSubstr(file + "/name: warning: property has no oid; it is not polled "
                                      "and keeps its default value (line 2)\n"));
  // Without the pass-phrase variables, as in the depot: warnings too.
  EXPECT_THAT(r.out, HasSubstr("varnel.yml: snmp.credentials.tvar_user: warning: auth pass "
                               "phrase missing: TVAR_SNMP_AUTHPASSPHRASE not set\n"));
  // The warnings are counted in the summary but leave both "configuration OK" and status 0 as they
  // are.
  EXPECT_EQ(LastLine(r.out), "configuration OK: 3 devices, 4 properties in 3 files, 4 warnings");
}

// `text` with the first `from` (which must occur) replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. The test fails here but
  // goes on with the unchanged text, and the condition below keeps replace from throwing on npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The mistakes a maintainer makes, each planted alone: found with its line, and a misspelling
// with the key it probably meant.
TEST(CliTest, CheckFindsEachPlantedMistakeWithItsLine) {
  // A row can act at two points: plant changes the depot's strings before they are written, and
  // edit_service changes the finished service file. Either may be nullptr, and the loop tests for
  // that before calling.
  const struct {
    const char* name;
    std::function<void(Depot&)> plant;
    // Needed because the depot keeps no string for the service file as a whole; apart from
    // credentials its text exists only inside Write().
    std::function<std::string(std::string)> edit_service;  // on the written service file
    Env env;
    int status;
    std::vector<std::string> lines;  // each FILE but "environment" relative to the depot's
  } cases[] = {
      {"misspelt rules in a device file",
       [](Depot& d) {
         d.tvar =
             "tvar:\n"
             "  router:\n"
             "    address: 127.0.0.1:9\n"
             "    snmp_timeout: 1\n"
             "    properties:\n"
             "      sysName: {oid: 1.3.6.1.2.1.1.5.0, defaultValu: x}\n"
             "      ports: {oid: 1.3.6.1.2.1.2.2.1.8, countregex: \"^1$\"}\n"
             "      up: {oid: 1.3.6.1, colour: red}\n"
             "    snmp_timeot: 2\n";
       },
       nullptr,
       {},
       1,
       {"device_config_tvar.yml: tvar/router/sysName: unknown key \"defaultValu\", did you mean "
        "\"defaultValue\"? (line 6)",
        "device_config_tvar.yml: tvar/router/ports: unknown key \"countregex\", did you mean "
        "\"countRegex\"? (line 7)",
        "device_config_tvar.yml: tvar/router/up: warning: unknown key \"colour\" (line 8)",
        "device_config_tvar.yml: tvar/router: unknown key \"snmp_timeot\", did you mean "
        "\"snmp_timeout\"? (line 9)"}},
      {"a pass phrase under a longer name",
       [](Depot& d) {
         d.credentials =
             "    default: {version: \"2\"}\n"
             "    tvar_user: {version: \"3\", user: u, security_level: authNoPriv,\n"
             "                auth_protocol: SHA, priv_protocol: AES, auth_passphrase: "
             "secret123}\n";
       },
       nullptr,
       {{"TVAR_SNMP_AUTHPASSPHRASE", "authpass123"}},
       0,  // too far from auth_pass for an error; the warning still names it
       {"varnel.yml: snmp.credentials.tvar_user: warning: unknown key \"auth_passphrase\", did you "
        "mean \"auth_pass\"? (line 17)"}},
      {"a misspelt override",
       nullptr,
       nullptr,
       {{"VARNEL__SERVICE__PROT", "value-never-shown"}},
       1,
       {"environment: VARNEL__SERVICE__PROT: unknown key \"prot\", did you mean \"port\"? "
        "(service.prot)"}},
      {"a misspelt required key",
       nullptr,
       [](std::string text) { return Replaced(text, "fetch: 1s", "fetc: 1s"); },
       {},
       1,
       {"varnel.yml: params.device_config_files.files[0].intervals: unknown key \"fetc\", did you "
        "mean \"fetch\"? (line 11)",
        "varnel.yml: params.device_config_files.files[0].intervals.fetch: required key \"fetch\" "
        "missing under \"params.device_config_files.files[0].intervals\" (line 11)"}},
      {"nanoseconds where seconds were meant",
       nullptr,
       [](std::string text) {
         return Replaced(text, "device_config_pld.yml, intervals: {send: 1s, fetch: 1s}",
                         "device_config_pld.yml, intervals: {send: 1s, fetch: 5}");
       },
       {},
       0,
       {"varnel.yml: params.device_config_files.files[1].intervals.fetch: warning: 5 is 5ns; "
        "write 5s (line 12)"}},
      {"intervals at the 64-bit limit",
       [](Depot& d) {
         // 2562047h is the largest whole number of hours that fits in 64-bit signed nanoseconds.
         // It can therefore be parsed, and the error comes from the limit of 24 hours and not from
         // an overflow.
         d.pld =
             "pld_4:\n  display: {address: 127.0.0.1, snmp_timeout: 1,\n"
             "            interval_overwrite: 2562047h}\n";
       },
       [](std::string text) {
         text = Replaced(text, "send: 1s", "send: 9223372036854775807");
         return Replaced(text, "flush_interval: 1s", "flush_interval: 2562047h");
       },
       {},
       1,
       {"varnel.yml: params.device_config_files.files[0].intervals.send: "
        "2562047h47m16.854775807s is longer than 24h0m0s; using 24h0m0s (line 11)",
        "varnel.yml: chainmonitoring.flush_interval: 2562047h0m0s is longer than 24h0m0s; using "
        "24h0m0s (line 19)",
        "device_config_pld.yml: pld_4/display: interval_overwrite: 2562047h0m0s is longer than "
        "24h0m0s; using 24h0m0s (line 3)"}},
      {"an address with a NUL",
       [](Depot& d) {
         d.pld = "pld_4:\n  display:\n    address: \"127.0.0.1\\0:16301\"\n    snmp_timeout: 1\n";
       },
       nullptr,
       {},
       1,
       {"device_config_pld.yml: pld_4/display: address contains the control character 0x00 at "
        "byte 9 (line 3)"}},
      {"no metrics section",
       nullptr,
       [](std::string text) { return Replaced(text, "metrics: {chainmonitoring: true}\n", ""); },
       {},
       0,
       {"varnel.yml: metrics: warning: cannot configure metrics: config cannot be nil; the "
        "service runs without metrics"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Depot d;
    if (c.plant) c.plant(d);
    d.Write();
    if (c.edit_service) {
      // Must follow d.Write(), which would otherwise overwrite the edited file with the default
      // text.
      d.dir.Write("varnel.yml", c.edit_service(ReadFile(d.config)));
    }
    const Outcome r = Varnel({"-config", d.config, "-check"}, c.env);
    // Rows that expect nothing but warnings have status 0, so this also checks how severe a
    // finding is, not just its wording.
    EXPECT_EQ(r.exit.status, c.status) << r.out << r.err;
    for (const std::string& line : c.lines) {
      // Findings about environment variables belong to no file, so their lines are compared
      // without the directory in front.
      const bool in_file = !line.starts_with("environment: ");
      EXPECT_THAT(r.out, HasSubstr((in_file ? d.dir.path() + "/" : "") + line + "\n"));
    }
    // The value of an override is never shown.
    for (const auto& [name, value] : c.env) EXPECT_THAT(r.out, Not(HasSubstr(value)));
  }
}

// With the train's variables set the check stands for that train: what would make its devices
// fail, or leave it with nothing to poll, is an error; without them it stays a warning.
TEST(CliTest, CheckOnTheTrainTurnsTheTrainsGapsIntoErrors) {
  const struct {
    const char* name;
    std::function<void(Depot&)> plant;
    std::string line;  // relative to the depot's directory
    int status_without_train;
    // When this is empty the second run is checked by its status alone.
    std::string line_without_train;  // empty: nothing said without the train
  } cases[] = {
      {"the train's credential without its pass phrases",
       [](Depot& d) {
         // The first "    snmp_timeout: 1" line is router's, in the train's own section. Giving
         // router the tvar_user credential makes the missing pass phrase matter to this train.
         d.tvar = Replaced(d.tvar, "    snmp_timeout: 1\n",
                           "    snmp_timeout: 1\n    credentials: tvar_user\n");
       },
       "varnel.yml: snmp.credentials.tvar_user: auth pass phrase missing: "
       "TVAR_SNMP_AUTHPASSPHRASE not set; this train's devices use it",
       0,
       "varnel.yml: snmp.credentials.tvar_user: warning: auth pass phrase missing: "
       "TVAR_SNMP_AUTHPASSPHRASE not set"},
      {"no section for the train",
       [](Depot& d) { d.tvar = Replaced(d.tvar, "tvar:\n", "icng:\n"); },
       "device_config_tvar.yml: no section for train type TVAR or sub type X8: this train would "
       "poll no device",
       0, ""},
      {"an empty section for the train", [](Depot& d) { d.tvar = "tvar: {}\n"; },
       "device_config_tvar.yml: tvar: no device in this train's section: this train would poll "
       "no device",
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Depot d;
    c.plant(d);
    d.Write();
    Outcome r = Varnel({"-config", d.config, "-check"}, kTrainEnv);
    EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(d.dir.path() + "/" + c.line + "\n"));
    // The same files are checked again with no variables, so a different status can only come from
    // the train's environment.
    r = Varnel({"-config", d.config, "-check"});
    EXPECT_EQ(r.exit.status, c.status_without_train) << r.out << r.err;
    if (!c.line_without_train.empty()) {
      EXPECT_THAT(r.out, HasSubstr(d.dir.path() + "/" + c.line_without_train + "\n"));
    }
  }

  // A train variable missing: its fixed text, and a hint naming it.
  Depot d;
  Env env = kTrainEnv;
  // Removes one variable from the copy; the other four stay, so the message and the hint must
  // single out the sub type.
  env.erase("QUMA_RSU_KZV_SUBTYPE");
  const Outcome r = Varnel({"-config", d.config, "-check"}, env);
  EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("environment: train: rolling stock kzv sub type: environment "
                               "variable not found\n"));
  EXPECT_THAT(r.out, HasSubstr("\nhint: QUMA_RSU_KZV_SUBTYPE is not set"));
}

TEST(CliTest, CheckWritesNothing) {
  Depot d;
  // The text is appended after tvar_5, so its two-space indent makes "broken" a device of that
  // section. The unclosed bracket gives the check a problem to report, with and without a train,
  // so the failing path is covered too.
  d.tvar += "  broken: {address: \"[::1\"}\n";
  d.Write();
  // Taken after the last Write(), so any later difference comes from the runs below. The log file
  // and the spool directory named in the configuration lie inside the depot and would show up
  // here.
  const std::string before = d.Listing();
  Env env = kTrainEnv;
  // Points temporary files into the depot as well, where the listing would reveal them. The
  // environment without a train gets the same setting in the loop below.
  env["TMPDIR"] = d.dir.path() + "/tmp";
  for (const Env& e : {Env{{"TMPDIR", d.dir.path() + "/tmp"}}, env}) {
    const Outcome r = Varnel({"-config", d.config, "-check"}, e);
    EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
    EXPECT_EQ(d.Listing(), before);
  }
}

}  // namespace
}  // namespace varnel::testing
