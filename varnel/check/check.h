// File: varnel/check/check.h
//
// The configuration check behind `varnel -config FILE -check`: loads the service configuration
// as the service does (files and environment layers) and every device file it names, with
// every train section in them, and reports everything the service would trip over at start-up
// or later while polling, without contacting a device, writing anything or starting the SNMP
// engine. The rules are the service's own (service, device, snmp, chain
// monitoring, metrics, logging); this component only runs them over everything and collects
// what they find.
//
//   Input in{.config_path = path, .prefix = "varnel", .mapping = mapping,
//            .env = config::ProcessEnvironment(), .train = service::NewConfig(),
//            .served_train_types = {"TVAR", "PLD"}};
//   Report report = Check(in);
//   std::fputs(Format(report).c_str(), stdout);
//   return ExitStatus(report);   // 0: no error (warnings allowed), 1: any error
//
// One line per problem: "FILE: SECTION/DEVICE/PROPERTY: problem", the parts that do not apply
// left out; a problem outside a device names the configuration key instead when it has one
// ("FILE: snmp.credentials.default: problem"), and a warning's text starts with "warning: ".
// Without the train's environment every section is checked and none is chosen; with it the
// report also says which file and section this train would use, and what would leave this train
// polling nothing or failing its devices (no section, an empty one, a pass phrase missing for a
// credential its devices use) is an error rather than a warning.
// Beyond the service's own rules: a key that names no setting is an error when a known key at
// its level is within two edits ("unknown key "defaultValu", did you mean "defaultValue"? (line
// 7)"), else a warning; a missing required key is named as written, with its line; an interval
// or pause above 24 hours is an error and one below 1 ms a warning; regex and OID problems
// carry their line; the file that heads a line is not repeated in its text.
//
// Thread contract: plain functions over their arguments; Check reads files only.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "varnel/config/loader.h"
#include "varnel/service/config.h"

namespace varnel::check {

enum class Severity { kError, kWarning };

struct Problem {
  Severity severity = Severity::kError;
  std::string file;   // the file it is in, or "environment"
  std::string where;  // "SECTION/DEVICE/PROPERTY" (as far as it applies), a key, or empty
  std::string text;
};

struct Input {
  std::string config_path;
  std::string prefix;                      // of the configuration's environment variables
  config::EnvMapping mapping;              // environment variable -> key (the pass phrases)
  config::Environment env;                 // the environment the layers are read from
  const config::ReadFileFn* fs = nullptr;  // nullptr: the operating system's files
  // The train from its environment (service::NewConfig). All three fields empty: no train.
  service::NewConfigResult train;
  std::set<std::string> served_train_types;
};

struct Report {
  std::vector<Problem> problems;   // in the order found
  std::vector<std::string> notes;  // what this train would use
  std::size_t files = 0;           // files read or tried
  std::size_t devices = 0;         // in every section of every device file
  std::size_t properties = 0;

  [[nodiscard]] std::size_t Errors() const;
  [[nodiscard]] std::size_t Warnings() const;
};

Report Check(const Input& input);

// The problems, one per line, the notes, then the summary: "N problems in F files (E errors,
// W warnings)" when there is an error, else "configuration OK: D devices, P properties in F
// files" (with ", W warnings" when there are any).
std::string Format(const Report& report);

// 0 without an error, 1 with any.
int ExitStatus(const Report& report);

}  // namespace varnel::check
