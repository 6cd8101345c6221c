// A platform without a backend of its own yet: only backends registered at run time.
#include "builtin.h"

namespace qel::d2xx {

std::vector<std::shared_ptr<Backend>> BuiltinBackends() {
  return {};
}

}  // namespace qel::d2xx
