// File: varnel/log/damping.h
//
// Quiet repeats: a failure is logged at its own level (error or warning) the first time and
// at debug level while it repeats, so that a device that stays broken does not fill the log.
// The caller knows whether it is a repeat (for example, the same error as the last poll).
//
//   log::DampedError(seen_before, {{"deviceName", name}}, "snmp poll failed", err);
//
// The error's text goes under the "error" field, after `fields`.
//
// Thread contract: as the logger's; may be called from any thread.
#pragma once

#include <string>

#include "varnel/base/error.h"
#include "varnel/log/log.h"

namespace varnel::log {

// Logs `message` with `fields` and `err` at error level, or at debug level when `repeated`.
void DampedError(bool repeated, const Fields& fields, std::string message,
                 const varnel::Error& err);
// The same at warning level, or at debug level when `repeated`.
void DampedWarn(bool repeated, const Fields& fields, std::string message, const varnel::Error& err);

}  // namespace varnel::log
