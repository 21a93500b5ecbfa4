/*
 * Implements the socket helpers on POSIX with blocking-style calls and timeouts. Every socket is
 * created non-blocking, and each read, write, accept or connect first waits in PollUntil, which
 * can also watch a stop socket. FdStream::Wait combines the idle timeout and the optional deadline
 * into one absolute time. PollError turns PollUntil's result into an asio error. UniqueFd owns
 * every descriptor handed out and closes it on Reset or destruction.
 */
#include "tests/common/net/test_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace lumen::net {

namespace {

error_code ErrnoCode(int err) { return error_code(err, boost::system::system_category()); }

int MillisLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
  // A time already past gives 0, so poll returns at once. Long waits are capped at 1<<30 ms so the
  // value fits in an int, and the loop in PollUntil goes round again for the rest.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Polls `fd` for `events` and `stopFd` for readability until `until`.
// Returns 1 when fd is ready, 0 on timeout, -2 when stopped, -1 on error (errno set).
int PollUntil(int fd, short events, int stopFd, Clock::time_point until) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, MillisLeft(until));
    if (n < 0) {
      // The timeout is worked out again from `until` on each pass, so a signal never makes the
      // wait longer overall.
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    // The stop socket is checked first, so a stop wins even when fd is also ready. Any revents
    // counts here, including POLLHUP when the peer has closed it.
    if (stopFd >= 0 && fds[1].revents != 0) return -2;
    if (fds[0].revents) return 1;
  }
}

error_code PollError(int result) {
  if (result == 0) return boost::asio::error::timed_out;
  if (result == -2) return boost::asio::error::operation_aborted;
  // This reads errno, so it must run right after the failed poll, before any other call can change
  // errno.
  return ErrnoCode(errno);
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-check keeps a self-move from closing the socket it still holds.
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FdStream::Wait(Want want, error_code& ec) {
  Clock::time_point until = Clock::now() + idle_;
  // The earlier of the two limits applies. For example, with idle 5s and a deadline 2s away, this
  // wait ends after 2s.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  const int result = PollUntil(fd_, want == Want::kRead ? POLLIN : POLLOUT, stopFd_, until);
  if (result == 1) return true;
  ec = PollError(result);
  return false;
}

std::size_t FdStream::ReadSome(void* data, std::size_t size, error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  for (;;) {
    if (!Wait(Want::kRead, ec)) return 0;
    // MSG_DONTWAIT keeps a readiness report that proves false from blocking. EAGAIN goes back to
    // Wait, which starts a fresh idle period.
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ec = ErrnoCode(errno);
    return 0;
  }
}

std::size_t FdStream::WriteSome(const void* data, std::size_t size, error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  for (;;) {
    if (!Wait(Want::kWrite, ec)) return 0;
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ec = ErrnoCode(errno);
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
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  // Port 0 lets the system choose a free port, and getsockname reads that port back afterwards.
  sockaddr_in addr = Loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog < 0 ? SOMAXCONN : backlog) != 0) {
    error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return {};
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    return {};
  }
  port = ntohs(addr.sin_port);
  return fd;
}

UniqueFd Accept(SocketFd listener, SocketFd stopFd, Millis wait, error_code& ec) {
  ec = {};
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    const int result = PollUntil(listener, POLLIN, stopFd, until);
    if (result != 1) {
      ec = PollError(result);
      return {};
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // The client may have given up between the poll and the accept.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
      continue;
    ec = ErrnoCode(errno);
    return {};
  }
}

UniqueFd StartConnectLoopback(unsigned short port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_in addr = Loopback(port);
  // EINPROGRESS is the normal answer for a non-blocking connect, which finishes later.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS)
    return {};
  return fd;
}

UniqueFd ConnectLoopback(unsigned short port, Millis wait) {
  UniqueFd fd = StartConnectLoopback(port);
  if (!fd.valid()) return {};
  // A socket that becomes writable has finished connecting, whether it succeeded or not. SO_ERROR
  // below tells which.
  if (PollUntil(fd.get(), POLLOUT, kNoSocket, Clock::now() + wait) != 1) return {};
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return {};
  return fd;
}

void ConnectedPair(UniqueFd& a, UniqueFd& b, std::string& error) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    a.Reset();
    b.Reset();
    return;
  }
  a.Reset(fds[0]);
  b.Reset(fds[1]);
}

bool StaysQuiet(SocketFd fd, Millis window) {
  // POLLRDHUP makes a peer's shutdown count as activity. A poll error also returns false.
  return PollUntil(fd, POLLIN | POLLRDHUP, kNoSocket, Clock::now() + window) == 0;
}

// The result of shutdown is ignored.
void ShutdownSending(SocketFd fd) { ::shutdown(fd, SHUT_WR); }

}  // namespace lumen::net
