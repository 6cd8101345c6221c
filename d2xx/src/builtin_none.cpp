// A platform without a backend of its own yet: only backends registered at run time.
#include "builtin.h"
#include "d2xx/d2xx.h"

namespace qel::d2xx {

std::vector<std::shared_ptr<Backend>> BuiltinBackends() {
  return {};
}

}  // namespace qel::d2xx

namespace qel::d2xx {

std::string DriverVersion() {
  return "none (no driver for real chips on this platform)";
}

}  // namespace qel::d2xx
