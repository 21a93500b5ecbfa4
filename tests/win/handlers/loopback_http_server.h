#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each path is given a behaviour (serve, fail,
// stall, reset, no length), one thread per connection, one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumen::test {

struct Reply {
  Reply(int status_ = 200, std::string body_ = "", bool sendLength_ = true)
      : status(status_), body(std::move(body_)), sendLength(sendLength_) {}
  int status = 200;
  std::string body;
  bool sendLength = true;        // false: the body ends when the connection closes
  std::size_t stallAfter = std::string::npos;  // stop sending after this many body bytes...
  bool stallBeforeHeaders = false;             // ...or before anything is sent
  bool resetAtStall = false;     // at the stall point, reset the connection instead of waiting
  std::string location;          // for redirects
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~LoopbackHttpServer() {
    ReleaseStalls();
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Lets every stalled connection finish sending and close.
  void ReleaseStalls() {
    std::lock_guard lock(mutex_);
    released_ = true;
    stallChanged_.notify_all();
  }
  int Stalled() {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void Stall(int fd, bool reset) {
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    std::unique_lock lock(mutex_);
    ++stalled_;
    stallChanged_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    --stalled_;
  }

  void Serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string line = request.substr(0, request.find("\r\n"));
    std::size_t a = line.find(' '), b = line.rfind(' ');
    std::string path = a != std::string::npos && b > a ? line.substr(a + 1, b - a - 1) : "";
    Reply reply;
    bool known;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
      known = replies_.count(path) > 0;
      if (known) reply = replies_[path];
    }
    if (!known) reply = Reply{404, "not here"};
    if (reply.stallBeforeHeaders) Stall(fd, reply.resetAtStall);
    if (!(reply.stallBeforeHeaders && reply.resetAtStall)) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n"
                         "Content-Type: application/octet-stream\r\n";
      if (reply.sendLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
      head += "\r\n";
      bool ok = SendAll(fd, head.data(), head.size());
      std::size_t first = std::min(reply.stallAfter, reply.body.size());
      ok = ok && SendAll(fd, reply.body.data(), first);
      if (ok && reply.stallAfter != std::string::npos) {
        Stall(fd, reply.resetAtStall);
        if (!reply.resetAtStall) SendAll(fd, reply.body.data() + first, reply.body.size() - first);
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable stallChanged_;
  bool released_ = false;
  int stalled_ = 0;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace lumen::test
