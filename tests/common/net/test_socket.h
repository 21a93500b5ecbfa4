#pragma once
// Blocking socket I/O with timeouts for the proxy's tests (clients and origin servers), shaped
// as a Beast synchronous stream. Every wait also watches an optional stop socket. The sockets
// these helpers hand out do not block (each call waits in poll first), on every platform alike:
// Winsock has no per-call "do not wait".
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumen::net {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using boost::system::error_code;

// A socket as the platform names it: a file descriptor, or a Winsock SOCKET.
#ifdef _WIN32
using SocketFd = std::uintptr_t;
inline constexpr SocketFd kNoSocket = ~SocketFd{0};  // INVALID_SOCKET
#else
using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;
#endif

// Owns a socket; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(SocketFd fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  SocketFd get() const { return fd_; }
  bool valid() const { return fd_ != kNoSocket; }
  SocketFd Release();
  void Reset(SocketFd fd = kNoSocket);

 private:
  SocketFd fd_ = kNoSocket;
};

class FdStream {
 public:
  // `idle`: how long one read or write may wait for the peer before it fails with timed_out.
  // `stopFd` (or kNoSocket): once it is readable or closed by its peer, every wait ends.
  FdStream(SocketFd fd, SocketFd stopFd, Millis idle) : fd_(fd), stopFd_(stopFd), idle_(idle) {}

  SocketFd fd() const { return fd_; }
  void SetIdle(Millis idle) { idle_ = idle; }
  // An absolute limit on top of the idle timeout (a slow client cannot stretch a request head
  // forever by trickling bytes); nullopt removes it.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Errors: asio eof at orderly end, timed_out, operation_aborted when stopped, else the
  // system's error (errno, or Winsock's).
  std::size_t ReadSome(void* data, std::size_t size, error_code& ec);
  std::size_t WriteSome(const void* data, std::size_t size, error_code& ec);
  bool WriteAll(std::string_view data, error_code& ec);

  // Beast's SyncReadStream / SyncWriteStream.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) return WriteSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  enum class Want { kRead, kWrite };
  bool Wait(Want want, error_code& ec);

  SocketFd fd_;
  SocketFd stopFd_;
  Millis idle_;
  std::optional<Clock::time_point> deadline_;
};

// A listening socket on 127.0.0.1 with a port the system picks; `port` receives it. `backlog`
// below 0 asks for the system's largest accept queue.
UniqueFd ListenLoopback(unsigned short& port, std::string& error, int backlog = -1);

// The next connection on `listener`, waiting at most `wait`; an invalid socket with timed_out,
// operation_aborted (`stopFd` became readable or closed) or the system's error.
UniqueFd Accept(SocketFd listener, SocketFd stopFd, Millis wait, error_code& ec);

// A connection to 127.0.0.1:`port`, or an invalid socket when it is refused or not made
// within `wait`.
UniqueFd ConnectLoopback(unsigned short port, Millis wait = std::chrono::seconds(10));
// A connection to 127.0.0.1:`port` that is started and not waited for.
UniqueFd StartConnectLoopback(unsigned short port);

// Two connected sockets: closing (or writing to) one wakes every wait that watches the other as
// its stop socket. Invalid sockets and `error` set when the system refused.
void ConnectedPair(UniqueFd& a, UniqueFd& b, std::string& error);

// True when the peer neither sends anything nor closes the connection for `window`.
bool StaysQuiet(SocketFd fd, Millis window);

// Ends our sending side (the peer reads its end); reading goes on.
void ShutdownSending(SocketFd fd);

}  // namespace lumen::net
