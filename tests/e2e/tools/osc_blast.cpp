// Sends one OSC message COUNT times, as fast as the socket takes it, from a
// chosen local address (oscsend cannot pick its source, and starting it
// 100,000 times would measure process start-up rather than tavrin).
//
//   osc_blast FROM_IP PORT COUNT PATH [ARG...]    ARG: f:1.5 d:1.25 i:3 s:text
//
// Prints the number of datagrams the kernel accepted.
#include <arpa/inet.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: osc_blast FROM_IP PORT COUNT PATH [f:1.5|d:1.25|i:3|s:text ...]\n");
    return 2;
  }
  lo_message m = lo_message_new();
  for (int i = 5; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strlen(a) < 2 || a[1] != ':') {
      std::fprintf(stderr, "osc_blast: bad argument %s\n", a);
      return 2;
    }
    switch (a[0]) {
      case 'f':
        lo_message_add_float(m, std::strtof(a + 2, nullptr));
        break;
      case 'd':
        lo_message_add_double(m, std::strtod(a + 2, nullptr));
        break;
      case 'i':
        lo_message_add_int32(m, std::atoi(a + 2));
        break;
      case 's':
        lo_message_add_string(m, a + 2);
        break;
      default:
        std::fprintf(stderr, "osc_blast: bad type in %s\n", a);
        return 2;
    }
  }
  size_t size = lo_message_length(m, argv[4]);
  std::vector<char> bytes(size);
  lo_message_serialise(m, argv[4], bytes.data(), &size);
  lo_message_free(m);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (fd < 0 || inet_pton(AF_INET, argv[1], &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    std::perror("osc_blast: source address");
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  long count = std::atol(argv[3]), sent = 0;
  for (long i = 0; i < count; ++i) {
    if (::sendto(fd, bytes.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(size)) {
      ++sent;
    }
  }
  std::printf("%ld\n", sent);
  ::close(fd);
  return 0;
}
