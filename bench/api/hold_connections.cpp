// Holds many idle keep-alive connections to an HTTP server on 127.0.0.1, for
// bench/api.sh: each sends one GET, reads its answer and then stays open.
// Prints "held N" once they all are, and closes them when standard input ends.
// Usage: hold_connections PORT COUNT PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: hold_connections PORT COUNT PATH\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  char buf[65536];
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      std::fprintf(stderr, "send %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    // One read holds the whole small answer; 10 s at most.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::fprintf(stderr, "answer %d: none\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("held %d\n", count);
  std::fflush(stdout);
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
