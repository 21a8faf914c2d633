#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "osc/osc.h"
#include "util/log.h"

namespace tavrin {
namespace {

constexpr const char* TARGET = "tavrin::osc";
constexpr const char* THREAD_NAME = "osc-server";
// After a failed receive: a socket that keeps failing must not spin a core
// and flood the log.
constexpr auto RECV_ERROR_BACKOFF = std::chrono::milliseconds(10);

std::string os_error(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Owns a socket descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs on "osc-server" for the rest of the process: one datagram at a time,
// decoded whole before any of its commands is sent, so commands keep the
// order of datagrams and of the messages inside a bundle.
void serve(UniqueFd sock, Sender<OscAppCmd> tx, AllowList allow) {
  alignas(8) uint8_t buf[OSC_RECV_BUFFER_BYTES];
  OscDecoder decoder;
  std::vector<OscAppCmd> cmds;
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      int err = errno;
      if (err == EINTR)
        continue;
      log::error(TARGET, "OSC recv: {}", os_error(err));
      std::this_thread::sleep_for(RECV_ERROR_BACKOFF);
      continue;
    }
    // Refused senders are dropped before a single byte of theirs is parsed.
    if (from_len < sizeof from || from.sin_family != AF_INET || !allow.allows(from.sin_addr))
      continue;
    if (!decoder.decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)), cmds))
      continue;
    for (auto& c : cmds)
      tx.send(std::move(c));  // a gone controller just drops it
  }
}

}  // namespace

Result<void> start_osc_server(uint16_t port, Sender<OscAppCmd> tx, AllowList allow) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0)
    return fail(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(os_error(errno));
  log::info(TARGET, "OSC listening on :{}", port);

  try {
    std::thread t(serve, std::move(sock), std::move(tx), std::move(allow));
    pthread_setname_np(t.native_handle(), THREAD_NAME);
    t.detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  return {};
}

}  // namespace tavrin
