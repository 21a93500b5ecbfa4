#include "common/os/socket_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lumen::os {

bool ReserveAddressExclusively(NativeSocket) { return true; }

std::size_t SendWithoutWaiting(NativeSocket socket, const char* data, std::size_t size) {
  const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool SocketIsIdle(NativeSocket socket) {
  char byte;
  const ssize_t n = ::recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

SocketPipe::~SocketPipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool SocketPipe::Open() {
  if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return false;
  }
  int capacity = ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  if (capacity <= 0) capacity = ::fcntl(fds_[1], F_GETPIPE_SZ);
  capacity_ = capacity > 0 ? static_cast<std::size_t>(capacity) : 64 * 1024;
  return true;
}

namespace {

SocketPipe::Step StepOf(ssize_t n) {
  if (n > 0) return {SocketPipe::Step::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {SocketPipe::Step::kEnded};
  if (errno == EAGAIN || errno == EINTR) return {SocketPipe::Step::kWouldBlock};
  return {SocketPipe::Step::kFailed};
}

}  // namespace

SocketPipe::Step SocketPipe::Fill(NativeSocket from, std::size_t want) {
  return StepOf(::splice(static_cast<int>(from), nullptr, fds_[1], nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
}

SocketPipe::Step SocketPipe::Drain(NativeSocket to, std::size_t have, bool more) {
  // While more follows, the kernel may hold a partial segment back for the next bytes.
  const ssize_t n = ::splice(fds_[0], nullptr, static_cast<int>(to), nullptr, have,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
  if (n == 0) return {Step::kWouldBlock};  // nothing was in the pipe to move
  return StepOf(n);
}

}  // namespace lumen::os
