// The loopback proxy's request parsing through a real session: each input is the byte stream of
// one client connection to a running proxy (small limits), sent whole and then closed for
// writing, so the session ends when the bytes run out and no input waits for a deadline.
// "@AUTH@" in the input stands for the proxy's credentials, so that inputs can get past the
// challenge. Every request is answered by a stand-in core, never declined, so nothing is fetched.
// When the process may have a network of its own (root), it runs in a fresh one: a CONNECT to
// loopback then reaches nothing outside this process. Otherwise inputs naming CONNECT are skipped.
// Whatever comes back must be HTTP responses, and the connection must end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/bridge.h"
#include "common/net/handler_thread.h"
#include "common/net/page_policy.h"
#include "common/net/proxy.h"
#include "common/net/proxy_auth.h"

namespace net = lumen::net;

namespace {

// Answers every request on its own thread, as a flavour's core does, with what it received.
class EchoCore : public net::Interceptor {
 public:
  void Intercept(net::BridgeRequest request, net::Completion done) override {
    auto shared = std::make_shared<net::Completion>(std::move(done));
    auto req = std::make_shared<net::BridgeRequest>(std::move(request));
    thread_.Post(
        [shared, req] {
          net::BridgeAnswer answer;
          answer.headers.emplace_back("Content-Type", "text/plain");
          answer.body = req->method + " " + std::to_string(req->url.size()) + " " +
                        std::to_string(req->body.size()) + "\n";
          (*shared)(std::move(answer));
        },
        [shared] { (*shared)(net::Declined{}); });
  }
  bool Claims(const std::string& url) const override {
    return url.find("/ferrolinksvc/") != std::string::npos;
  }

 private:
  net::HandlerThread thread_;
};

bool g_ownNetwork = false;
unsigned short g_port = 0;
std::string g_credentials;
EchoCore* g_core = nullptr;
net::LoopbackProxy* g_proxy = nullptr;

// A network namespace of our own has only a loopback interface, and it starts down.
bool OwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

std::string Substitute(std::string_view input) {
  std::string out;
  out.reserve(input.size() + g_credentials.size());
  for (std::size_t at = 0;;) {
    std::size_t mark = input.find("@AUTH@", at);
    out.append(input.substr(at, mark - at));
    if (mark == std::string_view::npos) break;
    out += g_credentials;
    at = mark + 6;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ownNetwork = OwnNetwork();
  if (!g_ownNetwork)
    std::fprintf(stderr, "fuzz_proxy_session: no network of its own; inputs with CONNECT are skipped\n");
  net::ProxyLimits limits;
  limits.requestHead = std::chrono::milliseconds(500);
  limits.wholeRequest = std::chrono::milliseconds(500);
  limits.idle = std::chrono::milliseconds(500);
  limits.originConnect = std::chrono::milliseconds(200);
  limits.originIdle = std::chrono::milliseconds(200);
  limits.tunnelIdle = std::chrono::milliseconds(200);
  limits.maxHeader = 2048;
  limits.maxBody = 4096;
  limits.maxConnections = 4;
  limits.maxUnauthenticated = 4;
  limits.unauthenticated = std::chrono::milliseconds(500);
  limits.threads = 1;
  g_core = new EchoCore;
  // No maker's domains: loopback is the only place a page may come from.
  g_proxy = new net::LoopbackProxy(*g_core, limits, net::PagePolicy({}, {}));
  if (!g_proxy->Start()) std::abort();
  g_port = g_proxy->Port();
  const std::string url = g_proxy->ProxyUrl();  // http://lumen:SECRET@127.0.0.1:PORT
  const std::size_t colon = url.find(':', 7), at = url.find('@');
  g_credentials = "Basic " + net::Base64Encode("lumen:" + url.substr(colon + 1, at - colon - 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!g_ownNetwork && raw.find("CONNECT") != std::string_view::npos) return 0;
  const std::string input = Substitute(raw);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(g_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();

  // Writes and reads interleaved, so a session that answers early never blocks on a full buffer.
  std::string reply;
  std::size_t sent = 0;
  bool writing = true;
  if (input.empty()) {
    shutdown(fd, SHUT_WR);
    writing = false;
  }
  char buffer[16384];
  for (;;) {
    pollfd watch{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // Far beyond any limit above: a session still open after this has hung.
    if (poll(&watch, 1, 5000) <= 0) std::abort();
    if (writing && (watch.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) writing = false;  // the session closed: it read enough
      if (sent == input.size()) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (watch.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Closed with a reset: no TIME_WAIT left behind per input, so ports never run out.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);

  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
