// A stand-in FTD2XX.DLL for tests under Wine: the vendor driver's functions over virtual
// devices that listen on TCP ports of 127.0.0.1 (qel-devsim --tcp-port). Test-only, never
// installed. The devices are listed in QEL_USB_TCP (docs/virtual-devices.md):
// "PORT[:DESCRIPTION]" entries separated by ';', the description "QEL USB Interface" when
// none is given. The handshake and the byte stream are those of the socket bus: the device
// greets a connection with "OPEN\n" or "BUSY\n", then carries raw bytes both ways.
// Before windows.h, which would bring the old winsock.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftd2xx_abi.h"

namespace abi = qel::d2xx::abi;

namespace {

// One budget for a whole FT_OpenEx call, shared by the entries it tries.
constexpr DWORD kHandshakeMs = 2000;  // as the socket bus
constexpr DWORD kDefaultTimeoutMs = 100;
constexpr std::size_t kMaxGreeting = 64;

struct Entry {
  unsigned short port;
  std::string description;
};

// Read on every call, as the socket bus folder is.
std::vector<Entry> Devices() {
  std::vector<Entry> out;
  const char* list = std::getenv("QEL_USB_TCP");
  if (list == nullptr) return out;
  std::string all = list;
  std::size_t start = 0;
  // The last item sets start to size + 1, which ends the loop. A trailing ';' yields one more,
  // empty item, dropped below for having no digits.
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    start = end + 1;
    std::size_t colon = item.find(':');
    // Without a colon the count is npos and the whole item is taken: "5001" gives port 5001 and
    // the default description, "5002:Other" gives 5002 and "Other".
    std::string digits = item.substr(0, colon);
    // Five digits at most keep strtoul from overflowing; 70000 passes here and fails the range
    // check below. A bad entry is skipped and the rest of the list still counts.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) continue;
    std::string description =
        colon == std::string::npos ? std::string("QEL USB Interface") : item.substr(colon + 1);
    if (description.empty()) continue;
    out.push_back({static_cast<unsigned short>(port), description});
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

// 1 ready, 0 timed out, -1 error.
int WaitSocket(SOCKET s, bool forWrite, DWORD ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // 2500 ms becomes 2 s and 500000 us. With 0 ms select only polls.
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
  return r > 0 ? 1 : (r == 0 ? 0 : -1);
}

// One open device: its socket, the bytes taken from it but not yet read by the caller, and the
// timeouts. It owns the socket and needs it non-blocking, since Purge, FillOnce and Write tell
// "nothing now" from a lost device by WSAEWOULDBLOCK.
class Port {
 public:
  // early holds stream bytes that came along with the greeting; they start the buffer so that the
  // order is kept.
  Port(SOCKET s, std::vector<std::uint8_t> early) : s_(s), rx_(std::move(early)) {}
  ~Port() { closesocket(s_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void SetTimeouts(DWORD readMs, DWORD writeMs) {
    readMs_ = readMs;
    writeMs_ = writeMs;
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

  // Reads the socket only when the buffer is empty, so the count can be lower than what has
  // arrived. A device that left is reported only once its buffered bytes have been read.
  abi::Status QueueStatus(DWORD* count) {
    if (rx_.empty() && !gone_) FillOnce();
    if (rx_.empty() && gone_) return abi::kIoError;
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

  // send may take part of the buffer, so the loop goes on from done. Unlike in Read, a short count
  // is an error here, whether by timeout or a lost device; written still tells how much was taken.
  abi::Status Write(const std::uint8_t* buf, DWORD n, DWORD* written) {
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

  // The event is set when bytes arrive or the device leaves, as the driver's RXCHAR does.
  abi::Status SetEventNotification(DWORD mask, HANDLE event) {
    // Without the RXCHAR bit or an event, which is 0 and the WSAEventSelect call cancels an
    // earlier request.
    const long which = (mask & abi::kEventRxChar) != 0 && event != nullptr ? FD_READ | FD_CLOSE : 0;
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
  bool gone_ = false;
  DWORD readMs_ = kDefaultTimeoutMs;
  DWORD writeMs_ = kDefaultTimeoutMs;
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
  // The tick difference is unsigned, so it stays right when the counter wraps. Past the deadline
  // left gives 0 and WaitSocket only polls.
  auto left = [start] {
    const DWORD spent = GetTickCount() - start;
    return spent >= kHandshakeMs ? 0 : kHandshakeMs - spent;
  };
  // A non-blocking connect normally reports WSAEWOULDBLOCK and finishes later; the wait is for the
  // socket to turn writable, and SO_ERROR then tells whether it connected.
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = 0;
    int len = sizeof err;
    if (WSAGetLastError() != WSAEWOULDBLOCK || WaitSocket(s, true, left()) != 1 ||
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err) {
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  std::string line;
  char chunk[kMaxGreeting];
  // The greeting may come in pieces, so text gathers in line until a newline. If "OPEN\n" and a
  // byte 0x0F come in one read, r is 6, line becomes OPEN and early gets the 0x0F.
  while (WaitSocket(s, false, left()) == 1) {
    int r = recv(s, chunk, sizeof chunk, 0);
    if (r <= 0) break;  // closed (BUSY and gone) or broken
    const char* nl =
        static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(r)));
    if (nl == nullptr) {
      line.append(chunk, static_cast<std::size_t>(r));
      if (line.size() > kMaxGreeting) break;
      continue;
    }
    line.append(chunk, static_cast<std::size_t>(nl - chunk));
    if (line != "OPEN") break;
    early->assign(reinterpret_cast<const std::uint8_t*>(nl) + 1,
                  reinterpret_cast<const std::uint8_t*>(chunk) + r);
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
  if (Flags != abi::kOpenByDescription || pArg1 == nullptr || pHandle == nullptr)
    return abi::kInvalidParameter;
  *pHandle = nullptr;
  const std::string wanted = static_cast<const char*>(pArg1);
  bool found = false;
  if (!StartWinsock()) return abi::kDeviceNotOpened;
  const DWORD start = GetTickCount();
  for (const Entry& e : Devices()) {
    if (e.description != wanted) continue;
    found = true;
    std::vector<std::uint8_t> early;
    SOCKET s = Connect(e.port, start, &early);
    // A busy device is passed over for the next entry of the same description, with what is left
    // of the 2000 ms: if the first took 1500, the next has 500.
    if (s == INVALID_SOCKET) continue;
    // Taken after the handshake, which can last up to the whole budget and would block calls on
    // other handles.
    std::lock_guard lock(gMutex);
    const std::uintptr_t id = gNext++;
    gPorts.emplace(id, std::make_shared<Port>(s, std::move(early)));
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

// Param is the event handle itself. It is not closed here, so the caller keeps it valid while the
// notification is on.
__declspec(dllexport) abi::Status
    __stdcall FT_SetEventNotification(abi::Handle h, DWORD Mask, PVOID Param) {
  auto port = Find(h);
  if (!port) return abi::kInvalidHandle;
  return port->SetEventNotification(Mask, static_cast<HANDLE>(Param));
}

}  // extern "C"
