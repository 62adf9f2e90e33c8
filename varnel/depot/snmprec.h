// File: varnel/depot/snmprec.h
//
// Recorded SNMP answers as an snmprec data file, the form snmpsim serves: one line
// `OID|tag|value` per binding, the OID without its leading ".", the tag the BER type as a
// decimal number, `x` after the tag when the value is written in hex. Text that is not
// plainly printable is written in hex, as are Opaque values (a float or double in its
// Opaque encoding). Lines are sorted by OID, sub-identifier by sub-identifier as numbers.
//
//   std::string text = SnmprecText(bindings);
//   Result<> r = WriteFileAtomically("/tmp/router.snmprec", text);
//
// Thread contract: pure functions; WriteFileAtomically touches only its own files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/base/error.h"
#include "varnel/snmp/conn.h"

namespace varnel::depot {

// The line of one binding, without the newline. None for the exception values
// (noSuchObject, noSuchInstance, endOfMibView) and for types snmpsim cannot serve (Boolean,
// BitString, NsapAddress, Uinteger32 and the other Opaque-wrapped numbers).
std::optional<std::string> SnmprecLine(const snmp::VarBind& vb);

// Whether OID `a` sorts before `b`, comparing sub-identifiers as numbers ("1.2.10" after
// "1.2.9"); a leading "." is ignored, and an OID sorts after its own prefix.
bool OIDLess(std::string_view a, std::string_view b);

// The file's text: the lines of `bindings` in OID order, each OID once (the first binding
// of it counts), every line ending in a newline. `written` is set to the number of lines.
std::string SnmprecText(const std::vector<snmp::VarBind>& bindings, std::size_t* written = nullptr);

// Writes `text` to `path` through a new file in the same directory that is then renamed over
// `path`, so readers see the old file or the new one whole. Refuses a `path` that exists and
// is not a regular file (a symbolic link, a directory, a device).
Result<> WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace varnel::depot
