#include "varnel/base/intern.h"

#include <functional>
#include <mutex>
#include <set>

namespace varnel {

const std::string& Intern(std::string_view text) {
  static std::mutex mu;
  // Kept until the process ends: texts are handed out by reference. A node-based set keeps
  // every stored string where it is.
  static auto* const texts = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mu);
  auto it = texts->find(text);
  if (it == texts->end()) it = texts->emplace(text).first;
  return *it;
}

}  // namespace varnel
