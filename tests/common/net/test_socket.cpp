#include "tests/common/net/test_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Polls `fd` for `events` and `stopFd` for readability until `until`.
// Returns 1 when fd is ready, 0 on timeout, -2 when stopped, -1 on error (errno set).
int PollUntil(int fd, short events, int stopFd, Clock::time_point until) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, MillisLeft(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    if (stopFd >= 0 && (fds[1].revents & POLLIN)) return -2;
    if (fds[0].revents) return 1;
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

UniqueFd::~UniqueFd() { Reset(); }

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FdStream::Wait(short events, error_code& ec) {
  Clock::time_point until = Clock::now() + idle_;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  switch (PollUntil(fd_, events, stopFd_, until)) {
    case 1:
      return true;
    case 0:
      ec = boost::asio::error::timed_out;
      return false;
    case -2:
      ec = boost::asio::error::operation_aborted;
      return false;
    default:
      ec = ErrnoCode(errno);
      return false;
  }
}

std::size_t FdStream::ReadSome(void* data, std::size_t size, error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  for (;;) {
    if (!Wait(POLLIN, ec)) return 0;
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
    if (!Wait(POLLOUT, ec)) return 0;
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

UniqueFd ListenLoopback(unsigned short& port, std::string& error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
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

}  // namespace lumen::net
