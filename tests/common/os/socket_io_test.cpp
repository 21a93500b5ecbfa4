// The proxy's socket calls past its event loop, on real loopback connections.
#include "common/os/socket_io.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <thread>

#include "tests/common/net/test_socket.h"

namespace lumen::os {
namespace {

using namespace std::chrono_literals;
using net::FdStream;
using net::kNoSocket;
using net::SocketFd;
using net::UniqueFd;

NativeSocket Native(const UniqueFd& fd) { return static_cast<NativeSocket>(fd.get()); }

// Both ends of a TCP connection on loopback.
struct Connection {
  Connection() {
    std::string error;
    unsigned short port = 0;
    UniqueFd listener = net::ListenLoopback(port, error);
    EXPECT_TRUE(listener.valid()) << error;
    ours = net::ConnectLoopback(port);
    net::error_code ec;
    theirs = net::Accept(listener.get(), kNoSocket, 10s, ec);
    EXPECT_TRUE(ours.valid() && theirs.valid()) << ec.message();
  }
  UniqueFd ours, theirs;
};

// A kept connection is usable while nothing waits in it; unread bytes, a half close and a full
// close each make it unusable.
TEST(SocketIsIdle, OnlyASilentOpenConnection) {
  {
    Connection c;
    EXPECT_TRUE(SocketIsIdle(Native(c.ours)));
  }
  const struct {
    const char* name;
    void (*peer)(UniqueFd& theirs);
  } cases[] = {
      {"unread bytes", [](UniqueFd& theirs) {
         net::error_code ec;
         FdStream(theirs.get(), kNoSocket, 10s).WriteAll("x", ec);
       }},
      {"half closed", [](UniqueFd& theirs) { net::ShutdownSending(theirs.get()); }},
      {"closed", [](UniqueFd& theirs) { theirs.Reset(); }},
  };
  for (const auto& c : cases) {
    Connection connection;
    c.peer(connection.theirs);
    // Until it has arrived.
    EXPECT_FALSE(net::StaysQuiet(connection.ours.get(), 10s)) << c.name;
    EXPECT_FALSE(SocketIsIdle(Native(connection.ours))) << c.name;
  }
}

TEST(ReserveAddressExclusively, NoOtherSocketTakesTheListeningPort) {
#ifdef _WIN32
  const SOCKET first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const auto close = [](SOCKET s) { ::closesocket(s); };
  using Length = int;
#else
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto close = [](int s) { ::close(s); };
  using Length = socklen_t;
#endif
  ASSERT_TRUE(ReserveAddressExclusively(static_cast<NativeSocket>(first)));
#ifdef _WIN32
  // Under Wine a port in use is refused whatever the option says (Linux's rule): what the
  // socket records is checked too.
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(first, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size), 0);
  EXPECT_TRUE(exclusive);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(first, 4), 0);
  Length length = sizeof address;
  ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The way a program takes over a port in use where the owner allows it.
  const int on = 1;
  ::setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  EXPECT_NE(::bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(second);
  close(first);
}

#ifndef _WIN32
std::string ReadExactly(SocketFd fd, std::size_t size) {
  FdStream stream(fd, kNoSocket, 10s);
  std::string all(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    net::error_code ec;
    const std::size_t n = stream.ReadSome(all.data() + got, size - got, ec);
    if (ec) break;
    got += n;
  }
  all.resize(got);
  return all;
}

// What goes, goes at once: a socket the peer does not read from takes what fits and the rest is
// left to the caller, a closed peer takes nothing, and neither waits or raises SIGPIPE.
TEST(SendWithoutWaiting, SendsWhatFitsAndNeverWaits) {
  Connection c;
  // Blocking, as a socket the event loop has not touched may be: only the call must not wait.
  ASSERT_EQ(::fcntl(c.ours.get(), F_SETFL, ::fcntl(c.ours.get(), F_GETFL) & ~O_NONBLOCK), 0);
  EXPECT_EQ(SendWithoutWaiting(Native(c.ours), "hello", 5), 5u);
  EXPECT_EQ(ReadExactly(c.theirs.get(), 5), "hello");
  const std::string chunk(1 << 20, 'x');
  std::size_t sent = 0, last = chunk.size();
  for (int i = 0; i < 256 && last == chunk.size(); ++i) {
    last = SendWithoutWaiting(Native(c.ours), chunk.data(), chunk.size());
    sent += last;
  }
  EXPECT_LT(last, chunk.size()) << "256 MiB went into one socket's buffer";
  EXPECT_GT(sent, 0u);
  c.theirs.Reset();
  // The first send after the close may still be taken; the ones after it meet the reset.
  for (int i = 0; i < 3; ++i) SendWithoutWaiting(Native(c.ours), "x", 1);
  EXPECT_EQ(SendWithoutWaiting(Native(c.ours), "x", 1), 0u);
}

// A body moved from one connection to another through the kernel arrives whole and in order;
// the sender's end ends it.
TEST(SocketPipe, MovesABodyBetweenConnections) {
  Connection from, to;
  SocketPipe pipe;
  ASSERT_TRUE(pipe.Open());
  ASSERT_GT(pipe.capacity(), 0u);
  std::string body(3 * pipe.capacity() + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  std::string received;
  std::thread reader([&] { received = ReadExactly(to.theirs.get(), body.size()); });
  std::thread writer([&] {
    net::error_code ec;
    FdStream(from.theirs.get(), kNoSocket, 10s).WriteAll(body, ec);
  });
  std::size_t left = body.size(), inPipe = 0;
  bool failed = false;
  const auto until = net::Clock::now() + 20s;
  while ((left > 0 || inPipe > 0) && !failed && net::Clock::now() < until) {
    std::size_t moved = 0;
    if (left > 0 && inPipe < pipe.capacity()) {
      const SocketPipe::Step step = pipe.Fill(Native(from.ours), std::min(left, pipe.capacity() - inPipe));
      failed |= step.kind == SocketPipe::Step::kEnded || step.kind == SocketPipe::Step::kFailed;
      left -= step.bytes;
      inPipe += step.bytes;
      moved += step.bytes;
    }
    if (inPipe > 0) {
      const SocketPipe::Step step = pipe.Drain(Native(to.ours), inPipe, left > 0);
      failed |= step.kind == SocketPipe::Step::kEnded || step.kind == SocketPipe::Step::kFailed;
      inPipe -= step.bytes;
      moved += step.bytes;
    }
    if (moved == 0) std::this_thread::sleep_for(1ms);
  }
  // The reader and writer give up on their own within 10 s should the pipe have stopped.
  writer.join();
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(left + inPipe, 0u);
  EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
  from.theirs.Reset();
  ASSERT_FALSE(net::StaysQuiet(from.ours.get(), 10s));
  EXPECT_EQ(pipe.Fill(Native(from.ours), 1).kind, SocketPipe::Step::kEnded);
}
#else
// Winsock has neither: the proxy sends the whole answer from its event loop and copies bodies.
TEST(SendWithoutWaiting, SendsNothingOnWindows) {
  Connection c;
  EXPECT_EQ(SendWithoutWaiting(Native(c.ours), "hello", 5), 0u);
  EXPECT_TRUE(net::StaysQuiet(c.theirs.get(), 100ms));
}

TEST(SocketPipe, IsNotThereOnWindows) {
  SocketPipe pipe;
  EXPECT_FALSE(pipe.Open());
}
#endif

}  // namespace
}  // namespace lumen::os
