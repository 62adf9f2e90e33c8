/*
 * Builds the registry at the first call, in a function-local static, so that static initialisers
 * elsewhere can use it.
 */
#include "varnel/metrics/registry.h"

namespace varnel::metrics {

std::shared_ptr<prometheus::Registry> DefaultRegistryPtr() {
  static const std::shared_ptr<prometheus::Registry> registry =
      std::make_shared<prometheus::Registry>();
  return registry;
}

prometheus::Registry& DefaultRegistry() { return *DefaultRegistryPtr(); }

}  // namespace varnel::metrics
