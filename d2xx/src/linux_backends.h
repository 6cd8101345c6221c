// The Linux backends: real FTDI chips through libusb, and the socket bus (docs/virtual-devices.md).
#pragma once

#include <memory>

#include "d2xx/backend.h"

namespace qel::d2xx {

std::shared_ptr<Backend> MakeFtdiBackend();
std::shared_ptr<Backend> MakeVirtualBackend();

}  // namespace qel::d2xx
