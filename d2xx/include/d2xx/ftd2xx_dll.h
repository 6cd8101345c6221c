// The vendor's driver library on Windows: FTD2XX.DLL, loaded at run time from the program's
// folder, else from the system folder. Windows only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "d2xx/backend.h"

namespace qel::d2xx {

enum class VendorDll {
  Loaded,      // found, with every function the loader calls
  Missing,     // not found in either folder
  Incomplete,  // found, but without one of the functions
  WrongBits,   // not loaded: a FTD2XX.DLL in one of the folders is not a 32-bit library
};

// The machine a Windows program or library is built for (0x014C 32-bit x86, 0x8664 x64, ...),
// read from the first bytes of its file; nothing when they are not those of one.
std::optional<std::uint16_t> PeMachine(std::span<const std::uint8_t> head);

// Loads the library on the first call (any thread), then says how that went. Without it the
// backend counts no device, so the search finds nothing.
VendorDll VendorDllState();

// Real chips through FTD2XX.DLL. The empty-queue wait ends when a byte arrives: the driver
// signals an event of ours for every received character (FT_SetEventNotification).
std::shared_ptr<Backend> MakeVendorDllBackend();

}  // namespace qel::d2xx
