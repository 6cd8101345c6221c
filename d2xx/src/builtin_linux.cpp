#include "builtin.h"
#include "linux_backends.h"

namespace qel::d2xx {

// Real chips first: a simulator left running must never shadow the device on the desk.
std::vector<std::shared_ptr<Backend>> BuiltinBackends() {
  return {MakeFtdiBackend(), MakeVirtualBackend()};
}

}  // namespace qel::d2xx
