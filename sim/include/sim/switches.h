// The command-line switches of a simulated device, shared by qel-devsim and qel-chipsim:
// description, serial, version stamp, log, summary range and every fault switch.
#pragma once

#include <cstddef>
#include <string>

#include "sim/cli.h"
#include "sim/devsim.h"

namespace qel::sim {

struct DeviceSwitches {
  Options options;
  std::size_t hashFrom = 0;  // summary's SHA-256 range [hashFrom, hashTo)
  std::size_t hashTo = kImageSize;
};

// Adds the device's switches (group "Device") and the fault switches (group "Faults") to app;
// parsing fills *out, and a bad value is a parse error naming the switch.
void AddDeviceSwitches(CLI::App& app, DeviceSwitches* out);

}  // namespace qel::sim
