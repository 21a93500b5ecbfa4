#pragma once
// Blocking socket I/O with timeouts for the proxy's tests (clients and origin servers), shaped
// as a Beast synchronous stream. Every wait also watches an optional stop descriptor.
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumen::net {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using boost::system::error_code;

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

class FdStream {
 public:
  // `idle`: how long one read or write may wait for the peer before it fails with timed_out.
  FdStream(int fd, int stopFd, Millis idle) : fd_(fd), stopFd_(stopFd), idle_(idle) {}

  int fd() const { return fd_; }
  void SetIdle(Millis idle) { idle_ = idle; }
  // An absolute limit on top of the idle timeout (a slow client cannot stretch a request head
  // forever by trickling bytes); nullopt removes it.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Errors: asio eof at orderly end, timed_out, operation_aborted when stopped, else errno.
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
  bool Wait(short events, error_code& ec);

  int fd_;
  int stopFd_;
  Millis idle_;
  std::optional<Clock::time_point> deadline_;
};

// A listening socket on 127.0.0.1 with a port the kernel picks; `port` receives it.
UniqueFd ListenLoopback(unsigned short& port, std::string& error);

}  // namespace lumen::net
