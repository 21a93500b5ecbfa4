#include "tests/common/net/test_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <boost/asio/error.hpp>

namespace lumen::net {

namespace {

// Winsock is started once for the whole test program, before any test runs (the proxy's event
// loop starts it again for itself; the two counts are independent).
const int kWinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data);
}();

SOCKET S(SocketFd fd) { return static_cast<SOCKET>(fd); }

error_code LastError() {
  return error_code(::WSAGetLastError(), boost::system::system_category());
}

std::string Describe(const char* what) { return std::string(what) + ": " + LastError().message(); }

bool MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// A TCP socket that does not block and that no program we start inherits.
UniqueFd NewSocket() {
  UniqueFd fd(static_cast<SocketFd>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (fd.valid() && !MakeNonBlocking(S(fd.get()))) return {};
  return fd;
}

enum class Ready { kRead, kWrite, kConnect };

// Waits in select for `fd` to be ready for `want` and for `stopFd` to be readable, until
// `until`. Returns 1 when fd is ready, 0 on timeout, -2 when stopped, -1 on error (Winsock's
// last error set). A connection that fails is ready too (in the exception set): the caller
// reads its error.
int SelectUntil(SocketFd fd, Ready want, SocketFd stopFd, Clock::time_point until) {
  for (;;) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (want == Ready::kRead) FD_SET(S(fd), &readable);
    if (want != Ready::kRead) FD_SET(S(fd), &writable);
    if (want == Ready::kConnect) FD_SET(S(fd), &failed);
    if (stopFd != kNoSocket) FD_SET(S(stopFd), &readable);
    const auto left = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count());
    // select takes at most a long's worth of seconds; a longer wait goes round again.
    const long long slice = std::min<long long>(left, 3600LL * 1000000);
    timeval timeout{static_cast<long>(slice / 1000000), static_cast<long>(slice % 1000000)};
    const int n = ::select(0, &readable, &writable, &failed, &timeout);
    if (n == SOCKET_ERROR) return -1;
    if (stopFd != kNoSocket && FD_ISSET(S(stopFd), &readable)) return -2;
    if (FD_ISSET(S(fd), &readable) || FD_ISSET(S(fd), &writable) || FD_ISSET(S(fd), &failed))
      return 1;
    if (n == 0 && slice == left) return 0;
  }
}

error_code SelectError(int result) {
  if (result == 0) return boost::asio::error::timed_out;
  if (result == -2) return boost::asio::error::operation_aborted;
  return LastError();
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  addr.sin_port = ::htons(port);
  return addr;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

UniqueFd::~UniqueFd() { Reset(); }

SocketFd UniqueFd::Release() {
  SocketFd fd = fd_;
  fd_ = kNoSocket;
  return fd;
}

void UniqueFd::Reset(SocketFd fd) {
  if (fd_ != kNoSocket) ::closesocket(S(fd_));
  fd_ = fd;
}

bool FdStream::Wait(Want want, error_code& ec) {
  Clock::time_point until = Clock::now() + idle_;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  const int result =
      SelectUntil(fd_, want == Want::kRead ? Ready::kRead : Ready::kWrite, stopFd_, until);
  if (result == 1) return true;
  ec = SelectError(result);
  return false;
}

std::size_t FdStream::ReadSome(void* data, std::size_t size, error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  // One call takes at most an int's worth.
  const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    if (!Wait(Want::kRead, ec)) return 0;
    const int n = ::recv(S(fd_), static_cast<char*>(data), want, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    ec = LastError();
    return 0;
  }
}

std::size_t FdStream::WriteSome(const void* data, std::size_t size, error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    if (!Wait(Want::kWrite, ec)) return 0;
    const int n = ::send(S(fd_), static_cast<const char*>(data), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    ec = LastError();
    return 0;
  }
}

bool FdStream::WriteAll(std::string_view data, error_code& ec) {
  while (!data.empty()) {
    std::size_t n = WriteSome(data.data(), data.size(), ec);
    if (ec) return false;
    data.remove_prefix(n);
  }
  return true;
}

UniqueFd ListenLoopback(unsigned short& port, std::string& error, int backlog) {
  if (kWinsockStarted != 0) {
    error = "WSAStartup failed with " + std::to_string(kWinsockStarted);
    return {};
  }
  UniqueFd fd = NewSocket();
  if (!fd.valid()) {
    error = Describe("socket");
    return {};
  }
  sockaddr_in addr = Loopback(0);
  if (::bind(S(fd.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(S(fd.get()), backlog < 0 ? SOMAXCONN : backlog) != 0) {
    error = Describe("cannot listen on 127.0.0.1");
    return {};
  }
  int len = sizeof addr;
  if (::getsockname(S(fd.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = Describe("getsockname");
    return {};
  }
  port = ::ntohs(addr.sin_port);
  return fd;
}

UniqueFd Accept(SocketFd listener, SocketFd stopFd, Millis wait, error_code& ec) {
  ec = {};
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    const int result = SelectUntil(listener, Ready::kRead, stopFd, until);
    if (result != 1) {
      ec = SelectError(result);
      return {};
    }
    UniqueFd fd(static_cast<SocketFd>(::accept(S(listener), nullptr, nullptr)));
    if (fd.valid()) {
      // It would inherit the listener's mode; said again so that no caller depends on that.
      if (!MakeNonBlocking(S(fd.get()))) {
        ec = LastError();
        return {};
      }
      return fd;
    }
    // The client may have given up between the select and the accept.
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) continue;
    ec = LastError();
    return {};
  }
}

UniqueFd StartConnectLoopback(unsigned short port) {
  if (kWinsockStarted != 0) return {};
  UniqueFd fd = NewSocket();
  if (!fd.valid()) return {};
  sockaddr_in addr = Loopback(port);
  if (::connect(S(fd.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK)
    return {};
  return fd;
}

UniqueFd ConnectLoopback(unsigned short port, Millis wait) {
  UniqueFd fd = StartConnectLoopback(port);
  if (!fd.valid()) return {};
  if (SelectUntil(fd.get(), Ready::kConnect, kNoSocket, Clock::now() + wait) != 1) return {};
  int error = 0;
  int len = sizeof error;
  if (::getsockopt(S(fd.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0 ||
      error != 0)
    return {};
  return fd;
}

// Winsock has no socketpair: the two ends of a loopback connection.
void ConnectedPair(UniqueFd& a, UniqueFd& b, std::string& error) {
  a.Reset();
  b.Reset();
  unsigned short port = 0;
  UniqueFd listener = ListenLoopback(port, error, 1);
  if (!listener.valid()) return;
  UniqueFd connecting = StartConnectLoopback(port);
  if (!connecting.valid()) {
    error = Describe("connect");
    return;
  }
  error_code ec;
  UniqueFd accepted = Accept(listener.get(), kNoSocket, std::chrono::seconds(10), ec);
  if (!accepted.valid()) {
    error = "accept: " + ec.message();
    return;
  }
  if (SelectUntil(connecting.get(), Ready::kConnect, kNoSocket,
                  Clock::now() + std::chrono::seconds(10)) != 1) {
    error = "the loopback connection was not made";
    return;
  }
  a = std::move(connecting);
  b = std::move(accepted);
}

bool StaysQuiet(SocketFd fd, Millis window) {
  return SelectUntil(fd, Ready::kRead, kNoSocket, Clock::now() + window) == 0;
}

void ShutdownSending(SocketFd fd) { ::shutdown(S(fd), SD_SEND); }

}  // namespace lumen::net
