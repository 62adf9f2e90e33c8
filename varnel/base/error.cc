/*
 * Folds a list of errors into one; an empty list gives empty text and no kinds.
 */
#include "varnel/base/error.h"

namespace varnel {

Error Join(const std::vector<Error>& errors) {
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text.push_back('\n');
    text += e.Text();
  }
  Error out(std::move(text));
  for (const Error& e : errors) out.AdoptKinds(e);
  return out;
}

}  // namespace varnel
