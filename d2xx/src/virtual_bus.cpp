/*
 * Maps a device's description and serial to a socket file name and back, and reads from the
 * environment whether the bus is wanted and where its folder is. Names are the description,
 * optionally '@' and the serial, then ".sock". Nothing is cached, so a changed environment shows
 * at the next call.
 */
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

namespace {

// The file name before ".sock"; nothing when it does not end so.
std::optional<std::string_view> StemOf(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".sock";
  // A bare ".sock" is refused too: its stem would be empty.
  if (fileName.size() <= kSuffix.size() || !fileName.ends_with(kSuffix)) return std::nullopt;
  return fileName.substr(0, fileName.size() - kSuffix.size());
}

}  // namespace

std::optional<std::string> DescriptionFromSocketName(std::string_view fileName) {
  const auto stem = StemOf(fileName);
  if (!stem) return std::nullopt;
  const std::string_view description = stem->substr(0, stem->rfind('@'));
  if (description.empty()) return std::nullopt;
  return std::string(description);
}

std::string SerialFromSocketName(std::string_view fileName) {
  // Also guarantees that StemOf has a value to dereference on the next line.
  if (!DescriptionFromSocketName(fileName)) return {};
  const std::string_view stem = *StemOf(fileName);
  const std::size_t at = stem.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(stem.substr(at + 1));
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
