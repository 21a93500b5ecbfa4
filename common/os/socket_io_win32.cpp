#include "common/os/socket_io.h"

#include <winsock2.h>

namespace lumen::os {

bool ReserveAddressExclusively(NativeSocket socket) {
  const BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

// Winsock has no per-call "do not wait": the bridge thread leaves the whole answer to the
// socket's event loop rather than risk a blocking send.
std::size_t SendWithoutWaiting(NativeSocket, const char*, std::size_t) { return 0; }

bool SocketIsIdle(NativeSocket socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  // Readable means bytes or the peer's end: either way the connection is not idle.
  const int n = ::select(0, &readable, nullptr, nullptr, &now);
  return n == 0;
}

SocketPipe::~SocketPipe() = default;

// No kernel pipe between sockets on Windows: bodies are copied through the event loop.
bool SocketPipe::Open() { return false; }

SocketPipe::Step SocketPipe::Fill(NativeSocket, std::size_t) { return {Step::kFailed}; }
SocketPipe::Step SocketPipe::Drain(NativeSocket, std::size_t, bool) { return {Step::kFailed}; }

}  // namespace lumen::os
