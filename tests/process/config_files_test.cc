// Runs the built binary with configuration files that are not what they should be: every one
// is a fatal start-up error naming the file, reached in bounded time.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/common/process.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

// Valid as it stands, so in the device-file cases the run gets past this file and the failure
// comes from the device file. device_dir goes into the YAML unquoted, once as the base directory
// and once as the spool directory.
std::string ServiceConfig(const std::string& device_dir) {
  return "designation_file: /etc/quma/designation.yml\n"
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
         device_dir +
         "\n"
         "    files:\n"
         "      - {name: device_config_tvar.yml, intervals: {send: 1s, fetch: 1s}}\n"
         "snmp: {credentials: {default: {version: \"2c\", community: public}}}\n"
         "logging: {stdout_level: info}\n"
         "chainmonitoring: {service: varnel, spool_directory: " +
         device_dir + ", flush_interval: 1s}\n";
}

std::string Laughs() {
  std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) s += (k ? ", *a" : "*a") + std::to_string(i - 1);
    s += "]\n";
  }
  return s;
}

TEST(ConfigFilesTest, UnreadableOrInvalidFilesAreFatal) {
  enum class Broken { kService, kDevices };
  struct Case {
    const char* name;
    Broken which;
    // The NUL case passes the length 33 because a plain literal would end at the NUL: 6 bytes for
    // the first line, 25 up to the closing brace, then the NUL in column 26 and the newline.
    std::string content;  // empty: a directory in its place
    const char* message;
    const char* detail;
  } cases[] = {
      {"device file is a directory", Broken::kDevices, "", "failed to initialise device services",
       "device_config_tvar.yml: is a directory"},
      {"service file is a directory", Broken::kService, "", "failed to load service config",
       "varnel.yml: is a directory"},
      {"device file with a NUL byte", Broken::kDevices,
       std::string("tvar:\n  r: {address: 127.0.0.1}\0\n", 33),
       "failed to initialise device services",
       "device_config_tvar.yml: yaml: line 2, column 26: control character 0x00 is not allowed"},
      {"service file in Latin-1", Broken::kService, "designation_file: caf\xE9\n",
       "failed to load service config", "varnel.yml: yaml: line 1, column 22: invalid UTF-8"},
      {"device file expanding aliases without end", Broken::kDevices, Laughs(),
       "failed to initialise device services",
       "device_config_tvar.yml: yaml: line 7: more than 4000000 nodes"},
      {"device file with an alias inside its anchor", Broken::kDevices, "tvar: &t {r: *t}\n",
       "failed to initialise device services",
       "device_config_tvar.yml: yaml: line 1: an alias refers to the node that contains it"},
      {"service file nested too deep", Broken::kService, std::string(5000, '['),
       "failed to load service config", "varnel.yml: yaml: line 1: nesting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string devices = dir.path() + "/device_config_tvar.yml";
    std::string service = dir.path() + "/varnel.yml";
    const std::string& broken = c.which == Broken::kService ? service : devices;
    // The sound file is written here and the broken one below, so a run has one thing wrong with
    // it.
    if (c.which != Broken::kDevices) dir.Write("device_config_tvar.yml", "tvar: {}\n");
    if (c.which != Broken::kService) dir.Write("varnel.yml", ServiceConfig(dir.path()));
    if (c.content.empty()) {
      ASSERT_EQ(mkdir(broken.c_str(), 0700), 0);
    } else {
      // Write takes a name relative to the directory, so the path and its slash are cut off: for
      // /tmp/x/varnel.yml, substr(7) leaves varnel.yml.
      dir.Write(broken.substr(dir.path().size() + 1), c.content);
    }
    ChildProcess p = ChildProcess::Start(VarnelBinary(), {"-config", service},
                                         {{"PAAS_ENV", "false"},
                                          {"QUMA_RSU_TYPE", "tvar"},
                                          {"QUMA_RSU_KZV_TYPE", "TVAR"},
                                          {"QUMA_RSU_KZV_SUBTYPE", "X8"},
                                          {"QUMA_RSU_NR", "4711"}});
    // This is the bound on time: expanding the aliases in full would mean ten billion scalars in
    // a9 alone.
    ExitResult r = p.Wait(20s);
    ASSERT_FALSE(r.timed_out) << p.Output();
    // Parsing 5000 open brackets by recursion could overflow the stack, which would end in a
    // signal and not in an exit status.
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1) << p.Output();
    const std::string out = p.Output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // detail starts with the file's name, so an error blamed on the other file does not pass.
    EXPECT_NE(out.find(c.detail), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace varnel::testing
