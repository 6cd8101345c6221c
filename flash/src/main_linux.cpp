// Entry on Linux: no display needed. Qt's core alone (no GUI) carries the embedded image and
// the session bus for the host messages; without a session bus the run goes on without a host.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flash/program.h"
#include "host/dbus_transport.h"
#include "sync/thread_annotations.h"

extern char** environ;

namespace {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one thread of ours with
// sigwait, which hands each to the current handler: the close box, from the loop.
class Interrupts {
 public:
  // Before any other thread exists, so every thread inherits the mask.
  static void Block() {
    sigset_t set = Set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
  }

  Interrupts() {
    std::thread([this] {
      const sigset_t set = Set();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::function<void()> fn;
        {
          qel::sync::MutexLock lock(mu_);
          fn = handler_;
        }
        if (fn) {
          fn();
        } else {
          // Nothing is running that a close could end: the default action.
          signal(sig, SIG_DFL);
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, sig);
          pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
          raise(sig);
        }
      }
    }).detach();  // lives as long as the process
  }

  void Set(std::function<void()> fn) {
    qel::sync::MutexLock lock(mu_);
    handler_ = std::move(fn);
  }

 private:
  qel::sync::Mutex mu_;
  std::function<void()> handler_ QEL_GUARDED_BY(mu_);
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string pending;
};

qel::sync::Mutex childrenMu;
std::vector<pid_t> running QEL_GUARDED_BY(childrenMu);

std::vector<int> RunChildren(const std::vector<std::vector<std::string>>& args,
                             const std::function<void(std::size_t, std::string_view)>& line) {
  std::vector<Child> children(args.size());
  std::vector<int> exits(args.size(), 1);
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return exits;
  self[n] = '\0';
  for (std::size_t i = 0; i < args.size(); ++i) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) continue;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t ours = Interrupts::Set();
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &ours);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{self};
    for (const auto& a : args[i]) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipeFds[1]);
    if (rc != 0) {
      close(pipeFds[0]);
      continue;
    }
    children[i].pid = pid;
    children[i].out = pipeFds[0];
    qel::sync::MutexLock lock(childrenMu);
    running.push_back(pid);
  }
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i].out < 0) continue;
      fds.push_back({children[i].out, POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Child& c = children[which[k]];
      char buf[4096];
      const ssize_t got = read(c.out, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(c.out);
        c.out = -1;
        continue;
      }
      c.pending.append(buf, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
        line(which[k], std::string_view(c.pending).substr(0, nl));
        c.pending.erase(0, nl + 1);
      }
    }
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].pid < 0) continue;
    int status = 0;
    while (waitpid(children[i].pid, &status, 0) < 0 && errno == EINTR) {
    }
    exits[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    qel::sync::MutexLock lock(childrenMu);
    std::erase(running, children[i].pid);
  }
  return exits;
}

void InterruptChildren() {
  qel::sync::MutexLock lock(childrenMu);
  for (pid_t pid : running) kill(pid, SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  Interrupts::Block();
  // A reader that goes away (`qel-flash load --json | head -1`) must not end a load halfway:
  // the writes then fail, and the load runs on.
  signal(SIGPIPE, SIG_IGN);
  // Qt's core only: no platform plugin, no display.
  QCoreApplication application(argc, argv);
  // Never destroyed: its thread lives as long as the process.
  static auto* interrupts = new Interrupts;

  qel::flash::Platform platform;
  platform.resources = [](std::string_view type,
                          std::string_view name) -> std::optional<std::vector<std::uint8_t>> {
    QFile file(QStringLiteral(":/") + QString::fromUtf8(type.data(), type.size()) +
               QLatin1Char('/') + QString::fromUtf8(name.data(), name.size()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = file.readAll();
    return std::vector<std::uint8_t>(data.begin(), data.end());
  };
  platform.transport = [](qel::host::Poster poster) -> std::unique_ptr<qel::host::Transport> {
    return std::make_unique<qel::host::DBusTransport>(std::move(poster));
  };
  platform.stderrIsTerminal = isatty(STDERR_FILENO) == 1;
  platform.onInterrupt = [](std::function<void()> fn) { interrupts->Set(std::move(fn)); };
  platform.runChildren = RunChildren;
  platform.interruptChildren = InterruptChildren;

  std::vector<std::string_view> args(argv + 1, argv + argc);
  return qel::flash::Main(args, platform);
}
