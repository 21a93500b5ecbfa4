#include "common/net/proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/proxy_auth.h"
#include "common/net/proxy_session.h"
#include "common/net/socket_io.h"

namespace lumen::net {

namespace {
// Chromium opens a handful of connections; this only guards against runaway clients.
constexpr std::size_t kMaxConnections = 256;
}  // namespace

struct LoopbackProxy::Impl {
  explicit Impl(Interceptor& c) : core(c) {}

  void AcceptLoop();
  void Spawn(UniqueFd client);
  void ReapFinished();

  Interceptor& core;
  std::string secret;
  unsigned short port = 0;
  UniqueFd listener;
  UniqueFd stop;  // eventfd: becomes readable, and stays so, when Stop begins
  std::thread acceptor;
  bool running = false;

  std::mutex mutex;  // guards the three below
  std::map<std::uint64_t, std::thread> workers;
  std::vector<std::uint64_t> finished;
  std::uint64_t nextId = 0;
};

void LoopbackProxy::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    ReapFinished();
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 100);
      }
      continue;
    }
    Spawn(std::move(client));
  }
}

void LoopbackProxy::Impl::Spawn(UniqueFd client) {
  std::lock_guard<std::mutex> lock(mutex);
  if (workers.size() >= kMaxConnections) {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(client.get(), kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  std::uint64_t id = nextId++;
  int fd = client.Release();
  try {
    workers.emplace(id, std::thread([this, id, fd] {
      UniqueFd owned(fd);
      SessionContext context{core, secret, stop.get(), SessionLimits{}};
      ServeConnection(owned.get(), context);
      owned.Reset();
      std::lock_guard<std::mutex> done(mutex);
      finished.push_back(id);
    }));
  } catch (const std::system_error&) {
    ::close(fd);  // no thread for it: the client sees the connection close
  }
}

void LoopbackProxy::Impl::ReapFinished() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::uint64_t id : finished) {
      auto it = workers.find(id);
      if (it != workers.end()) {
        joinable.push_back(std::move(it->second));
        workers.erase(it);
      }
    }
    finished.clear();
  }
  for (std::thread& t : joinable) t.join();
}

LoopbackProxy::LoopbackProxy(Interceptor& core) : impl_(std::make_unique<Impl>(core)) {}

LoopbackProxy::~LoopbackProxy() { Stop(); }

bool LoopbackProxy::Start() {
  if (impl_->running) return true;
  std::optional<std::string> secret = MakeProxySecret();
  if (!secret) return false;
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return false;
  std::string error;
  unsigned short port = 0;
  UniqueFd listener = ListenLoopback(port, error);
  if (!listener.valid()) return false;
  impl_->secret = std::move(*secret);
  impl_->stop = std::move(stop);
  impl_->listener = std::move(listener);
  impl_->port = port;
  try {
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
  } catch (const std::system_error&) {
    impl_->listener.Reset();
    impl_->stop.Reset();
    return false;
  }
  impl_->running = true;
  return true;
}

void LoopbackProxy::Stop() {
  if (!impl_->running) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(impl_->stop.get(), &one, sizeof one);
  impl_->acceptor.join();
  impl_->listener.Reset();
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    workers.swap(impl_->workers);
    impl_->finished.clear();
  }
  for (auto& [id, thread] : workers) thread.join();
  impl_->stop.Reset();
  impl_->running = false;
}

std::string LoopbackProxy::ProxyUrl() const {
  return "http://lumen:" + impl_->secret + "@127.0.0.1:" + std::to_string(impl_->port);
}

unsigned short LoopbackProxy::Port() const { return impl_->port; }

}  // namespace lumen::net
