#include "builtin.h"
#include "d2xx/ftd2xx_dll.h"

namespace qel::d2xx {

// On Windows every device comes through the vendor's driver library.
std::vector<std::shared_ptr<Backend>> BuiltinBackends() {
  return {MakeVendorDllBackend()};
}

}  // namespace qel::d2xx
