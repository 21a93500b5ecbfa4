#pragma once
// The few socket calls the loopback proxy makes past its event loop: an answer sent from the
// bridge thread the moment it is ready, a look at whether a kept origin connection was closed,
// and moving a large body between two sockets inside the kernel. Each is an optimisation with a
// portable fallback in the caller, so a platform that lacks one answers "nothing done".
#include <cstddef>
#include <cstdint>

namespace lumen::os {

// A connected socket as the platform names it (a descriptor, or a Winsock SOCKET).
using NativeSocket = std::uintptr_t;

// Before a listening socket is bound: no other program may bind the same address and port
// (Windows lets a socket with SO_REUSEADDR take over a port in use unless the owner forbids it;
// elsewhere nothing needs doing). False when the platform refused.
bool ReserveAddressExclusively(NativeSocket socket);

// Sends what the socket's buffer takes right now, never waiting and never raising SIGPIPE;
// answers how many bytes went (0 when none could, or the platform cannot send this way).
std::size_t SendWithoutWaiting(NativeSocket socket, const char* data, std::size_t size);

// True when nothing is waiting to be read and the peer has not closed: a kept connection is
// still usable. False on the peer's end, unread bytes or an error.
bool SocketIsIdle(NativeSocket socket);

// A kernel pipe that moves bytes from one socket to another without copying them through this
// process (Linux's splice). Open() fails where the platform has none; the caller copies then.
class SocketPipe {
 public:
  SocketPipe() = default;
  ~SocketPipe();
  SocketPipe(const SocketPipe&) = delete;
  SocketPipe& operator=(const SocketPipe&) = delete;

  bool Open();
  // How many bytes the pipe holds at most.
  std::size_t capacity() const { return capacity_; }

  // What one step did: moved bytes, found nothing to do yet, met the sender's end, or failed.
  struct Step {
    enum Kind { kMoved, kWouldBlock, kEnded, kFailed } kind;
    std::size_t bytes = 0;
  };
  // From the socket into the pipe, at most `want` bytes.
  Step Fill(NativeSocket from, std::size_t want);
  // From the pipe to the socket, at most `have` bytes; `more` says that more bytes follow.
  Step Drain(NativeSocket to, std::size_t have, bool more);

 private:
  int fds_[2] = {-1, -1};
  std::size_t capacity_ = 0;
};

}  // namespace lumen::os
