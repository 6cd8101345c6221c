// Virtual devices: Unix stream sockets in the bus folder (docs/virtual-devices.md), used only
// when the user asks for them (QEL_VIRTUAL_USB=1) and only from a folder and sockets that are
// the user's own, so a planted socket can never receive the image.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "d2xx/virtual_bus.h"
#include "d2xx/wire.h"
#include "linux_backends.h"
#include "sync/thread_annotations.h"
#include "sync/wake.h"
#include "warn.h"

namespace qel::d2xx {
namespace {

using Clock = std::chrono::steady_clock;

// Each candidate socket gets this long for its greeting, so one silent socket cannot use up
// the open of a second, good device. Long enough for a simulator on a loaded machine (500 ms
// was seen to pass under sanitizers on two busy CPUs).
constexpr auto kHandshakeTimeout = std::chrono::milliseconds(2000);
constexpr std::size_t kChunk = 4096;

int MsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// 1 ready, 0 deadline passed, -1 error. Restarts after signals.
int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, MsUntil(deadline));
    if (r > 0) return 1;
    if (r == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

// Opens the bus folder when it may be used: it must be a real folder of this user's with mode
// 0700. -1 otherwise; why, once, on standard error (a missing folder is just no devices).
int OpenBusDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      WarnOnce("virtual bus folder " + dir + " ignored: not a folder of its own");
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  const char* why = nullptr;
  if (st.st_uid != geteuid()) {
    why = "it belongs to another user";
  } else if ((st.st_mode & 07777) != 0700) {
    why = "its mode is not 0700";
  }
  if (why != nullptr) {
    WarnOnce("virtual bus folder " + dir + " ignored: " + why);
    close(fd);
    return -1;
  }
  return fd;
}

// The device sockets of the bus folder that may be used: this user's own sockets with a device
// name. Nothing unless the user asked for the bus.
template <typename Fn>
void ForEachDevice(Fn&& fn) {
  if (!VirtualBusRequested()) return;
  std::string dir = VirtualBusDir();
  int dirFd = OpenBusDir(dir);
  if (dirFd < 0) return;
  DIR* d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return;
  }
  while (dirent* e = readdir(d)) {
    auto description = DescriptionFromSocketName(e->d_name);
    if (!description) continue;
    struct stat st {};
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
      continue;
    }
    if (st.st_uid != geteuid()) {
      WarnOnce("virtual device " + dir + "/" + e->d_name + " ignored: it belongs to another user");
      continue;
    }
    fn(std::string(e->d_name), *description);
  }
  closedir(d);
}

class VirtualPort final : public Port {
 public:
  VirtualPort(int fd, std::vector<std::uint8_t> early) : fd_(fd), early_(std::move(early)) {}
  ~VirtualPort() override { close(fd_); }
  VirtualPort(const VirtualPort&) = delete;
  VirtualPort& operator=(const VirtualPort&) = delete;

  bool ok() const { return wake_.ok(); }

  FT_STATUS Fill(std::vector<std::uint8_t>* out, DWORD ms) override {
    if (!early_.empty()) {
      out->insert(out->end(), early_.begin(), early_.end());
      early_.clear();
      return FT_OK;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // The front asks for a wait only once it has found nothing buffered, so a wait starts with
    // poll: a recv first would find nothing nearly every time (one system call per reply).
    bool wait = ms > 0;
    bool woken = false;  // an interrupt taken: this fill returns without waiting again
    for (;;) {
      if (wait) {
        if (woken) return FT_OK;
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.native(), POLLIN, 0}};
        int n = poll(p, 2, MsUntil(deadline));
        if (n < 0 && errno != EINTR) return FT_IO_ERROR;
        if (n <= 0) {
          if (n == 0 && Clock::now() >= deadline) return FT_OK;
          continue;
        }
        // Taken: the next fill waits again.
        if ((p[1].revents & POLLIN) != 0) woken = wake_.Take();
        // Bytes or a hang-up go to the recv below, also when a wake came with them.
        if (p[0].revents == 0) return FT_OK;
      }
      std::uint8_t chunk[kChunk];
      ssize_t r = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r > 0) {
        out->insert(out->end(), chunk, chunk + r);
        return FT_OK;
      }
      if (r == 0) return FT_IO_ERROR;  // the device closed: unplugged
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return FT_IO_ERROR;
      if (ms == 0) return FT_OK;
      wait = true;
    }
  }

  FT_STATUS Write(const std::uint8_t* buf, DWORD n, DWORD ms, DWORD* written) override {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    DWORD done = 0;
    while (done < n) {
      // MSG_NOSIGNAL: a device that has left must not kill the program with SIGPIPE.
      ssize_t r = send(fd_, buf + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<DWORD>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitFd(fd_, POLLOUT, deadline) <= 0) break;
        continue;
      }
      break;  // gone: the next fill says so
    }
    *written = done;
    return done == n ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS Purge() override {
    early_.clear();
    // What already sits in the socket was received too. Bounded, so a device that never stops
    // talking cannot keep the reset going.
    std::uint8_t scratch[kChunk];
    for (int i = 0; i < 64; ++i) {
      ssize_t r = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r < 0 && errno == EINTR) continue;
      return FT_IO_ERROR;  // EOF or a socket error: the device has left
    }
    return FT_OK;
  }

  void Interrupt() override { wake_.Signal(); }

 private:
  int fd_;
  sync::Event wake_;                 // Interrupt's
  std::vector<std::uint8_t> early_;  // came with the "OPEN" line
};

// Connects to one socket and runs the handshake. The fd on success, else -1. Bytes that came
// after the "OPEN\n" line already belong to the stream and are handed back in *early. *busy
// (when given) tells whether the device answered "BUSY".
int Connect(const std::string& path, Clock::time_point deadline, std::vector<std::uint8_t>* early,
            bool* busy = nullptr) {
  if (busy != nullptr) *busy = false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;  // cannot be addressed
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Non-blocking throughout: a device whose listen queue is full must not stall the open.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    bool pending = (err == EINPROGRESS || err == EAGAIN) && WaitFd(fd, POLLOUT, deadline) == 1;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (!pending || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError) {
      close(fd);
      return -1;
    }
  }

  GreetingReader greeting;
  std::uint8_t chunk[kMaxGreetingLine];
  for (;;) {
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(fd, POLLIN, deadline) != 1) break;  // silent device
      continue;
    }
    if (r <= 0) break;  // closed (BUSY and gone) or broken
    const GreetingReader::Step step = greeting.Feed({chunk, static_cast<std::size_t>(r)});
    if (step.status == GreetingReader::Status::kMore) continue;
    if (step.status != GreetingReader::Status::kOpen) {  // "BUSY" or anything unexpected
      if (busy != nullptr) *busy = step.status == GreetingReader::Status::kBusy;
      break;
    }
    early->assign(step.early.begin(), step.early.end());
    return fd;
  }
  close(fd);
  return -1;
}

// Wakes the device search when the bus folder changes. One inotify descriptor for the life of
// the program, watching the bus folder and its parent (so the folder's creation is seen too);
// it follows the folder when the environment moves it.
class FolderWatch {
 public:
  bool Follow() {
    sync::MutexLock lock(mu_);
    if (fd_ < 0) {
      if (tried_) return false;
      tried_ = true;
      fd_ = inotify_init1(IN_CLOEXEC);
      if (fd_ < 0) return false;
      std::thread([this, fd = fd_] { Run(fd); }).detach();  // lives as long as the program
    }
    std::string dir = VirtualBusDir();
    if (dir != dir_) {
      if (dirWd_ >= 0) inotify_rm_watch(fd_, dirWd_);
      if (parentWd_ >= 0) inotify_rm_watch(fd_, parentWd_);
      dirWd_ = parentWd_ = -1;
      dir_ = dir;
      std::string parent = dir.substr(0, dir.find_last_of('/'));
      parentWd_ = inotify_add_watch(
          fd_, parent.empty() ? "/" : parent.c_str(),
          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    }
    if (dirWd_ < 0) {
      dirWd_ = inotify_add_watch(fd_, dir.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_ONLYDIR | IN_DONT_FOLLOW);
    }
    return parentWd_ >= 0 || dirWd_ >= 0;
  }

 private:
  void Run(int fd) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      {
        sync::MutexLock lock(mu_);
        for (ssize_t off = 0; off < n;) {
          auto* e = reinterpret_cast<inotify_event*>(buf + off);
          // The folder went away: watch it again once it is back.
          if ((e->mask & IN_IGNORED) != 0 && e->wd == dirWd_) dirWd_ = -1;
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      NotifyDeviceChange();
    }
  }

  sync::Mutex mu_;
  bool tried_ QEL_GUARDED_BY(mu_) = false;
  int fd_ QEL_GUARDED_BY(mu_) = -1;  // never closed once open
  std::string dir_ QEL_GUARDED_BY(mu_);
  int dirWd_ QEL_GUARDED_BY(mu_) = -1;
  int parentWd_ QEL_GUARDED_BY(mu_) = -1;
};

// A simulator left running without the opt-in is not used; say so once, the first time the
// search looks at a folder, so its user knows why the loader does not see it.
void SayIfIgnored() {
  static sync::Mutex mu;
  static auto* looked = new std::string;  // the folder last looked at; never destroyed
  std::string dir = VirtualBusDir();
  {
    sync::MutexLock lock(mu);
    if (*looked == dir) return;
    *looked = dir;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  bool any = false;
  while (dirent* e = readdir(d)) any = any || DescriptionFromSocketName(e->d_name).has_value();
  closedir(d);
  if (any) {
    WarnOnce("virtual devices in " + dir + " ignored: the socket bus is used only with " +
             kVirtualBusVariable + "=1");
  }
}

class VirtualBackend final : public Backend {
 public:
  // The folder is the device list: nothing to keep between calls.
  DWORD Count() override {
    // The watch starts with the first search, so its thread and descriptor exist from then
    // on instead of appearing later in a run.
    if (!VirtualBusRequested()) {
      SayIfIgnored();
      return 0;
    }
    watch_.Follow();
    DWORD n = 0;
    ForEachDevice([&](const std::string&, const std::string&) { ++n; });
    return n;
  }

  FT_STATUS Open(std::string_view description, std::string_view serial,
                 std::unique_ptr<Port>* port) override {
    std::vector<std::string> names;
    ForEachDevice([&](const std::string& name, const std::string& desc) {
      if (desc == description && (serial.empty() || SerialFromSocketName(name) == serial)) {
        names.push_back(name);
      }
    });
    if (names.empty()) return FT_DEVICE_NOT_FOUND;
    std::sort(names.begin(), names.end());  // same choice every time when several match
    std::string dir = VirtualBusDir();
    for (const auto& name : names) {
      std::vector<std::uint8_t> early;
      int fd = Connect(dir + "/" + name, Clock::now() + kHandshakeTimeout, &early);
      if (fd < 0) continue;
      auto p = std::make_unique<VirtualPort>(fd, std::move(early));
      if (!p->ok()) return FT_DEVICE_NOT_OPENED;
      *port = std::move(p);
      return FT_OK;
    }
    return FT_DEVICE_NOT_OPENED;
  }

  std::vector<DeviceInfo> List() override {
    std::vector<DeviceInfo> found;
    ForEachDevice([&](const std::string& name, const std::string& desc) {
      DeviceInfo d;
      d.description = desc;
      d.serial = SerialFromSocketName(name);
      d.location = name;
      found.push_back(std::move(d));
    });
    std::sort(found.begin(), found.end(),
              [](const DeviceInfo& a, const DeviceInfo& b) { return a.location < b.location; });
    // A device tells whether it is held only to a connection: connect, hear its greeting,
    // leave at once.
    const std::string dir = VirtualBusDir();
    for (DeviceInfo& d : found) {
      std::vector<std::uint8_t> early;
      bool busy = false;
      const int fd =
          Connect(dir + "/" + d.location, Clock::now() + kHandshakeTimeout, &early, &busy);
      if (fd >= 0) {
        close(fd);
        d.state = DeviceInfo::State::Free;
      } else {
        d.state = busy ? DeviceInfo::State::Held : DeviceInfo::State::NotAnswering;
      }
    }
    return found;
  }

  bool WatchChanges() override {
    if (!VirtualBusRequested()) return true;  // the bus is off: it never changes
    return watch_.Follow();
  }

 private:
  FolderWatch watch_;
};

}  // namespace

std::shared_ptr<Backend> MakeVirtualBackend() {
  return std::make_shared<VirtualBackend>();
}

}  // namespace qel::d2xx
