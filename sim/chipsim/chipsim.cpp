#include "sim/chipsim.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chip_inside.h"

namespace qel::sim {

ChipSim::ChipSim(ChipOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ChipSim::~ChipSim() {
  Impl& m = *impl_;
  if (m.handler != nullptr) qel_chip_handler_detach(m.handler);
  {
    sync::MutexLock lock(m.mu);
    m.stopping = true;
    if (m.testbed != nullptr) m.PullOut();
  }
  m.wake.NotifyAll();
  if (m.timer.joinable()) m.timer.join();
  if (m.testbed != nullptr) g_object_unref(m.testbed);
  if (m.handler != nullptr) g_object_unref(m.handler);
  for (auto& [io, c] : m.urbs.clients) g_object_unref(c->io);
  m.urbs.clients.clear();
  for (int fd : m.bus.oldPipes) ::close(fd);
}

bool ChipSim::Start(std::string* error) {
  std::string ignored;
  std::string& err = error != nullptr ? *error : ignored;
  Impl& m = *impl_;
  sync::MutexLock lock(m.mu);
  if (m.testbed != nullptr) return true;
  const Options& d = m.opt.device;
  if (d.description.empty() || !SafeText(d.description) || !SafeText(d.serial)) {
    err = "description and serial must be printable ASCII without a backslash";
    return false;
  }
  if (!m.model.OpenLog(&err)) return false;
  if (!m.opt.controlLogPath.empty() && !m.controls.OpenFile(m.opt.controlLogPath, &err)) {
    return false;
  }
  m.testbed = umockdev_testbed_new();
  char* rootDir = umockdev_testbed_get_root_dir(m.testbed);
  m.root = rootDir;
  g_free(rootDir);
  m.calls.ioctl = &Impl::OnIoctl;
  m.calls.connected = &Impl::OnConnected;
  m.calls.vanished = &Impl::OnVanished;
  m.handler = qel_chip_handler_new(&m.calls, &m);
  // umockdev's preload library gives every open of a /dev path in a client a socket to the
  // node's handler, or else to this fallback one, and keeps that socket when the open failed.
  // Without the fallback such a stray socket stays unconnected, so a descriptor count can
  // tell the emulation's strays from the program's own descriptors.
  ::unlink((m.root + "/ioctl/_default").c_str());
  if (!m.PlugIn(kFirstDevNum, &err)) return false;
  m.timer = std::thread([&m] { m.RunTimer(); });
  return true;
}

void ChipSim::Unplug() {
  sync::MutexLock lock(impl_->mu);
  impl_->bus.replugAt.reset();
  impl_->PullOut();
}

bool ChipSim::Replug(std::string* error) {
  std::string ignored;
  sync::MutexLock lock(impl_->mu);
  impl_->bus.replugAt.reset();
  if (impl_->bus.plugged) return true;
  const bool ok = impl_->PlugIn(impl_->bus.plug.devNum + 1, error != nullptr ? error : &ignored);
  impl_->wake.NotifyOne();
  return ok;
}

bool ChipSim::Plugged() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.plugged;
}

std::string ChipSim::TestbedDir() const {
  return impl_->root;
}

std::string ChipSim::DevNode() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.plug.node;
}

int ChipSim::DevNum() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.plug.devNum;
}

std::vector<std::string> ChipSim::TestbedEnvironment() const {
  const char* old = std::getenv("LD_PRELOAD");
  std::string preload = kPreload;
  // An old value of libfoo.so becomes "libumockdev-preload.so.0:libfoo.so". One that already names
  // the umockdev library is passed on unchanged, so it is not loaded twice.
  if (old != nullptr && *old != '\0' && std::strstr(old, "libumockdev-preload") == nullptr) {
    preload += std::string(":") + old;
  } else if (old != nullptr && std::strstr(old, "libumockdev-preload") != nullptr) {
    preload = old;
  }
  return {"LD_PRELOAD=" + preload, "UMOCKDEV_DIR=" + impl_->root};
}

void ChipSim::Send(const std::vector<std::uint8_t>& bytes) {
  sync::MutexLock lock(impl_->mu);
  impl_->clock.fifo.insert(impl_->clock.fifo.end(), bytes.begin(), bytes.end());
  impl_->Pump(Clock::now());
  impl_->wake.NotifyAll();
}

void ChipSim::SetFaults(const Faults& faults) {
  impl_->model.SetFaults(faults);
  sync::MutexLock lock(impl_->mu);
  if (impl_->bus.plugged) impl_->ApplyHeld(faults.busy);
}

std::vector<std::uint8_t> ChipSim::Memory() const {
  return impl_->model.Memory();
}

std::pair<std::uint8_t, std::uint8_t> ChipSim::Stamp() const {
  return impl_->model.Stamp();
}

int ChipSim::ResetCount() const {
  return impl_->model.ResetCount();
}

std::vector<Request> ChipSim::Requests() const {
  return impl_->model.Requests();
}

bool ChipSim::WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  // Waits without holding mu, which OnIoctl needs to bring in the very requests being waited for.
  return impl_->model.WaitForRequests(n, bound);
}

std::string ChipSim::SummaryJson(std::size_t from, std::size_t to) const {
  return impl_->model.SummaryJson(from, to);
}

std::string ChipSim::LogSummary(std::size_t from, std::size_t to) {
  return impl_->model.LogSummary(from, to);
}

std::vector<ControlRecord> ChipSim::ControlLog() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->controls.Records();
}

unsigned ChipSim::LatencyMs() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->clock.latencyMs;
}

bool ChipSim::KernelDriverBound() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->bus.driver == kSerialDriver;
}

int ChipSim::OpenNodes() const {
  sync::MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->urbs.clients.size());
}

ChipStats ChipSim::Stats() const {
  sync::MutexLock lock(impl_->mu);
  ChipStats s = impl_->clock.stats;
  s.latencyLateUsMean =
      s.latencyFlushes > 0 ? impl_->clock.lateUsSum / static_cast<double>(s.latencyFlushes) : 0;
  return s;
}

std::string ChipSim::StatsJson() const {
  const ChipStats s = Stats();
  const std::size_t exchanges = impl_->model.RequestCount();
  auto fixed = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  const double mean = s.ioctls > 0 ? s.handlerUsTotal / static_cast<double>(s.ioctls) : 0;
  return "{\"chip\":true,\"ioctls\":" + std::to_string(s.ioctls) +
         ",\"empty_reaps\":" + std::to_string(s.emptyReaps) +
         ",\"urbs\":" + std::to_string(s.urbs) + ",\"handler_us_mean\":" + fixed(mean) +
         ",\"handler_us_max\":" + fixed(s.handlerUsMax) +
         ",\"handler_ms_total\":" + fixed(s.handlerUsTotal / 1000) +
         ",\"exchanges\":" + std::to_string(exchanges) + ",\"handler_us_per_exchange\":" +
         fixed(exchanges > 0 ? s.handlerUsTotal / static_cast<double>(exchanges) : 0) +
         ",\"latency_flushes\":" + std::to_string(s.latencyFlushes) +
         ",\"latency_late_us_mean\":" + fixed(s.latencyLateUsMean) +
         ",\"latency_late_us_max\":" + fixed(s.latencyLateUsMax) +
         ",\"latency_late_over_1ms\":" + std::to_string(s.latencyLateOver1ms) + "}";
}

namespace {

// Both capability numbers are below 32, so the mask fits in the first of the two words the kernel
// uses, and the code below changes only caps[0].
constexpr std::uint64_t kRootFileCaps = (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH);

bool ThreadCaps(__user_cap_data_struct (*data)[2], bool set) {
  // The zero is the process id and means the calling thread; other threads of the process keep
  // their capabilities.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, *data) == 0;
}

}  // namespace

ChipSim::WithoutRootOverride::WithoutRootOverride() {
  __user_cap_data_struct caps[2] = {};
  if (!ThreadCaps(&caps, false)) return;
  if ((caps[0].effective & kRootFileCaps) == 0) {
    ok_ = true;  // nothing to drop: not root, or already without
    return;
  }
  // Lowers the effective set only. The permitted set keeps both bits, which is what lets the
  // destructor raise them again. Since this acts on one thread, the object must be destroyed on
  // the thread that made it.
  caps[0].effective &= ~static_cast<std::uint32_t>(kRootFileCaps);
  dropped_ = ok_ = ThreadCaps(&caps, true);
}

ChipSim::WithoutRootOverride::~WithoutRootOverride() {
  if (!dropped_) return;
  __user_cap_data_struct caps[2] = {};
  if (!ThreadCaps(&caps, false)) return;
  // Masked with the permitted set, as the kernel refuses an effective capability that is not
  // permitted.
  caps[0].effective |= static_cast<std::uint32_t>(kRootFileCaps) & caps[0].permitted;
  (void)ThreadCaps(&caps, true);
}

bool DropRootFileOverride() {
  // The bounding set is reduced first, so that a later exec as root cannot bring the two
  // capabilities back. Unlike WithoutRootOverride, this also clears them from the permitted set
  // and so cannot be undone.
  if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
    return false;
  }
  __user_cap_data_struct caps[2] = {};
  if (!ThreadCaps(&caps, false)) return false;
  caps[0].effective &= ~static_cast<std::uint32_t>(kRootFileCaps);
  caps[0].permitted &= ~static_cast<std::uint32_t>(kRootFileCaps);
  caps[0].inheritable &= ~static_cast<std::uint32_t>(kRootFileCaps);
  return ThreadCaps(&caps, true);
}

void RunUnderUmockdev(int /*argc*/, char** argv) {
  const char* old = std::getenv("LD_PRELOAD");
  // Once the library is preloaded the function returns and the program carries on. This is what
  // stops the program from starting itself over and over.
  if (old != nullptr && std::strstr(old, "libumockdev-preload") != nullptr) return;
  std::string preload = kPreload;
  if (old != nullptr && *old != '\0') preload += std::string(":") + old;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  // AddressSanitizer wants to be first among preloaded libraries; here it cannot be.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asanOptions += "verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Reached only when execv failed, since on success it does not return. The caller then continues
  // without the preloaded library.
  std::fprintf(stderr, "cannot run under umockdev: %s\n", std::strerror(errno));
}

}  // namespace qel::sim
