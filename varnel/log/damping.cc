/*
 * Both entry points pass their own level to one helper, which keeps no memory of earlier failures
 * and relies on the caller's flag.
 */
#include "varnel/log/damping.h"

#include <utility>

namespace varnel::log {
namespace {

void Damped(Level level, bool repeated, const Fields& fields, std::string message,
            const varnel::Error& err) {
  // The error is attached after `fields`, so it replaces an "error" field already among them.
  WithFields(fields).WithError(err).Log(repeated ? Level::kDebug : level, std::move(message));
}

}  // namespace

void DampedError(bool repeated, const Fields& fields, std::string message,
                 const varnel::Error& err) {
  Damped(Level::kError, repeated, fields, std::move(message), err);
}

void DampedWarn(bool repeated, const Fields& fields, std::string message,
                const varnel::Error& err) {
  Damped(Level::kWarning, repeated, fields, std::move(message), err);
}

}  // namespace varnel::log
