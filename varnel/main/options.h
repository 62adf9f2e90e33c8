// File: varnel/main/options.h
//
// The command line of varnel. Every option is parsed here, before anything else happens:
//
//   auto opts = ParseOptions(argc, argv);
//   if (!opts) { fputs(opts.error().Text()); exit(kBadUsageExitStatus); }
//   if (opts->mode == Mode::kHelp) { fputs(Usage(argv[0])); exit(0); }
//
// Options start with "-" or "--" and take their value as "-config FILE" or "-config=FILE";
// the switches (-check, -once, -json) also accept "=true" or "=false". Parsing stops at the
// first argument that is not an option, or after "--"; later arguments are ignored.
// `-capture` takes a device name, or is followed directly by `-all DIR` (every device of the
// train, one file each); a device whose name starts with "-" is written `-capture=NAME`.
// Thread contract: plain functions and values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"

namespace varnel {

// What the process does.
enum class Mode { kService, kHelp, kPrintVersion, kCheck, kOnce, kCapture };

struct Options {
  Mode mode = Mode::kService;
  std::string config_path;  // -config FILE
  std::string device;       // -device NAME (only with -once)
  bool json = false;        // -json (only with -once)
  std::string capture;      // -capture NAME
  std::string out;          // -out FILE (only with -capture NAME)
  std::string capture_all;  // -capture -all DIR: every device of the train into DIR
  std::string env_path;     // -env FILE: variables read before anything else (any mode)
};

// The exit status of a bad option or a bad combination of options.
inline constexpr int kBadUsageExitStatus = 2;

// The configuration file read when -config is not given.
std::string DefaultConfigPath();

// The list of every option, as printed by -h and after a usage error.
std::string Usage(std::string_view program);

// What -version prints: the program's version, the commit it was built from and the build
// time, on one line.
std::string VersionText();

// Parses every option before anything else happens. A bad option or combination: the error's
// text is the problem followed by the usage, for standard error; the process then ends with
// kBadUsageExitStatus.
Result<Options> ParseOptions(int argc, char** argv);
// The same on the arguments after the program name.
Result<Options> ParseOptions(std::string_view program, const std::vector<std::string>& args);

}  // namespace varnel
