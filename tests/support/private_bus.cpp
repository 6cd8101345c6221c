/*
 * Gives a test its own bus by pointing two environment variables at a fresh temporary folder, and
 * undoes that on destruction. Both old values are saved before they are overwritten; an empty
 * root_ means there is nothing left to undo.
 */
#include "support/private_bus.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "d2xx/virtual_bus.h"

namespace qel::support {
namespace {

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  // Keeps an unset variable apart from an empty one, so that Restore can unset it again.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

PrivateBus::PrivateBus(bool withBusFolder) {
  char tmpl[] = "/tmp/qel-test-bus-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  savedRuntime_ = Get("XDG_RUNTIME_DIR");
  savedSwitch_ = Get(d2xx::kVirtualBusVariable);
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  ::setenv(d2xx::kVirtualBusVariable, "1", 1);
  root_ = tmpl;
  // Made only after the variables are set, since bus() asks the driver for the folder in use now.
  if (withBusFolder && ::mkdir(bus().c_str(), 0700) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
    Restore("XDG_RUNTIME_DIR", savedRuntime_);
    Restore(d2xx::kVirtualBusVariable, savedSwitch_);
  }
}

PrivateBus::~PrivateBus() {
  if (!ok()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  Restore("XDG_RUNTIME_DIR", savedRuntime_);
  Restore(d2xx::kVirtualBusVariable, savedSwitch_);
}

std::string PrivateBus::bus() const {
  return d2xx::VirtualBusDir();
}

}  // namespace qel::support
