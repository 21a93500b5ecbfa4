/*
 * Blocking socket I/O whose every wait is made with poll, bounded by a deadline and cut short when
 * stopFd becomes readable. FdStream offers read_some/write_some-style calls for Beast and answers
 * timeouts with timed_out and stops with operation_aborted. UniqueFd owns descriptors. ConnectTcp
 * opens outgoing connections, ListenLoopback opens the listener, and RelayBothWays copies bytes
 * between two sockets for tunnels.
 */
#include "common/net/socket_io.h"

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
  // Clamps to the range 0..2^30 so the remaining time always fits poll's int timeout; a past
  // deadline polls without waiting.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Polls `fd` for `events` and `stopFd` for readability until `until`.
// Returns 1 when fd is ready, 0 on timeout, -2 when stopped, -1 on error (errno set).
int PollUntil(int fd, short events, int stopFd, Clock::time_point until) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // With a negative stopFd only the first entry is polled.
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, MillisLeft(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    // Stop is checked before readiness, so a stop wins when both happen at once. Readiness only on
    // stopFd other than POLLIN starts a new poll.
    if (stopFd >= 0 && (fds[1].revents & POLLIN)) return -2;
    if (fds[0].revents) return 1;
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-check keeps a self-move from closing the descriptor it keeps.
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
  // The nearer of the idle limit and the deadline applies. For example, an idle limit of 60 s and
  // a deadline 30 s away give 30 s.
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
  // A zero-size read returns at once without waiting; otherwise a 0 return always comes with an
  // error set.
  if (size == 0) return 0;
  for (;;) {
    if (!Wait(POLLIN, ec)) return 0;
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // recv returning 0 means an orderly close by the peer, which reaches Beast as eof.
      ec = boost::asio::error::eof;
      return 0;
    }
    // Readiness that has gone by the time of the call only means waiting again.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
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

UniqueFd ConnectTcp(const std::string& host, const std::string& port, int stopFd, Millis timeout,
                    std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return {};
  }
  // One deadline covers every address tried, so a timeout ends the search instead of starting a
  // new wait.
  Clock::time_point until = Clock::now() + timeout;
  error = "cannot connect to " + host + ":" + port;
  UniqueFd result;
  for (addrinfo* ai = found; ai != nullptr && !result.valid(); ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         ai->ai_protocol));
    if (!fd.valid()) continue;
    // A non-blocking connect usually reports EINPROGRESS. A connect that succeeds at once skips
    // the poll and SO_ERROR steps.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error += std::string(": ") + std::strerror(errno);
        continue;
      }
      int ready = PollUntil(fd.get(), POLLOUT, stopFd, until);
      if (ready == -2) {
        error = "stopped";
        break;
      }
      if (ready != 1) {
        error += ready == 0 ? ": timed out" : std::string(": ") + std::strerror(errno);
        // A timeout stops the search; a poll error moves on to the next address.
        if (ready == 0) break;
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      // SO_ERROR carries the connect's own result once the socket is writable.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        error += std::string(": ") + std::strerror(soError != 0 ? soError : errno);
        continue;
      }
    }
    // Back to blocking mode: FdStream polls before every call and uses MSG_DONTWAIT itself.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    result = std::move(fd);
  }
  ::freeaddrinfo(found);
  // On success the message built up from earlier failed addresses is discarded.
  if (result.valid()) error.clear();
  return result;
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
  // Port 0 lets the kernel choose a free port; getsockname then reads it back into the caller's
  // port.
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

// Each direction holds at most one received chunk, either reading into pending or writing it out,
// so a slow receiver stops reads from its sender. toB is queued as the first data from a to b.
void RelayBothWays(int a, int b, int stopFd, Millis idle, std::string_view toB) {
  struct Direction {
    int from;
    int to;
    std::string pending;
    std::size_t offset = 0;
    bool eof = false;
    bool shutDown = false;
  };
  Direction dirs[2] = {{a, b, std::string(toB)}, {b, a, {}}};
  char chunk[64 * 1024];
  Clock::time_point until = Clock::now() + idle;
  for (;;) {
    for (Direction& d : dirs) {
      // After a side's end of stream and a fully written pending buffer, the other side is
      // half-closed. The relay ends once both directions are shut down.
      if (d.eof && d.offset == d.pending.size() && !d.shutDown) {
        ::shutdown(d.to, SHUT_WR);
        d.shutDown = true;
      }
    }
    if (dirs[0].shutDown && dirs[1].shutDown) return;

    // At most three entries are used: one per direction and stopFd.
    pollfd fds[5];
    int n = 0;
    int slot[2][2] = {{-1, -1}, {-1, -1}};  // [direction][0 = read side, 1 = write side]
    for (int i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      if (d.offset < d.pending.size()) {
        slot[i][1] = n;
        fds[n++] = {d.to, POLLOUT, 0};
      } else if (!d.eof) {
        slot[i][0] = n;
        fds[n++] = {d.from, POLLIN, 0};
      }
    }
    int stopSlot = n;
    fds[n++] = {stopFd, POLLIN, 0};
    int ready = ::poll(fds, n, MillisLeft(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A poll timeout means no event in either direction for the whole idle time; any event
    // restarts that timer.
    if (ready == 0) return;  // idle for too long
    if (fds[stopSlot].revents & POLLIN) return;
    until = Clock::now() + idle;
    for (int i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      if (slot[i][1] >= 0 && fds[slot[i][1]].revents) {
        ssize_t w = ::send(d.to, d.pending.data() + d.offset, d.pending.size() - d.offset,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        if (w > 0) d.offset += static_cast<std::size_t>(w);
        // Resetting the buffer once fully written makes the direction read again in the next
        // round.
        if (d.offset == d.pending.size()) {
          d.pending.clear();
          d.offset = 0;
        }
      }
      if (slot[i][0] >= 0 && fds[slot[i][0]].revents) {
        ssize_t r = ::recv(d.from, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r > 0) {
          d.pending.assign(chunk, static_cast<std::size_t>(r));
          d.offset = 0;
        } else if (r == 0) {
          d.eof = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;
        }
      }
    }
  }
}

}  // namespace lumen::net
