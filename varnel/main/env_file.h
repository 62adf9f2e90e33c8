// File: varnel/main/env_file.h
//
// Environment files in systemd's EnvironmentFile= syntax, read by -env before anything else
// happens, so that the tools on an installed box see the variables the service gets:
//
//   Result<EnvFileLoad> r = LoadEnvFile("/etc/varnel/varnel.env");   // setenv, existing win
//
// The syntax, as systemd.exec(5) documents it: one NAME=VALUE assignment per line; empty
// lines and lines whose first non-blank character is "#" or ";" are comments. The name is
// letters, digits and "_", not starting with a digit (no "export"); blanks around the name
// and around the value are dropped. An unquoted value keeps its inner blanks and quotes after
// its first character; a backslash keeps the character after it, and a backslash at the end
// of a line joins the next line. A value in single quotes is taken verbatim and may span
// lines; in double quotes it may span lines, and a backslash keeps a following `"`, `\`, "`"
// or "$" alone, joins lines before a newline and is kept with any other character. A later
// assignment of a name replaces an earlier one.
//
// Stricter than systemd, which skips such lines: a line without "=", a name that is not
// valid, a quote that is not closed by the end of the file, text after a closing quote, a
// NUL or invalid UTF-8 are errors naming the file and the line. No error text, and nothing
// else here, ever contains a value.
//
// Thread contract: ParseEnvFile is a plain function. LoadEnvFile changes the process
// environment (setenv) and must run before any other thread exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"

namespace varnel {

struct EnvAssignment {
  std::string name;
  std::string value;
  int line = 0;  // the line the assignment starts on, from 1
};

// The assignments of `text` in file order (a name may appear more than once). `file` names
// the file in error texts: "<file>:<line>: <problem>".
Result<std::vector<EnvAssignment>> ParseEnvFile(std::string_view text, std::string_view file);

struct EnvFileLoad {
  int set = 0;   // variables set from the file
  int kept = 0;  // variables the file names that were already set, and kept
};

// Reads the file at `path` (a regular file), parses it and sets every variable that is not
// already in the process environment (the last assignment of a name in the file counts).
// Nothing is set when the file cannot be read or has a bad line.
Result<EnvFileLoad> LoadEnvFile(const std::string& path);

}  // namespace varnel
