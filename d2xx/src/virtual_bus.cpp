#include "d2xx/virtual_bus.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qel::d2xx {

bool VirtualBusRequested() {
  const char* value = std::getenv(kVirtualBusVariable);
  return value != nullptr && std::string_view(value) == "1";
}

std::string VirtualBusDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/qel-usb";
  return "/tmp/qel-usb-" + std::to_string(getuid());
}

std::optional<std::string> DescriptionFromSocketName(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".sock";
  if (fileName.size() <= kSuffix.size() || !fileName.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = fileName.substr(0, fileName.size() - kSuffix.size());
  std::size_t at = stem.rfind('@');
  if (at != std::string_view::npos) stem = stem.substr(0, at);
  if (stem.empty()) return std::nullopt;
  return std::string(stem);
}

std::string VirtualDevicePath(std::string_view description, std::string_view serial) {
  std::string path = VirtualBusDir();
  path += '/';
  path += description;
  if (!serial.empty()) {
    path += '@';
    path += serial;
  }
  path += ".sock";
  return path;
}

}  // namespace qel::d2xx
