// Where virtual devices plug in: a folder of Unix stream sockets, one per attached device,
// named "<description>.sock" or "<description>@<serial>.sock". See docs/virtual-devices.md.
#pragma once

#include <string>

namespace qel::d2xx {

// $XDG_RUNTIME_DIR/qel-usb when XDG_RUNTIME_DIR is set, else /tmp/qel-usb-<uid>.
std::string VirtualBusDir();

}  // namespace qel::d2xx
