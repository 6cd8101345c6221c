// The workflow with the real link thread, on real time: the fake window toolkit, the fake
// host bus and an in-process simulated device on a private virtual bus. A few runs that the
// scripted link cannot stand in for (the thread, the driver layer, the device's own timing):
// a load, the operator's cancel, an unplug and the host road. Every other behaviour is a row
// of workflow_test.cpp, on virtual time.
#include <gtest/gtest.h>

#include <optional>

#include "app/Bootloader.h"
#include "app/layout.h"
#include "host/fake_transport.h"
#include "link/USBTread.h"
#include "sim/devsim.h"
#include "support/private_bus.h"
#include "ui/fake_toolkit.h"
#include "workflow_fixture.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::Hex;

class DevsimWorkflow : public support::WorkflowFixture {
 protected:
  DevsimWorkflow() : WorkflowFixture(ui::FakeTime::kSteady) {}
  void SetUp() override {
    // The device plugs itself in, making the bus folder.
    usb_.emplace(/*withBusFolder=*/false);
    ASSERT_TRUE(usb_->ok());
    WorkflowFixture::SetUp();
  }
  void TearDown() override {
    WorkflowFixture::TearDown();
    device_.reset();
    usb_.reset();
  }
  std::vector<std::string> DeviceRequestNames() const override {
    std::vector<std::string> names;
    if (device_)
      for (const auto& r : device_->Requests()) names.push_back(r.name);
    return names;
  }
  Bytes DeviceMemory() const override { return device_->Memory(); }

  sim::Device& Plug(sim::Faults faults = {}) {
    sim::Options o;
    o.faults = faults;
    device_ = std::make_unique<sim::Device>(o);
    std::string error;
    EXPECT_TRUE(device_->Plug(&error)) << error;
    return *device_;
  }
  TForm1& Start() {
    return WorkflowFixture::Start([this](link::ReplyNotify notify) {
      ++linkThreadsMade_;
      return std::make_unique<link::USBThread>(std::move(notify));
    });
  }
  std::vector<sim::Request> RequestsNamed(const std::string& name) {
    std::vector<sim::Request> out;
    for (const auto& r : device_->Requests())
      if (r.name == name) out.push_back(r);
    return out;
  }

  std::optional<support::PrivateBus> usb_;
  std::unique_ptr<sim::Device> device_;
  int linkThreadsMade_ = 0;
};

TEST_F(DevsimWorkflow, OwnRoadLoadsTheWholeImage) {
  Plug();
  Start();
  WaitReady();
  EXPECT_EQ(Text("Label5"), "1.7");
  EXPECT_TRUE(Shown("Button2"));
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  // The reset gets no reply: it is in the device's log once the device's own thread took it.
  // Opening, version, 260 blocks, check, stamp, read-back, reset.
  ASSERT_TRUE(device_->WaitForRequests(266, 5s));

  ExpectTheWindowAfterAGoodLoad();

  // Exactly 260 blocks, in order; then check, stamp, read-back and reset.
  const auto writes = RequestsNamed("write-block");
  ASSERT_EQ(writes.size(), 260u);
  for (std::size_t k = 0; k < writes.size(); ++k) {
    const std::size_t addr = writes[k].payload[2] | (writes[k].payload[3] << 8);
    EXPECT_EQ(addr, 64 * k);
  }
  std::vector<std::string> tail = DeviceRequestNames();
  tail.erase(tail.begin(), tail.end() - 4);
  EXPECT_EQ(tail, (std::vector<std::string>{"read-check", "write-stamp", "read-version", "reset"}));
  EXPECT_EQ(Hex(RequestsNamed("read-check").at(0).payload), "0101ff4000");
  EXPECT_EQ(Hex(RequestsNamed("write-stamp").at(0).payload), "0303fd00020a55");
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(device_->Stamp(), std::make_pair(std::uint8_t{2}, std::uint8_t{10}));
  EXPECT_EQ(device_->ResetCount(), 1);
  EXPECT_EQ(linkThreadsMade_, 1);
}

TEST_F(DevsimWorkflow, CancelBeforeALoadWritesTheStampBackAndResets) {
  Plug();
  Start();
  WaitReady();
  const std::size_t before = device_->Requests().size();
  ASSERT_TRUE(tk_.Click("Button2"));
  EndProgram();
  ASSERT_TRUE(device_->WaitForRequests(before + 3, 5s));
  std::vector<std::string> names = DeviceRequestNames();
  names.erase(names.begin(), names.begin() + static_cast<long>(before));
  EXPECT_EQ(names, (std::vector<std::string>{"read-version", "write-stamp", "reset"}));
  EXPECT_EQ(Hex(RequestsNamed("write-stamp").at(0).payload), "0303fd00010755");
  EXPECT_EQ(device_->ResetCount(), 1);
  EXPECT_EQ(SentTexts().back(), "03B001");
}

TEST_F(DevsimWorkflow, UnplugDuringTheLoadCostsOneRetry) {
  // Pulled out as the 20th block arrives, plugged in again 200 ms later: the link thread finds
  // it again within that block's reply wait, and the retry goes through.
  Plug({.unplugAfterBlocks = 20, .replugAfterMs = 200});
  Start();
  WaitReady();
  ASSERT_TRUE(tk_.Click("Button1"));
  EndProgram();
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Time out"}));
  EXPECT_EQ(Text("Label8"), "ЗАГРУЗКА ЗАВЕРШЕНА");
  EXPECT_TRUE(MemoryHoldsImage());
  EXPECT_EQ(device_->ConnectionCount(), 2);
  EXPECT_EQ(linkThreadsMade_, 1);
}

TEST_F(DevsimWorkflow, HostRoadHandsOverLoadsAndHandsBack) {
  Plug();
  host::FakeHost hostApp(bus_);
  Start();
  ASSERT_TRUE(RunUntil([&] { return Shown("Button1"); }, 5s));
  EXPECT_EQ(Text("Label5"), "2.7");
  EXPECT_TRUE(form_->HostMode);
  EXPECT_EQ(form_->HostWnd, hostApp.Self());
  EXPECT_EQ(tk_.FindTimer("Timer1").Fired(), 0);
  EXPECT_EQ(linkThreadsMade_, 0);
  PressLoadOnTheHostRoad(hostApp);
  EXPECT_EQ(linkThreadsMade_, 1);
}

}  // namespace
}  // namespace qel::app
