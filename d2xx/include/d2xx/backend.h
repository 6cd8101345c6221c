// The contract between the driver front (the FT_* calls, d2xx.cpp) and the backends behind it.
//
// The front owns everything above the wire: the handle table, each handle's read-ahead buffer,
// its timeouts, the queue status, reads with a timeout and the arrival wait. A backend only
// finds and opens devices, and a port only moves bytes: fill, write, purge, interrupt.
//
// The front never holds a lock of its own while it calls into a backend or a port, so a slow
// open or fill never stalls another thread's count. Backends guard their own shared state
// (device lists, library contexts) with locks of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "d2xx/d2xx.h"

namespace qel::d2xx {

// One open device. Made by Backend::Open, owned by the front's handle table; destroyed (and so
// closed) once FT_Close has removed it and no call on it is still running.
//
// Locking: none is held on entry. Fill, Write and Purge come from the one thread that uses the
// handle (the link thread), never two at a time; Interrupt may come from any thread at any
// time, also while a Fill runs.
class Port {
 public:
  virtual ~Port() = default;

  // Called for reads, the queue status and the arrival wait. Waits at most ms (0: do not wait,
  // take what is there) until bytes arrive, the device leaves or Interrupt is called, and
  // appends every byte that arrived to *out, in order: a byte the device delivered is never
  // dropped. May return early with nothing. FT_OK, or FT_IO_ERROR once the device is gone
  // (bytes appended in the same call are still delivered by the front).
  virtual FT_STATUS Fill(std::vector<std::uint8_t>* out, DWORD ms) = 0;

  // Called by FT_Write. Writes the n bytes within ms (0: only what goes at once). FT_OK when
  // all went out; otherwise FT_IO_ERROR with *written = what did. A write that only timed out
  // leaves the device usable.
  virtual FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD ms, DWORD* written) = 0;

  // Called by FT_ResetDevice, after the front has emptied its read-ahead buffer: drops what
  // was received below it and not yet handed up. FT_OK, or FT_IO_ERROR once the device is gone.
  virtual FT_STATUS Purge() = 0;

  // Any thread: makes the running Fill return at once; when none runs, the next one returns at
  // once (the interrupt is kept until a Fill takes it).
  virtual void Interrupt() = 0;
};

// One attached device as a list shows it (ListDeviceInfo).
struct DeviceInfo {
  enum class State {
    Free,          // it could be opened now
    Held,          // another program has it open
    NoPermission,  // this user may not open it
    NotAnswering,  // attached, but its open neither succeeds nor says why
  };
  std::string description;
  std::string serial;    // empty when the device has none
  std::string location;  // where it is: "usb 1-1.4", or the socket's file name
  State state = State::Free;
  // Held: who holds it ("name (pid N)"), where known. NoPermission: what to do about it.
  std::string detail;
};

// One kind of device (real chips, virtual sockets, a scripted test device). A backend lives
// for the rest of the program once registered.
//
// Locking: every call may come from any thread at the same time; the backend serialises access
// to its own state. No front lock is held on entry.
class Backend {
 public:
  virtual ~Backend() = default;

  // Called by FT_ListDevices: the number of attached devices of this kind, 0 when the kind is
  // unavailable. Cheap: no bus scan.
  virtual DWORD Count() = 0;

  // Called by FT_OpenEx and OpenBySerial. Opens a free device whose description equals
  // `description` exactly and, unless `serial` is empty, whose serial equals `serial`.
  // FT_OK and *port; FT_DEVICE_NOT_FOUND when none such is attached; FT_DEVICE_NOT_OPENED when
  // one is attached but held, refused or not accessible. Takes at most about 500 ms per device
  // it tries (the socket bus: its greeting bound).
  virtual FT_STATUS Open(std::string_view description, std::string_view serial,
                         std::unique_ptr<Port>* port) = 0;

  // Called by ListDeviceInfo: every attached device of this kind, whatever its description,
  // and whether it could be opened now. May open a free device for a moment to find out (the
  // socket bus: a device tells whether it is held only when connected to); never takes one
  // from another program.
  virtual std::vector<DeviceInfo> List() = 0;

  // Called at the start of every WaitForDeviceChange. Sets up (or follows, when what it
  // watches moved) the backend's watch and returns true when the backend will call
  // NotifyDeviceChange for every change of its device set; false makes the front poll Count
  // every 10 ms instead.
  virtual bool WatchChanges() = 0;
};

// Adds a backend behind the front, searched after those registered before it. The front
// registers its own at first use (real chips first, then the socket bus), before any added here.
void RegisterBackend(std::shared_ptr<Backend> backend);

// Any thread, any time: the set of attached devices may have changed. Ends the running
// WaitForDeviceChange calls.
void NotifyDeviceChange();

}  // namespace qel::d2xx
