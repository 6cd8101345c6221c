// The driver front over the vendor-DLL backend, with the stand-in FTD2XX.DLL beside this
// program and devices of the test's own on TCP ports (QEL_USB_TCP): count, open by greeting,
// write, a quiet device that leaves, and the driver contract; and the stand-in itself, called
// as the vendor's library, in each of its ways after an unplug.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "d2xx/d2xx.h"
#include "d2xx/ftd2xx_dll.h"
#include "driver_contract.h"
#include "ftd2xx_abi.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One device on a port of 127.0.0.1: greets the first connection with `greeting`, records what
// it receives, and sends or leaves when told.
class TcpDevice {
 public:
  // Binds with port 0, so the system picks a free port, which getsockname then reads back for the
  // test's list. The socket listens before the constructor returns, so a client may connect even
  // if the serving thread has not yet reached accept.
  explicit TcpDevice(std::string greeting = "OPEN\n") : greeting_(std::move(greeting)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 4);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, when the mutex and the receive buffer declared after thread_ already
    // exist.
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the listener ends an accept that still waits, and Leave ends a recv on an open
  // connection. Both must come before join, which would otherwise wait for a blocked thread.
  ~TcpDevice() {
    closesocket(listen_);
    Leave();
    thread_.join();
    WSACleanup();
  }

  unsigned short port() const { return port_; }
  void Send(const std::string& bytes) {
    while (!greeted_.load()) std::this_thread::sleep_for(1ms);
    send(conn_.load(), bytes.data(), static_cast<int>(bytes.size()), 0);
  }
  void Leave() {
    SOCKET c = conn_.exchange(INVALID_SOCKET);
    if (c != INVALID_SOCKET) closesocket(c);
  }
  std::string Received(std::size_t n, std::chrono::milliseconds bound = 5s) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (received_.size() >= n) return received_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    SOCKET c = accept(listen_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    if (greeting_ != "OPEN\n") {
      send(c, greeting_.data(), static_cast<int>(greeting_.size()), 0);
      closesocket(c);
      return;
    }
    // Known to Leave before the greeting goes out: an opener may be told to leave as soon as
    // it is greeted, before this thread runs again.
    conn_.store(c);
    send(c, greeting_.data(), static_cast<int>(greeting_.size()), 0);
    greeted_.store(true);
    char buf[256];
    for (;;) {
      const int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  const std::string greeting_;
  SOCKET listen_ = INVALID_SOCKET;
  std::atomic<SOCKET> conn_{INVALID_SOCKET};
  std::atomic<bool> greeted_{false};
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

void ListDevices(const std::string& list) {
  _putenv_s("QEL_USB_TCP", list.c_str());
}

DWORD Count() {
  // Starts at 99 so that a call which leaves n alone cannot pass for an empty list.
  DWORD n = 99;
  EXPECT_EQ(FT_ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
  return n;
}

FT_HANDLE Open(const char* description = "QEL USB Interface") {
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
  return h;
}

DWORD Queue(FT_HANDLE h) {
  DWORD n = 0;
  EXPECT_EQ(FT_GetQueueStatus(h, &n), FT_OK);
  return n;
}

TEST(VendorDll, LoadedFromBesideTheProgram) {
  EXPECT_EQ(qel::d2xx::VendorDllState(), qel::d2xx::VendorDll::Loaded);
}

TEST(VendorDll, CountsTheListAndOpensTheDeviceThatGreetsOpen) {
  TcpDevice busy("BUSY\n");
  TcpDevice open;
  // With ports 50001 and 50002 the list reads 50001;50002;1:Other. The first two take the default
  // description, so Open meets the busy device first and must go on to the next.
  ListDevices(std::to_string(busy.port()) + ";" + std::to_string(open.port()) + ";1:Other");
  EXPECT_EQ(Count(), 3u);
  FT_HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FT_Close(h), FT_OK);

  // A description must match whole; a prefix finds nothing.
  FT_HANDLE none = nullptr;
  EXPECT_EQ(FT_OpenEx("QEL USB", FT_OPEN_BY_DESCRIPTION, &none), FT_DEVICE_NOT_FOUND);
  // Listed, but nobody listens on port 1.
  EXPECT_EQ(FT_OpenEx("Other", FT_OPEN_BY_DESCRIPTION, &none), FT_DEVICE_NOT_OPENED);
  ListDevices("");
  EXPECT_EQ(Count(), 0u);
}

TEST(VendorDll, WriteReachesTheDevice) {
  TcpDevice dev;
  ListDevices(std::to_string(dev.port()));
  FT_HANDLE h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
  const unsigned char frame[] = {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04};
  DWORD written = 0;
  EXPECT_EQ(FT_Write(h, frame, sizeof frame, &written), FT_OK);
  EXPECT_EQ(written, sizeof frame);
  EXPECT_EQ(dev.Received(6), std::string(reinterpret_cast<const char*>(frame), 6));
  EXPECT_EQ(FT_Close(h), FT_OK);
}

// The stand-in's switches (QEL_FTD2XX_STANDIN), read at each open.
class Switches {
 public:
  explicit Switches(const char* names) { _putenv_s("QEL_FTD2XX_STANDIN", names); }
  ~Switches() { _putenv_s("QEL_FTD2XX_STANDIN", ""); }
  Switches(const Switches&) = delete;
  Switches& operator=(const Switches&) = delete;
};

// Every combination of the stand-in's ways after an unplug: a quiet line's wait ends with the
// device seen gone within a second, whichever way the driver goes (before, an idle link waited
// up to 10 s for an event that the vendor does not promise, or for ever when the queue query
// kept saying FT_OK).
TEST(VendorDll, AQuietDeviceThatLeavesIsSeenGoneInEveryWay) {
  for (const char* names :
       {"", "unplug-event", "queue-ok-after-unplug", "write-ok-after-unplug",
        "unplug-event,queue-ok-after-unplug", "unplug-event,write-ok-after-unplug",
        "queue-ok-after-unplug,write-ok-after-unplug",
        "unplug-event,queue-ok-after-unplug,write-ok-after-unplug"}) {
    SCOPED_TRACE(names);
    const Switches switches(names);
    TcpDevice dev;
    ListDevices(std::to_string(dev.port()));
    FT_HANDLE h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qel::d2xx::WaitForRx(h, 300), FT_OK);
    EXPECT_EQ(Queue(h), 0u);  // there, and quiet
    dev.Leave();
    std::this_thread::sleep_for(50ms);  // the close on its way
    // The link's own bound on a quiet wait; the departure must end it long before (it is
    // looked for every 250 ms; 2 s leaves room for a loaded machine).
    const auto start = Clock::now();
    EXPECT_EQ(qel::d2xx::WaitForRx(h, 10000), FT_OK);
    EXPECT_LT(Clock::now() - start, 2s);
    DWORD q = 0;
    EXPECT_NE(FT_GetQueueStatus(h, &q), FT_OK);
    EXPECT_EQ(FT_Close(h), FT_OK);
  }
}

// The stand-in as the vendor's library, called directly.
struct RawDll {
  // The one the front loaded from beside the program.
  HMODULE dll = qel::d2xx::VendorDllState() == qel::d2xx::VendorDll::Loaded
                    ? GetModuleHandleW(L"FTD2XX.DLL")
                    : nullptr;
  template <typename Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
  }
  qel::d2xx::abi::OpenExFn openEx = Get<qel::d2xx::abi::OpenExFn>("FT_OpenEx");
  qel::d2xx::abi::GetQueueStatusFn queue =
      Get<qel::d2xx::abi::GetQueueStatusFn>("FT_GetQueueStatus");
  qel::d2xx::abi::ReadFn read = Get<qel::d2xx::abi::ReadFn>("FT_Read");
  qel::d2xx::abi::WriteFn write = Get<qel::d2xx::abi::WriteFn>("FT_Write");
  qel::d2xx::abi::CloseFn close = Get<qel::d2xx::abi::CloseFn>("FT_Close");
  qel::d2xx::abi::SetEventNotificationFn notify =
      Get<qel::d2xx::abi::SetEventNotificationFn>("FT_SetEventNotification");
  qel::d2xx::abi::CreateDeviceInfoListFn list =
      Get<qel::d2xx::abi::CreateDeviceInfoListFn>("FT_CreateDeviceInfoList");
  qel::d2xx::abi::GetDeviceInfoDetailFn detail =
      Get<qel::d2xx::abi::GetDeviceInfoDetailFn>("FT_GetDeviceInfoDetail");

  qel::d2xx::abi::Handle Open() const {
    qel::d2xx::abi::Handle h = nullptr;
    char description[] = "QEL USB Interface";
    EXPECT_EQ(openEx(description, qel::d2xx::abi::kOpenByDescription, &h), qel::d2xx::abi::kOk);
    return h;
  }
  DWORD Listed() const {
    DWORD n = 99;
    EXPECT_EQ(list(&n), qel::d2xx::abi::kOk);
    return n;
  }
};

}  // namespace

namespace {

namespace abi = qel::d2xx::abi;

// What the library itself does after an unplug, by default as documented, and each switch the
// other way: the receive event, the queue query and a write. The device leaves the list in
// every case.
TEST(StandinDll, AfterAnUnplugDoesWhatItsSwitchesSay) {
  struct Row {
    const char* names;
    bool event;    // the receive event is set by the unplug
    bool queueOk;  // FT_GetQueueStatus: FT_OK with 0 bytes
    bool writeOk;  // FT_Write: FT_OK, all written
  };
  for (const Row& row :
       {Row{"", false, false, false}, Row{"unplug-event", true, false, false},
        Row{"queue-ok-after-unplug", false, true, false},
        Row{"write-ok-after-unplug", false, false, true},
        Row{"unplug-event,queue-ok-after-unplug,write-ok-after-unplug", true, true, true}}) {
    SCOPED_TRACE(row.names);
    const Switches switches(row.names);
    const RawDll dll;
    ASSERT_NE(dll.detail, nullptr);
    TcpDevice dev;
    ListDevices(std::to_string(dev.port()));
    abi::Handle h = dll.Open();
    ASSERT_NE(h, nullptr);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(dll.notify(h, abi::kEventRxChar, ev), abi::kOk);
    ASSERT_EQ(dll.Listed(), 1u);
    DWORD flags = 0;
    abi::Handle listedHandle = nullptr;
    ASSERT_EQ(dll.detail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &listedHandle),
              abi::kOk);
    EXPECT_NE(flags & abi::kFlagsOpened, 0u);
    EXPECT_EQ(listedHandle, h);

    dev.Leave();
    const auto end = Clock::now() + 5s;
    while (dll.Listed() != 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dll.Listed(), 0u);
    // Set at once when it is set at all; 500 ms of nothing otherwise.
    EXPECT_EQ(WaitForSingleObject(ev, row.event ? 5000 : 500),
              row.event ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    for (int i = 0; i < 2; ++i) {  // and for ever, not once
      DWORD q = 7;
      const abi::Status st = dll.queue(h, &q);
      EXPECT_EQ(st == abi::kOk, row.queueOk);
      if (row.queueOk) {
        EXPECT_EQ(q, 0u);
      }
    }
    unsigned char frame[] = {0x0F, 0x0F, 0x00, 0x02, 0xFE, 0x04};
    DWORD written = 0;
    EXPECT_EQ(dll.write(h, frame, sizeof frame, &written) == abi::kOk, row.writeOk);
    EXPECT_EQ(written, row.writeOk ? sizeof frame : 0u);
    EXPECT_EQ(dll.close(h), abi::kOk);
    CloseHandle(ev);
  }
}

// Until FT_SetTimeouts a read waits for its whole count, as the driver's default has it (a
// 100 ms default would return the first byte alone).
TEST(StandinDll, ReadWaitsForItsCountUntilTimeoutsAreSet) {
  const RawDll dll;
  TcpDevice dev;
  ListDevices(std::to_string(dev.port()));
  abi::Handle h = dll.Open();
  ASSERT_NE(h, nullptr);
  std::thread later([&] {
    dev.Send("a");
    std::this_thread::sleep_for(400ms);
    dev.Send("bc");
  });
  char buf[3] = {};
  DWORD got = 0;
  EXPECT_EQ(dll.read(h, buf, 3, &got), abi::kOk);
  later.join();
  EXPECT_EQ(std::string(buf, got), "abc");
  EXPECT_EQ(dll.close(h), abi::kOk);
}

// A device that another program holds answers BUSY: the open fails, as the driver's does.
TEST(StandinDll, OpenOfAHeldDeviceFails) {
  const RawDll dll;
  TcpDevice held("BUSY\n");
  ListDevices(std::to_string(held.port()));
  abi::Handle h = nullptr;
  char description[] = "QEL USB Interface";
  EXPECT_EQ(dll.openEx(description, abi::kOpenByDescription, &h), abi::kDeviceNotOpened);
  EXPECT_EQ(h, nullptr);
}

}  // namespace

namespace qel::d2xx::testing {
namespace {

// The contract's device: one on a TCP port of its own, the only one the stand-in lists.
class DllSide {
 public:
  void Plug() {
    dev_.emplace();
    ListDevices(std::to_string(dev_->port()));
  }
  FT_STATUS Open(FT_HANDLE* h) { return FT_OpenEx("QEL USB Interface", FT_OPEN_BY_DESCRIPTION, h); }
  void Send(const Bytes& bytes) { dev_->Send(std::string(bytes.begin(), bytes.end())); }
  void Unplug() { dev_->Leave(); }

 private:
  std::optional<TcpDevice> dev_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(VendorDll, DriverContract, DllSide);

}  // namespace
}  // namespace qel::d2xx::testing
