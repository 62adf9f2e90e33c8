// File: varnel/base/json_escape.h
//
// JSON string escaping in the HTML-safe form: `"` and `\` escaped, control characters as
// \n, \r, \t or \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028
// and \u2029, and each maximal invalid UTF-8 sequence replaced by U+FFFD (raw bytes
// EF BF BD). Each function writes to a std::string or counts into a ByteCount (the same code,
// so the count is the written length). Thread contract: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "varnel/base/byte_count.h"

namespace varnel {

// Appends `s` as a quoted JSON string to `out`.
void AppendJsonString(std::string& out, std::string_view s);
// Adds the length of what AppendJsonString writes for `s` to `out`.
void AppendJsonString(ByteCount& out, std::string_view s);

}  // namespace varnel
