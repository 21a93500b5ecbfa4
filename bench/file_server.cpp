// A loopback HTTP server for benchmarks: serves the files of one folder with their length,
// straight from the page cache (sendfile), one thread per connection. Prints "PORT=<n>" first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

void Serve(int fd, std::string root) {
  std::string request;
  char buffer[8192];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t a = request.find(' '), b = request.find(' ', a + 1);
  std::string path = a != std::string::npos && b != std::string::npos ? request.substr(a + 1, b - a - 1) : "";
  int file = -1;
  struct stat st {};
  if (path.size() > 1 && path.find("..") == std::string::npos)
    file = ::open((root + path).c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    const char* missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, missing, std::char_traits<char>::length(missing), MSG_NOSIGNAL);
  } else {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      off_t offset = 0;
      while (offset < st.st_size) {
        ssize_t n = ::sendfile(fd, file, &offset, static_cast<std::size_t>(st.st_size - offset));
        if (n <= 0) break;
      }
    }
  }
  if (file >= 0) ::close(file);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr, "Usage: %s FOLDER\nServes FOLDER on 127.0.0.1.\n", argv[0]);
    return argc == 2 ? 0 : 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT=%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(Serve, fd, std::string(argv[1])).detach();
  }
}
