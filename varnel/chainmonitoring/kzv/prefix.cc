/*
 * Builds underscore-joined monitoring titles that start with a direction word; GetName takes that
 * word from ToString and appends each name unchecked.
 */
#include "varnel/chainmonitoring/kzv/prefix.h"

namespace varnel::chainmonitoring::kzv {

std::string_view ToString(Prefix prefix) {
  switch (prefix) {
    case Prefix::kFromRS:
      return "FromRS";
    case Prefix::kToRS:
      return "ToRS";
    case Prefix::kFromQUMA:
      return "FromQUMA";
    case Prefix::kToQUMA:
      return "ToQUMA";
  }
  // Reached only by a number cast to Prefix that matches no enumerator.
  return "invalid";
}

std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names) {
  std::string out(ToString(prefix));
  for (std::string_view name : names) {
    out += '_';
    out += name;
  }
  return out;
}

}  // namespace varnel::chainmonitoring::kzv
