// What request bodies held by the bridge cost in memory. N clients each send a body of S MiB
// through the loopback proxy to the Mac core, whose handler holds the first request until all N
// have been handed over (the others wait in the core's queue). The process's resident memory
// then, less what it was before, is what holding N bodies costs; over N times S it should be
// about 1. A copy of each body on the way in shows as 2, two copies as 3.
//   build/bin/lumen_bench_body_memory [N=3] [S=40]   (N times S within the 128 MiB allowance)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/proxy.h"
#include "common/net/proxy_auth.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/bridge/qsb_request_handler.h"
#include "mac/bridge/qsb_request_router.h"

namespace {

using namespace std::chrono_literals;

// "VmRSS" (now) or "VmHWM" (the peak) of this process, in KiB.
long MemoryKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Holds each request until released (at most a minute), then answers with its body's size.
class HoldingHandler : public lumen::mac::QSBRequestHandlerBase {
 public:
  HoldingHandler() : QSBRequestHandlerBase("/hold") {}
  lumen::mac::QSBResponsePtr processRequest(const lumen::mac::URLRequest& request) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [this] { return released_; });
    return lumen::mac::QSBRequestResponse::initWithContentTypeData(
        std::string("text/plain"), std::to_string(request.body.size()));
  }
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return entered_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// The Mac core, counting the requests the proxy has handed over.
class CountingCore : public lumen::net::Interceptor {
 public:
  void Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) override {
    core_.Intercept(std::move(request), std::move(done));
    ++handed;
  }
  bool Claims(const std::string& url) const override { return core_.Claims(url); }
  bool Shutdown(std::chrono::milliseconds bound) override { return core_.Shutdown(bound); }
  std::atomic<int> handed{0};

 private:
  lumen::mac::MacInterceptor core_;
};

int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 40;
  const std::size_t size = mib << 20;
  if (count < 1 || mib < 1) {
    std::fprintf(stderr, "usage: %s [N] [S MiB]\n", argv[0]);
    return 2;
  }
  ::setenv("XDG_CONFIG_HOME", "/nonexistent-lumen-bench", 1);  // no debug logging
  lumen::mac::CameraURLProtocol::registerProtocol();
  auto handler = std::make_shared<HoldingHandler>();
  lumen::mac::QSBRequestRouter::sharedRouter().registerHandler(handler);
  CountingCore core;
  lumen::net::LoopbackProxy proxy(core);
  if (!proxy.Start()) {
    std::fprintf(stderr, "the proxy does not start\n");
    return 1;
  }
  const std::string url = proxy.ProxyUrl();
  const std::string secret = url.substr(13, url.find('@') - 13);
  const std::string head = "POST http://localhost/ferrolinksvc/hold HTTP/1.1\r\nHost: localhost\r\n"
                           "Proxy-Authorization: Basic " +
                           lumen::net::Base64Encode("lumen:" + secret) +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
                           "\r\n\r\n";
  const std::string body(size, 'b');  // one copy, shared by the clients: part of the baseline
  std::this_thread::sleep_for(200ms);
  const long before = MemoryKiB("VmRSS");

  std::vector<std::string> answers(static_cast<std::size_t>(count));
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      int fd = Connect(proxy.Port());
      if (fd < 0) return;
      if (SendAll(fd, head.data(), head.size()) && SendAll(fd, body.data(), body.size())) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answers[static_cast<std::size_t>(i)].append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  bool held = handler->WaitEntered(1);
  for (int i = 0; i < 6000 && core.handed < count; ++i) std::this_thread::sleep_for(10ms);
  held = held && core.handed == count;
  std::this_thread::sleep_for(200ms);
  const long holding = MemoryKiB("VmRSS");
  const long peak = MemoryKiB("VmHWM");
  handler->Release();
  for (auto& t : clients) t.join();
  proxy.Stop();
  if (!held) {
    std::fprintf(stderr, "the core got %d of %d bodies\n", core.handed.load(), count);
    return 1;
  }
  int answered = 0;
  for (const auto& a : answers) answered += a.rfind("HTTP/1.1 200 ", 0) == 0;
  const double bodiesKiB = static_cast<double>(count) * static_cast<double>(size) / 1024.0;
  std::printf("bodies_held %d x %zu MiB, answered %d\n", count, mib, answered);
  std::printf("resident_while_held_mib %.1f\n", static_cast<double>(holding - before) / 1024.0);
  std::printf("resident_while_held_per_body_ratio %.2f\n", static_cast<double>(holding - before) / bodiesKiB);
  std::printf("peak_resident_per_body_ratio %.2f\n", static_cast<double>(peak - before) / bodiesKiB);
  return answered == count ? 0 : 1;
}
