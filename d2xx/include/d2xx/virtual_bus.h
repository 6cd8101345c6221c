// Where virtual devices plug in: a folder of Unix stream sockets, one per attached device,
// named "<description>.sock" or "<description>@<serial>.sock". See docs/virtual-devices.md.
// The driver uses the bus only when asked (QEL_VIRTUAL_USB=1), and only from a folder of the
// user's own with mode 0700 holding sockets of the user's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::d2xx {

// The environment variable that switches the socket bus on; only the value "1" does.
inline constexpr const char* kVirtualBusVariable = "QEL_VIRTUAL_USB";

// Whether kVirtualBusVariable is "1" now. Reads the environment on every call.
bool VirtualBusRequested();

// $XDG_RUNTIME_DIR/qel-usb when XDG_RUNTIME_DIR is set, else /tmp/qel-usb-<uid>.
// Reads the environment on every call.
std::string VirtualBusDir();

// The description a socket file name stands for: the name before ".sock" and before the last
// '@'. Nothing when the name does not end in ".sock" or the description would be empty.
std::optional<std::string> DescriptionFromSocketName(std::string_view fileName);
// The serial a socket file name carries: what follows the last '@', before ".sock". Empty when
// it has none, or the name is not a device's (DescriptionFromSocketName gives nothing).
std::string SerialFromSocketName(std::string_view fileName);

// VirtualBusDir() + "/<description>.sock", or "/<description>@<serial>.sock" when serial is not
// empty. For devices (the simulator, tests) that plug themselves in.
std::string VirtualDevicePath(std::string_view description, std::string_view serial = {});

}  // namespace qel::d2xx
