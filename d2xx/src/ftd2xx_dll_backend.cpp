// Real chips on Windows through the vendor's FTD2XX.DLL, taken with GetProcAddress.
#include "d2xx/ftd2xx_dll.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "d2xx/d2xx.h"

#include "ftd2xx_abi.h"
#include "sync/wake.h"

namespace qel::d2xx {
namespace {

// How many reads a purge makes at most, so a device that never stops talking cannot keep the
// reset going.
constexpr int kPurgeReads = 64;
// The driver documents its receive event for characters received, not for an unplug, and may
// go on answering the queue query after one; so a quiet line is looked at this often, and a
// device gone from the driver's list counts as gone.
constexpr DWORD kQuietLookMs = 250;

struct Dll {
  VendorDll state = VendorDll::Missing;
  abi::ListDevicesFn listDevices = nullptr;
  abi::OpenExFn openEx = nullptr;
  abi::SetTimeoutsFn setTimeouts = nullptr;
  abi::ResetDeviceFn resetDevice = nullptr;
  abi::GetQueueStatusFn getQueueStatus = nullptr;
  abi::ReadFn read = nullptr;
  abi::WriteFn write = nullptr;
  abi::CloseFn close = nullptr;
  abi::SetEventNotificationFn setEventNotification = nullptr;
  // Optional: without them a quiet device is only known gone when the queue query fails.
  abi::CreateDeviceInfoListFn createDeviceInfoList = nullptr;
  abi::GetDeviceInfoDetailFn getDeviceInfoDetail = nullptr;
  abi::GetLibraryVersionFn getLibraryVersion = nullptr;  // not needed for a load
};

// GetProcAddress's untyped result as the function it is (through void(*)(), the one cast
// between function types that is meant to be made).
template <typename Fn>
bool Take(HMODULE dll, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
  return *out != nullptr;
}

std::wstring FolderOfProgram() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) break;
    path.resize(path.size() * 2);
  }
  std::wstring p(path.data());
  const auto slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : p.substr(0, slash + 1);
}

// FTD2XX.DLL in the program's folder, then in the system folder (those whose folder is known);
// never the current folder or PATH, where anybody may have left a DLL of that name.
std::vector<std::wstring> KnownFolderPaths() {
  std::vector<std::wstring> paths;
  if (const std::wstring own = FolderOfProgram(); !own.empty())
    paths.push_back(own + L"FTD2XX.DLL");
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n > 0 && n < MAX_PATH) paths.push_back(std::wstring(system) + L"\\FTD2XX.DLL");
  return paths;
}

HMODULE LoadFromKnownFolders() {
  HMODULE dll = LoadLibraryExW(L"FTD2XX.DLL", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return dll;
  // A system without the search flags: the same two folders by full path.
  for (const std::wstring& path : KnownFolderPaths()) {
    dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll != nullptr) return dll;
  }
  return nullptr;
}

// Whether FTD2XX.DLL in the program's or the system folder is a library for another machine
// than this program's (a 64-bit driver's DLL copied beside a 32-bit loader, say).
bool WrongBitsInKnownFolders() {
  for (const std::wstring& path : KnownFolderPaths()) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;
    std::vector<std::uint8_t> head(4096);
    DWORD got = 0;
    const bool read = ReadFile(f, head.data(), static_cast<DWORD>(head.size()), &got, nullptr);
    CloseHandle(f);
    if (!read) continue;
    head.resize(got);
    const auto machine = PeMachine(head);
    if (machine && *machine != IMAGE_FILE_MACHINE_I386) return true;
  }
  return false;
}

// The driver's device list: each entry its detail call gave, with its place in the list.
struct ListEntry {
  DWORD index = 0;
  DWORD flags = 0;
  DWORD location = 0;
  std::string serial;
  std::string description;
  abi::Handle handle = nullptr;
};
struct Listing {
  bool whole = false;  // the list was made and every entry's detail read
  std::vector<ListEntry> entries;
};

Listing ReadListing(const Dll& dll) {
  Listing out;
  if (dll.createDeviceInfoList == nullptr) return out;
  DWORD n = 0;
  if (dll.createDeviceInfoList(&n) != abi::kOk) return out;
  out.whole = true;
  for (DWORD i = 0; i < n; ++i) {
    DWORD flags = 0, type = 0, id = 0, location = 0;
    char serial[abi::kSerialSize] = {};
    char description[abi::kDescriptionSize] = {};
    abi::Handle handle = nullptr;
    if (dll.getDeviceInfoDetail(i, &flags, &type, &id, &location, serial, description, &handle) !=
        abi::kOk) {
      out.whole = false;
      continue;
    }
    serial[abi::kSerialSize - 1] = '\0';
    description[abi::kDescriptionSize - 1] = '\0';
    out.entries.push_back({i, flags, location, serial, description, handle});
  }
  return out;
}

Dll Load() {
  Dll d;
  HMODULE dll = LoadFromKnownFolders();
  if (dll == nullptr) {
    if (WrongBitsInKnownFolders()) d.state = VendorDll::WrongBits;
    return d;
  }
  const bool all =
      Take(dll, "FT_ListDevices", &d.listDevices) && Take(dll, "FT_OpenEx", &d.openEx) &&
      Take(dll, "FT_SetTimeouts", &d.setTimeouts) && Take(dll, "FT_ResetDevice", &d.resetDevice) &&
      Take(dll, "FT_GetQueueStatus", &d.getQueueStatus) && Take(dll, "FT_Read", &d.read) &&
      Take(dll, "FT_Write", &d.write) && Take(dll, "FT_Close", &d.close) &&
      Take(dll, "FT_SetEventNotification", &d.setEventNotification);
  if (all && !(Take(dll, "FT_CreateDeviceInfoList", &d.createDeviceInfoList) &&
               Take(dll, "FT_GetDeviceInfoDetail", &d.getDeviceInfoDetail))) {
    d.createDeviceInfoList = nullptr;
    d.getDeviceInfoDetail = nullptr;
  }
  Take(dll, "FT_GetLibraryVersion", &d.getLibraryVersion);
  // Kept loaded for the rest of the run either way: link threads are never stopped.
  d.state = all ? VendorDll::Loaded : VendorDll::Incomplete;
  return d;
}

const Dll& TheDll() {
  static const Dll dll = Load();  // thread-safe, once
  return dll;
}

class DllPort final : public Port {
 public:
  DllPort(const Dll& dll, abi::Handle h) : dll_(dll), h_(h) {}
  ~DllPort() override { dll_.close(h_); }
  DllPort(const DllPort&) = delete;
  DllPort& operator=(const DllPort&) = delete;

  FT_STATUS Fill(std::vector<std::uint8_t>* out, DWORD ms) override {
    DWORD queued = 0;
    if (dll_.getQueueStatus(h_, &queued) != abi::kOk) return FT_IO_ERROR;
    if (queued == 0 && ms > 0) {
      // The driver sets rx_ for every character received, so this ends when one arrives;
      // wake_ is Interrupt's. The front waits again after a return with nothing.
      const HANDLE events[2] = {rx_.native(), wake_.native()};
      const DWORD r =
          WaitForMultipleObjects(2, events, FALSE, ms < kQuietLookMs ? ms : kQuietLookMs);
      if (dll_.getQueueStatus(h_, &queued) != abi::kOk) return FT_IO_ERROR;
      if (queued == 0 && r == WAIT_TIMEOUT && !StillListed()) return FT_IO_ERROR;
    }
    if (queued == 0) return FT_OK;
    const std::size_t at = out->size();
    out->resize(at + queued);
    DWORD got = 0;
    const abi::Status st = dll_.read(h_, out->data() + at, queued, &got);
    out->resize(at + (got <= queued ? got : 0));
    return st == abi::kOk ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD ms, DWORD* written) override {
    *written = 0;
    // The driver's 0 means "no bound" there, the opposite of ours.
    const DWORD bound = ms == 0 ? 1 : ms;
    if (bound != writeMs_) {
      // Reads take only what the queue holds, so the read bound never comes into play.
      if (dll_.setTimeouts(h_, bound, bound) != abi::kOk) return FT_IO_ERROR;
      writeMs_ = bound;
    }
    DWORD done = 0;
    const abi::Status st = dll_.write(h_, const_cast<std::uint8_t*>(buf), n, &done);
    *written = done <= n ? done : n;
    return st == abi::kOk && *written == n ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS Purge() override {
    const bool reset = dll_.resetDevice(h_) == abi::kOk;
    std::vector<std::uint8_t> scratch;
    for (int i = 0; i < kPurgeReads; ++i) {
      DWORD queued = 0;
      if (dll_.getQueueStatus(h_, &queued) != abi::kOk) return FT_IO_ERROR;
      if (queued == 0) break;
      scratch.resize(queued);
      DWORD got = 0;
      if (dll_.read(h_, scratch.data(), queued, &got) != abi::kOk) return FT_IO_ERROR;
    }
    return reset ? FT_OK : FT_IO_ERROR;
  }

  void Interrupt() override { wake_.Signal(); }

  // The driver signals rx_ for every character received; false when the events or the
  // driver's notification could not be had.
  bool Start() {
    return rx_.ok() && wake_.ok() &&
           dll_.setEventNotification(h_, abi::kEventRxChar, rx_.native()) == abi::kOk;
  }

 private:
  // False only when the driver lists its devices and this one is surely not among them: no
  // entry is open, ours included. Looser than matching the handle, which the documents do not
  // promise in the same form: an open device of another program hides an unplug of ours until
  // the queue query fails, but a device that is there is never taken for gone.
  bool StillListed() const {
    const Listing listing = ReadListing(dll_);
    if (!listing.whole) return true;  // not made, or an entry unknown
    for (const ListEntry& e : listing.entries) {
      if (e.handle == h_ || (e.flags & abi::kFlagsOpened) != 0) return true;
    }
    return false;
  }

  const Dll& dll_;
  abi::Handle h_;
  // Auto-reset: a wait takes the signal, so the next one waits for the next byte.
  sync::Event rx_;
  sync::Event wake_;  // Interrupt's
  DWORD writeMs_ = 0;
};

class DllBackend final : public Backend {
 public:
  DWORD Count() override {
    const Dll& dll = TheDll();
    if (dll.state != VendorDll::Loaded) return 0;
    DWORD n = 0;
    if (dll.listDevices(&n, nullptr, abi::kListNumberOnly) != abi::kOk) return 0;
    return n;
  }

  FT_STATUS Open(std::string_view description, std::string_view serial,
                 std::unique_ptr<Port>* port) override {
    const Dll& dll = TheDll();
    if (dll.state != VendorDll::Loaded) return FT_DEVICE_NOT_FOUND;
    std::string text(description);
    DWORD by = abi::kOpenByDescription;
    if (!serial.empty()) {
      // The driver opens by serial alone: the list says first whether that chip is ours.
      bool ours = false;
      for (const DeviceInfo& d : List())
        ours = ours || (d.serial == serial && d.description == description);
      if (!ours) return FT_DEVICE_NOT_FOUND;
      text = serial;
      by = abi::kOpenBySerialNumber;
    }
    abi::Handle h = nullptr;
    const abi::Status st = dll.openEx(text.data(), by, &h);
    if (st != abi::kOk || h == nullptr) {
      return st == abi::kDeviceNotFound ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    auto p = std::make_unique<DllPort>(dll, h);  // closes h from here
    if (!p->Start()) return FT_DEVICE_NOT_OPENED;
    *port = std::move(p);
    return FT_OK;
  }

  // The driver's own list: description, serial, where (its location id) and whether a
  // program has the chip open. Nothing without the list functions.
  std::vector<DeviceInfo> List() override {
    const Dll& dll = TheDll();
    std::vector<DeviceInfo> found;
    if (dll.state != VendorDll::Loaded) return found;
    for (ListEntry& e : ReadListing(dll).entries) {
      DeviceInfo d;
      d.description = std::move(e.description);
      d.serial = std::move(e.serial);
      char where[48];
      std::snprintf(where, sizeof where, "usb location 0x%lx",
                    static_cast<unsigned long>(e.location));
      d.location = e.location != 0 ? where : "usb device " + std::to_string(e.index);
      d.state =
          (e.flags & abi::kFlagsOpened) != 0 ? DeviceInfo::State::Held : DeviceInfo::State::Free;
      found.push_back(std::move(d));
    }
    return found;
  }

  // The driver tells nothing about arrivals and departures: the front polls Count.
  bool WatchChanges() override { return false; }
};

}  // namespace

std::optional<std::uint16_t> PeMachine(std::span<const std::uint8_t> head) {
  const auto word = [&](std::size_t at) {
    return static_cast<std::uint16_t>(head[at] | (head[at + 1] << 8));
  };
  constexpr std::size_t kNewHeaderAt = 0x3C;  // where the DOS header keeps e_lfanew
  if (head.size() < kNewHeaderAt + 4 || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  std::uint32_t pe = 0;
  std::memcpy(&pe, head.data() + kNewHeaderAt, 4);  // little-endian, as this machine
  if (pe > head.size() || head.size() - pe < 6) return std::nullopt;
  if (std::memcmp(head.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
  return word(pe + 4);
}

VendorDll VendorDllState() {
  return TheDll().state;
}

std::shared_ptr<Backend> MakeVendorDllBackend() {
  return std::make_shared<DllBackend>();
}

std::string DriverVersion() {
  const Dll& dll = TheDll();
  if (dll.state == VendorDll::Missing) return "FTD2XX.DLL missing";
  DWORD v = 0;
  if (dll.getLibraryVersion == nullptr || dll.getLibraryVersion(&v) != abi::kOk) {
    return "FTD2XX.DLL (version unknown)";
  }
  // Binary-coded: 0x00030215 is version 3.02.15.
  char text[32];
  std::snprintf(text, sizeof text, "FTD2XX.DLL %lx.%02lx.%02lx", (v >> 16) & 0xFFul,
                (v >> 8) & 0xFFul, v & 0xFFul);
  return text;
}

}  // namespace qel::d2xx
