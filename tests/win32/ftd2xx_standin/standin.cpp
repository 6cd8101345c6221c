// A stand-in FTD2XX.DLL for tests under Wine: the vendor driver's functions over virtual
// devices that listen on TCP ports of 127.0.0.1 (qel-devsim --tcp-port). Test-only, never
// installed. The devices are listed in QEL_USB_TCP (docs/virtual-devices.md):
// "PORT[:DESCRIPTION[@SERIAL]]" entries separated by ';', the description "QEL USB Interface"
// when none is given. The handshake and the byte stream are those of the socket bus (d2xx/wire.h):
// the device greets a connection with "OPEN" or "BUSY", then carries raw bytes both ways.
//
// By default it does what the vendor documents: the receive event is set for a character
// received (not for an unplug), a read waits for its whole count until FT_SetTimeouts, and a
// device held elsewhere does not open. After an unplug, FT_GetQueueStatus and FT_Write fail and
// the device is no longer in FT_CreateDeviceInfoList's list. Where the documents say nothing,
// QEL_FTD2XX_STANDIN (names separated by ',') switches to the other way a driver may do it:
//   unplug-event          the receive event is also set when the device leaves
//   queue-ok-after-unplug FT_GetQueueStatus says FT_OK with 0 bytes for ever after an unplug
//   write-ok-after-unplug FT_Write says FT_OK, all bytes written, after an unplug
// The variable is read at each open and applies to that handle.
// Before windows.h, which would bring the old winsock.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d2xx/wire.h"
#include "ftd2xx_abi.h"

namespace abi = qel::d2xx::abi;

namespace {

constexpr DWORD kHandshakeMs = 2000;  // as the socket bus
// The driver's default until FT_SetTimeouts: a read waits until its count has come.
constexpr DWORD kNoTimeout = INFINITE;

// The undocumented behaviours, each off unless QEL_FTD2XX_STANDIN names it.
struct Quirks {
  bool unplugEvent = false;
  bool queueOkAfterUnplug = false;
  bool writeOkAfterUnplug = false;
};

Quirks QuirksNow() {
  Quirks q;
  const char* list = std::getenv("QEL_FTD2XX_STANDIN");
  if (list == nullptr) return q;
  std::string all = list;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string name = all.substr(start, end - start);
    start = end + 1;
    if (name == "unplug-event") q.unplugEvent = true;
    if (name == "queue-ok-after-unplug") q.queueOkAfterUnplug = true;
    if (name == "write-ok-after-unplug") q.writeOkAfterUnplug = true;
  }
  return q;
}

struct Entry {
  unsigned short port;
  std::string description;
  std::string serial;  // the description's part after its last '@', as on the socket bus
};

// Read on every call, as the socket bus folder is.
std::vector<Entry> Devices() {
  std::vector<Entry> out;
  const char* list = std::getenv("QEL_USB_TCP");
  if (list == nullptr) return out;
  std::string all = list;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    start = end + 1;
    std::size_t colon = item.find(':');
    std::string digits = item.substr(0, colon);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) continue;
    std::string description =
        colon == std::string::npos ? std::string("QEL USB Interface") : item.substr(colon + 1);
    std::string serial;
    if (const std::size_t at = description.rfind('@'); at != std::string::npos) {
      serial = description.substr(at + 1);
      description.resize(at);
    }
    if (description.empty()) continue;
    out.push_back({static_cast<unsigned short>(port), description, serial});
  }
  return out;
}

// The static runs WSAStartup once, even with several threads calling, and keeps the result, so a
// failed start is not tried again.
bool StartWinsock() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// 1 ready, 0 timed out, -1 error. INFINITE waits without a bound.
int WaitSocket(SOCKET s, bool forWrite, DWORD ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr,
                 ms == INFINITE ? nullptr : &tv);
  return r > 0 ? 1 : (r == 0 ? 0 : -1);
}

class Port {
 public:
  Port(SOCKET s, std::vector<std::uint8_t> early, unsigned short tcpPort, Quirks quirks)
      : s_(s), rx_(std::move(early)), tcpPort_(tcpPort), quirks_(quirks) {}
  ~Port() { closesocket(s_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void SetTimeouts(DWORD readMs, DWORD writeMs) {
    readMs_ = readMs;
    writeMs_ = writeMs;
  }

  unsigned short TcpPort() const { return tcpPort_; }

  // Any thread: whether the device has left (its connection ended), without taking its bytes.
  bool Left() {
    if (gone_.load()) return true;
    char c = 0;
    const int r = recv(s_, &c, 1, MSG_PEEK);
    if (r == 0 || (r < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) gone_.store(true);
    return gone_.load();
  }

  // Drops the buffered bytes, then what the socket holds. The 64 reads of up to 4096 bytes (262144
  // in all) bound the call when a device keeps sending.
  abi::Status Purge() {
    rx_.clear();
    if (gone_) return abi::kIoError;
    std::uint8_t scratch[4096];
    for (int i = 0; i < 64; ++i) {
      const int r = recv(s_, reinterpret_cast<char*>(scratch), sizeof scratch, 0);
      if (r > 0) continue;
      if (r < 0 && WSAGetLastError() == WSAEWOULDBLOCK) break;
      gone_ = true;
      return abi::kIoError;
    }
    return abi::kOk;
  }

  abi::Status QueueStatus(DWORD* count) {
    if (rx_.empty() && !gone_) FillOnce();
    if (rx_.empty() && gone_ && !quirks_.queueOkAfterUnplug) return abi::kIoError;
    *count = static_cast<DWORD>(rx_.size());
    return abi::kOk;
  }

  // Takes buffered bytes first, then reads and waits until n are there or the read timeout is
  // spent. A timeout is no error: the call gives kOk with a short count. kIoError comes only when
  // the device is gone and nothing was delivered.
  abi::Status Read(std::uint8_t* buf, DWORD n, DWORD* got) {
    const DWORD start = GetTickCount();
    DWORD done = Take(buf, n);
    while (done < n && !gone_) {
      if (!FillOnce()) {
        const DWORD spent = GetTickCount() - start;
        // Waits for the rest of the budget alone: 30 ms into a timeout of 100 leaves 70. Testing
        // spent first keeps the unsigned subtraction from wrapping.
        if (gone_ || spent >= readMs_ || WaitSocket(s_, false, readMs_ - spent) != 1) break;
        continue;
      }
      done += Take(buf + done, n - done);
    }
    *got = done;
    return done == 0 && n > 0 && gone_ ? abi::kIoError : abi::kOk;
  }

  abi::Status Write(const std::uint8_t* buf, DWORD n, DWORD* written) {
    if (gone_ && quirks_.writeOkAfterUnplug) {
      *written = n;
      return abi::kOk;
    }
    const DWORD start = GetTickCount();
    DWORD done = 0;
    while (done < n && !gone_) {
      int r = send(s_, reinterpret_cast<const char*>(buf + done), static_cast<int>(n - done), 0);
      if (r > 0) {
        done += static_cast<DWORD>(r);
        continue;
      }
      if (WSAGetLastError() != WSAEWOULDBLOCK) {
        gone_ = true;
        break;
      }
      const DWORD spent = GetTickCount() - start;
      if (spent >= writeMs_ || WaitSocket(s_, true, writeMs_ - spent) != 1) break;
    }
    *written = done;
    return done == n ? abi::kOk : abi::kIoError;
  }

  // The event is set when bytes arrive, as the driver's RXCHAR is; on an unplug only when the
  // switch says so.
  abi::Status SetEventNotification(DWORD mask, HANDLE event) {
    const long onEvent = quirks_.unplugEvent ? FD_READ | FD_CLOSE : FD_READ;
    const long which = (mask & abi::kEventRxChar) != 0 && event != nullptr ? onEvent : 0;
    if (WSAEventSelect(s_, which != 0 ? event : nullptr, which) != 0) return abi::kIoError;
    // Bytes already buffered count as arrived.
    if (which != 0 && !rx_.empty()) SetEvent(event);
    return abi::kOk;
  }

 private:
  DWORD Take(std::uint8_t* out, DWORD n) {
    const DWORD k = std::min<DWORD>(n, static_cast<DWORD>(rx_.size()));
    std::copy_n(rx_.begin(), k, out);
    rx_.erase(rx_.begin(), rx_.begin() + k);
    return k;
  }

  // One read of what is there, without waiting. True when bytes arrived; marks the port gone
  // on end of stream or a socket error.
  bool FillOnce() {
    // The socket does not block: a read of nothing costs one call, not a select and a read.
    std::uint8_t chunk[4096];
    int r = recv(s_, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
    if (r > 0) {
      rx_.insert(rx_.end(), chunk, chunk + r);
      return true;
    }
    if (r == 0 || WSAGetLastError() != WSAEWOULDBLOCK) gone_ = true;
    return false;
  }

  SOCKET s_;
  std::vector<std::uint8_t> rx_;
  const unsigned short tcpPort_;
  const Quirks quirks_;
  std::atomic<bool> gone_{false};  // also read by the device list, from any thread
  DWORD readMs_ = kNoTimeout;
  DWORD writeMs_ = kNoTimeout;
};

// Connects and runs the handshake within the deadline. The socket, or INVALID_SOCKET.
SOCKET Connect(unsigned short port, DWORD start, std::vector<std::uint8_t>* early) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto left = [start] {
    const DWORD spent = GetTickCount() - start;
    return spent >= kHandshakeMs ? 0 : kHandshakeMs - spent;
  };
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = 0;
    int len = sizeof err;
    if (WSAGetLastError() != WSAEWOULDBLOCK || WaitSocket(s, true, left()) != 1 ||
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err) {
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  qel::d2xx::GreetingReader greeting;
  std::uint8_t chunk[qel::d2xx::kMaxGreetingLine];
  while (WaitSocket(s, false, left()) == 1) {
    int r = recv(s, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
    if (r <= 0) break;  // closed (BUSY and gone) or broken
    using Status = qel::d2xx::GreetingReader::Status;
    const auto step = greeting.Feed({chunk, static_cast<std::size_t>(r)});
    if (step.status == Status::kMore) continue;
    if (step.status != Status::kOpen) break;
    early->assign(step.early.begin(), step.early.end());
    return s;
  }
  closesocket(s);
  return INVALID_SOCKET;
}

// Handles are numbers from a counter, so a closed or made-up handle is found missing.
std::mutex gMutex;
// Shared so that a call under way keeps its Port, and the socket, when FT_Close erases the entry.
std::map<std::uintptr_t, std::shared_ptr<Port>> gPorts;
std::uintptr_t gNext = 1;

// FT_CreateDeviceInfoList's snapshot, read by FT_GetDeviceInfoDetail.
struct Listed {
  std::string description;
  std::string serial;
  DWORD flags;
  abi::Handle handle;
};
std::vector<Listed> gListed;  // guarded by gMutex

// The lock covers the lookup alone, so a read that waits on one device does not hold up calls on
// the others.
std::shared_ptr<Port> Find(abi::Handle h) {
  std::lock_guard lock(gMutex);
  auto it = gPorts.find(reinterpret_cast<std::uintptr_t>(h));
  return it == gPorts.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

// Counts the listed entries without connecting, so a port nobody listens on counts too.
__declspec(dllexport) abi::Status __stdcall FT_ListDevices(PVOID pArg1, PVOID, DWORD Flags) {
  if (Flags != abi::kListNumberOnly || pArg1 == nullptr) return abi::kInvalidParameter;
  *static_cast<DWORD*>(pArg1) = static_cast<DWORD>(Devices().size());
  return abi::kOk;
}

__declspec(dllexport) abi::Status
    __stdcall FT_OpenEx(PVOID pArg1, DWORD Flags, abi::Handle* pHandle) {
  if ((Flags != abi::kOpenByDescription && Flags != abi::kOpenBySerialNumber) || pArg1 == nullptr ||
      pHandle == nullptr)
    return abi::kInvalidParameter;
  *pHandle = nullptr;
  const std::string wanted = static_cast<const char*>(pArg1);
  bool found = false;
  if (!StartWinsock()) return abi::kDeviceNotOpened;
  const DWORD start = GetTickCount();
  for (const Entry& e : Devices()) {
    if ((Flags == abi::kOpenByDescription ? e.description : e.serial) != wanted) continue;
    found = true;
    std::vector<std::uint8_t> early;
    SOCKET s = Connect(e.port, start, &early);
    if (s == INVALID_SOCKET) continue;
    std::lock_guard lock(gMutex);
    const std::uintptr_t id = gNext++;
    gPorts.emplace(id, std::make_shared<Port>(s, std::move(early), e.port, QuirksNow()));
    *pHandle = reinterpret_cast<abi::Handle>(id);
    return abi::kOk;
  }
  return found ? abi::kDeviceNotOpened : abi::kDeviceNotFound;
}

__declspec(dllexport) abi::Status
    __stdcall FT_SetTimeouts(abi::Handle h, ULONG ReadTimeout, ULONG WriteTimeout) {
  auto port = Find(h);
  if (!port) return abi::kInvalidHandle;
  port->SetTimeouts(ReadTimeout, WriteTimeout);
  return abi::kOk;
}

__declspec(dllexport) abi::Status __stdcall FT_ResetDevice(abi::Handle h) {
  auto port = Find(h);
  return port ? port->Purge() : abi::kInvalidHandle;
}

__declspec(dllexport) abi::Status __stdcall FT_GetQueueStatus(abi::Handle h, DWORD* dwRxBytes) {
  auto port = Find(h);
  if (!port) return abi::kInvalidHandle;
  if (dwRxBytes == nullptr) return abi::kInvalidParameter;
  return port->QueueStatus(dwRxBytes);
}

__declspec(dllexport) abi::Status __stdcall FT_Read(abi::Handle h, LPVOID lpBuffer,
                                                    DWORD dwBytesToRead, LPDWORD lpBytesReturned) {
  auto port = Find(h);
  if (!port) return abi::kInvalidHandle;
  // A read of zero bytes may pass a null buffer; it gives kOk with a count of 0.
  if (lpBytesReturned == nullptr || (lpBuffer == nullptr && dwBytesToRead > 0))
    return abi::kInvalidParameter;
  *lpBytesReturned = 0;
  return port->Read(static_cast<std::uint8_t*>(lpBuffer), dwBytesToRead, lpBytesReturned);
}

__declspec(dllexport) abi::Status __stdcall FT_Write(abi::Handle h, LPVOID lpBuffer,
                                                     DWORD dwBytesToWrite, LPDWORD lpBytesWritten) {
  auto port = Find(h);
  if (!port) return abi::kInvalidHandle;
  if (lpBytesWritten == nullptr || (lpBuffer == nullptr && dwBytesToWrite > 0))
    return abi::kInvalidParameter;
  *lpBytesWritten = 0;
  return port->Write(static_cast<const std::uint8_t*>(lpBuffer), dwBytesToWrite, lpBytesWritten);
}

__declspec(dllexport) abi::Status __stdcall FT_Close(abi::Handle h) {
  std::shared_ptr<Port> port;  // closed after the lock is released
  std::lock_guard lock(gMutex);
  auto it = gPorts.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == gPorts.end()) return abi::kInvalidHandle;
  // The Port's destructor closes the socket, either when this function ends or in the last call
  // still using it.
  port = std::move(it->second);
  gPorts.erase(it);
  return abi::kOk;
}

// The library's version, binary-coded as the vendor's: this stand-in says 3.02.15.
__declspec(dllexport) abi::Status __stdcall FT_GetLibraryVersion(LPDWORD lpdwVersion) {
  if (lpdwVersion == nullptr) return abi::kInvalidParameter;
  *lpdwVersion = 0x00030215;
  return abi::kOk;
}

// The listed devices that are attached: one whose connection of ours ended has left (until
// that handle is closed; the list of ports cannot tell more).
__declspec(dllexport) abi::Status __stdcall FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs) {
  if (lpdwNumDevs == nullptr) return abi::kInvalidParameter;
  std::vector<Listed> now;
  std::lock_guard lock(gMutex);
  for (const Entry& e : Devices()) {
    Listed item{e.description, e.serial, 0, nullptr};
    bool left = false;
    for (const auto& [id, port] : gPorts) {
      if (port->TcpPort() != e.port) continue;
      left = port->Left();
      item.flags = abi::kFlagsOpened;
      item.handle = reinterpret_cast<abi::Handle>(id);
    }
    if (!left) now.push_back(item);
  }
  gListed = std::move(now);
  *lpdwNumDevs = static_cast<DWORD>(gListed.size());
  return abi::kOk;
}

__declspec(dllexport) abi::Status
    __stdcall FT_GetDeviceInfoDetail(DWORD dwIndex, LPDWORD lpdwFlags, LPDWORD lpdwType,
                                     LPDWORD lpdwID, LPDWORD lpdwLocId, LPVOID lpSerialNumber,
                                     LPVOID lpDescription, abi::Handle* pftHandle) {
  std::lock_guard lock(gMutex);
  if (dwIndex >= gListed.size()) return abi::kDeviceNotFound;
  const Listed& item = gListed[dwIndex];
  if (lpdwFlags != nullptr) *lpdwFlags = item.flags;
  if (lpdwType != nullptr) *lpdwType = abi::kDeviceType232R;
  if (lpdwID != nullptr) *lpdwID = 0x04036001;
  if (lpdwLocId != nullptr) *lpdwLocId = 0;
  if (lpSerialNumber != nullptr) {
    const std::size_t n = std::min<std::size_t>(item.serial.size(), abi::kSerialSize - 1);
    std::memcpy(lpSerialNumber, item.serial.data(), n);
    static_cast<char*>(lpSerialNumber)[n] = '\0';
  }
  if (lpDescription != nullptr) {
    const std::size_t n = std::min<std::size_t>(item.description.size(), abi::kDescriptionSize - 1);
    std::memcpy(lpDescription, item.description.data(), n);
    static_cast<char*>(lpDescription)[n] = '\0';
  }
  if (pftHandle != nullptr) *pftHandle = item.handle;
  return abi::kOk;
}

// Param is the event handle itself. It is not closed here, so the caller keeps it valid while the
// notification is on.
__declspec(dllexport) abi::Status
    __stdcall FT_SetEventNotification(abi::Handle h, DWORD Mask, PVOID Param) {
  auto port = Find(h);
  if (!port) return abi::kInvalidHandle;
  return port->SetEventNotification(Mask, static_cast<HANDLE>(Param));
}

}  // extern "C"
