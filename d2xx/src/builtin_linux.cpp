#include <libusb.h>

#include "builtin.h"
#include "d2xx/d2xx.h"
#include "linux_backends.h"

namespace qel::d2xx {

// Real chips first: a simulator left running must never shadow the device on the desk.
std::vector<std::shared_ptr<Backend>> BuiltinBackends() {
  return {MakeFtdiBackend(), MakeVirtualBackend()};
}

}  // namespace qel::d2xx

namespace qel::d2xx {

std::string DriverVersion() {
  const libusb_version* v = libusb_get_version();
  return "libusb " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
         std::to_string(v->micro) + "." + std::to_string(v->nano) + (v->rc ? v->rc : "");
}

}  // namespace qel::d2xx
