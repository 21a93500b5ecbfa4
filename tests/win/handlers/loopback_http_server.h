/*
 * A test HTTP server maps each request path to a Reply, or to a 404 "not here" reply when the path
 * is unknown. The Reply's fields decide whether the answer is cut short and where. An acceptor
 * thread starts one worker per connection. The reply map, the request log, the worker list and the
 * stall counters are all guarded by mutex_. Stalled workers wait on stallChanged_ until
 * ReleaseStalls is called or 60 seconds pass. The destructor releases stalls, wakes the blocked
 * accept with its own connection, then joins the acceptor and every worker.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each path is given a behaviour (serve, fail,
// stall, reset, no length), one thread per connection, one request per connection. Blocking
// Asio sockets, so it runs on Linux and on Windows alike.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumen::test {

// With the defaults (stallAfter npos, no stall flags), the whole reply is sent at once. A
// stallAfter of 0 stops right after the headers.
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
  using tcp = boost::asio::ip::tcp;

  // Binding to port 0 lets the system choose a free port, which local_endpoint reports back.
  // Errors go to ec instead of being thrown.
  LoopbackHttpServer() : acceptor_(io_) {
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    acceptor_.open(loopback.protocol(), ec);
    acceptor_.bind(loopback, ec);
    acceptor_.listen(64, ec);
    port_ = acceptor_.local_endpoint(ec).port();
    acceptorThread_ = std::thread([this] { Accept(); });
  }

  ~LoopbackHttpServer() {
    ReleaseStalls();
    // Stalls are released first so that blocked workers can return and be joined. stopping_ is set
    // before the wake connection, so Accept returns instead of serving it.
    stopping_ = true;
    // A connection of our own wakes the blocked accept, which then sees it is stopping.
    {
      boost::system::error_code ec;
      tcp::socket wake(io_);
      wake.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    }
    acceptorThread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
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
  // Replaces any earlier reply for the path. Paths match exactly, query string included.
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
  // The number of workers waiting in Stall right now, which lets a test see that a client has
  // reached the stall point.
  int Stalled() {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  // A copy of every request path in arrival order, unknown paths included.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      // The socket is shared with the worker's lambda so that it outlives this loop iteration.
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  static bool SendAll(tcp::socket& socket, const char* data, std::size_t size) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(data, size), ec);
    return !ec;
  }

  void Stall(tcp::socket& socket, bool reset) {
    if (reset) {
      // A zero linger makes the later close abort the connection with a reset instead of an
      // orderly end. No waiting happens on this path.
      boost::system::error_code ec;
      socket.set_option(tcp::socket::linger(true, 0), ec);
      return;
    }
    std::unique_lock lock(mutex_);
    ++stalled_;
    // released_ never goes back to false, so any stall after ReleaseStalls passes straight
    // through. Without a release, the wait ends after 60 seconds.
    stallChanged_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    --stalled_;
  }

  void Serve(tcp::socket& socket) {
    std::string request;
    char buffer[4096];
    // Reads only up to the end of the headers; any request body is ignored. On error or close,
    // whatever arrived is parsed.
    while (request.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec || n == 0) break;
      request.append(buffer, n);
    }
    std::string line = request.substr(0, request.find("\r\n"));
    std::size_t a = line.find(' '), b = line.rfind(' ');
    // The path lies between the first and last space: "GET /a HTTP/1.1" gives "/a". A line with
    // fewer than two spaces gives an empty path.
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
    if (reply.stallBeforeHeaders) Stall(socket, reply.resetAtStall);
    // A reset before the headers sends nothing at all.
    if (!(reply.stallBeforeHeaders && reply.resetAtStall)) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n"
                         "Content-Type: application/octet-stream\r\n";
      if (reply.sendLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
      head += "\r\n";
      bool ok = SendAll(socket, head.data(), head.size());
      // With a body of 10 bytes and stallAfter of 3, the first 3 bytes go out, the worker stalls,
      // and the remaining 7 follow unless the stall was a reset.
      std::size_t first = std::min(reply.stallAfter, reply.body.size());
      ok = ok && SendAll(socket, reply.body.data(), first);
      if (ok && reply.stallAfter != std::string::npos) {
        Stall(socket, reply.resetAtStall);
        if (!reply.resetAtStall) SendAll(socket, reply.body.data() + first, reply.body.size() - first);
      }
    }
    boost::system::error_code ec;
    // The send side is shut down before close so the client sees the end of the body. A reset
    // skips this so that close aborts the connection.
    if (!reply.resetAtStall) socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  boost::asio::io_context io_;  // only to make the sockets: every call on them blocks
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptorThread_;
  std::mutex mutex_;
  std::condition_variable stallChanged_;
  bool released_ = false;
  int stalled_ = 0;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace lumen::test
