// A simulated QEL device: a virtual FTDI device on the socket bus with the bootloader behind
// it. Plug() creates "<busDir>/<description>[@serial].sock"; the first connection is answered
// "OPEN\n", any further one while it is held gets "BUSY\n" and is closed. After that line the
// stream carries frames both ways (0F 0F, escaped payload and check, 04).
//
// The bootloader keeps 65,536 bytes of memory (erased to FF) and a version stamp, and answers:
//   00 02                     version read  -> 00 02 00 00 major minor
//   02 u lo hi + u*32 bytes   block write   -> <writeReplyFirstByte> u lo hi (data stored first)
//   01 01 lo hi 00            check read    -> 01 01 lo hi c, c = -(sum of memory[0..hi:lo]) & FF
//   03 03 FD 00 major minor 55  stamp write -> 03 03 major minor (stamp stored first)
//   00 00                     reset         -> nothing; restarts (stamp and memory stay)
//   55 AA 55                  opening       -> nothing (or an echo with replyToOpening)
// Anything else, and a frame whose check fails, gets no reply; both are recorded.
//
// No toolkit and no global state: tests run several devices in one process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/protocol.h"

namespace qel::sim {

// Misbehaviour on purpose. "The n-th reply" counts the replies the bootloader would send
// (requests that call for one), "the n-th request" every good frame received; both are
// 1-based, 0 = off, and counted from the moment the faults were set (constructor or
// SetFaults), so a test can arm a fault for the next exchange.
struct Faults {
  bool neverReply = false;
  int writeReplyFirstByte = 0x02;    // first byte of the block-write reply (0..255)
  int corruptReplyN = 0;             // the n-th reply carries a wrong frame check byte
  unsigned replyDelayMs = 0;         // every reply this much later
  int dropReplyN = 0;                // the n-th reply is not sent
  int silentAfterReplyN = 0;         // no reply after the n-th (the device falls silent)
  bool answerLate = false;           // every reply kLateMs late (after the loader's wait)
  int lateReplyN = 0;                // only the n-th reply kLateMs late
  int unplugAfterBlocks = 0;         // unplug on receiving the n-th block write
  int replugAfterMs = -1;            // after a fault unplug, plug in again after this (-1 = never)
  int unplugAfterRequestN = 0;       // unplug on receiving the n-th request
  bool garbageBeforeFrames = false;  // junk bytes (no preamble) before every reply frame
  bool oversizedFrame = false;       // one 260-byte body before the first reply
  bool wrongCheck = false;           // the check read answers a wrong check value
  bool busy = false;                 // held by another program: every connection gets BUSY
  bool replyToOpening = false;       // answer the opening request with its echo
};

// Late replies come this long after the request: past the loader's 1000 ms wait.
inline constexpr unsigned kLateMs = 1100;
inline constexpr std::size_t kMemorySize = 65536;
// The image range the summary hashes by default: 260 blocks of 64 bytes.
inline constexpr std::size_t kImageSize = 16640;

struct Options {
  std::string description = protocol::kDeviceDescription;
  std::string serial;  // empty: "<description>.sock", else "<description>@<serial>.sock"
  std::string busDir;  // empty: the virtual bus folder of this user (see BusDir())
  // >= 0: listen on 127.0.0.1 at this TCP port instead of a socket in the bus folder (0: a
  // free port, kept for a replug). For the Windows build under Wine, which has no Unix sockets.
  int tcpPort = -1;
  std::uint8_t major = 1;
  std::uint8_t minor = 7;
  Faults faults;
  std::string logPath;  // JSON lines, one per frame received; empty: no log
  // Keep every request for Requests() (tests in the same process). A simulator that serves
  // for hours keeps only what its summary needs: the programs turn this off.
  bool keepRequests = true;
};

// One frame received from the loader. name is one of "opening", "read-version",
// "write-block", "read-check", "write-stamp", "reset", "unknown", "bad-frame" (check failed
// or longer than a request can be; payload then holds the raw body).
struct Request {
  std::int64_t timeMs = 0;  // since the Device was created
  std::vector<std::uint8_t> payload;
  std::string name;
};

// The driver's bus folder: $XDG_RUNTIME_DIR/qel-usb when XDG_RUNTIME_DIR is set, else
// /tmp/qel-usb-<uid>.
std::string BusDir();

// Thread-safe: every member may be called from any thread while the device serves on a
// thread of its own.
class Device {
 public:
  explicit Device(Options options);
  ~Device();  // unplugs
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Creates the bus folder (0700) if missing and the socket, then serves. False with a reason
  // when the socket cannot be made (path too long, a live device of the same name, the log
  // cannot be opened...). True at once when already plugged.
  bool Plug(std::string* error);
  // Closes the connection and removes the socket; memory and stamp stay. Cancels a pending
  // fault replug.
  void Unplug();
  bool Plugged() const;
  // The socket file, or "127.0.0.1:<port>" on TCP.
  std::string SocketPath() const;

  void SetFaults(const Faults& faults);
  void SetStamp(std::uint8_t major, std::uint8_t minor);

  std::vector<std::uint8_t> Memory() const;  // kMemorySize bytes
  std::pair<std::uint8_t, std::uint8_t> Stamp() const;
  int ResetCount() const;
  int ConnectionCount() const;            // connections accepted with OPEN
  std::vector<Request> Requests() const;  // every frame received, in order (keepRequests)
  std::size_t RequestCount() const;       // how many, kept or not
  // True once at least n frames were received (kept or not); false when bound passed first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const;

  // {"summary":true,"sha256":"<hex of memory[from,to)>","from":..,"to":..,"stamp":"2.10",
  //  "resets":..,"requests":..}; from and to are clipped to the memory.
  std::string SummaryJson(std::size_t from, std::size_t to) const;
  // The same line, also appended to the log when there is one.
  std::string LogSummary(std::size_t from, std::size_t to);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::sim
