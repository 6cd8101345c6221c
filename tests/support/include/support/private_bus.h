// A virtual bus of the test's own: a fresh folder made XDG_RUNTIME_DIR, the bus folder in it
// (mode 0700, as the driver demands), the socket bus switched on. Going away removes the
// folder and puts the environment back as it was.
#pragma once

#include <optional>
#include <string>

namespace qel::support {

class PrivateBus {
 public:
  // withBusFolder = false: only the runtime folder, for tests of a missing bus folder.
  explicit PrivateBus(bool withBusFolder = true);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // False when a folder could not be made; the environment is then untouched.
  bool ok() const { return !root_.empty(); }
  // The runtime folder (XDG_RUNTIME_DIR).
  const std::string& root() const { return root_; }
  // The bus folder the driver and the simulator use now.
  std::string bus() const;

 private:
  std::string root_;
  std::optional<std::string> savedRuntime_;
  std::optional<std::string> savedSwitch_;
};

}  // namespace qel::support
