// The command-line switches of a simulated device, shared by qel-devsim and qel-chipsim:
// description, serial, version stamp, log, summary range and every fault switch.
#pragma once

#include <cstddef>
#include <string>

#include "sim/devsim.h"

namespace qel::sim {

struct DeviceSwitches {
  Options options;
  std::size_t hashFrom = 0;  // summary's SHA-256 range [hashFrom, hashTo)
  std::size_t hashTo = kImageSize;
};

enum class SwitchResult { kTaken, kUnknown, kBad };

// Takes argv[*i] (and its value, advancing *i) when it is a device switch. Otherwise *error is
// the line to print: kUnknown for a switch no simulator knows, kBad for a bad value.
SwitchResult ParseDeviceSwitch(int argc, char** argv, int* i, DeviceSwitches* out,
                               std::string* error);

// The usage lines of those switches, for --help.
extern const char* const kDeviceSwitchUsage;
extern const char* const kFaultSwitchUsage;

}  // namespace qel::sim
