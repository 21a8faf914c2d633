// TerminalGuard: full-screen raw mode for its lifetime.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "termkit/io.h"
#include "termkit/terminal.h"

namespace termkit {

struct TerminalGuard::Saved {
  termios original{};
};

namespace {

Error os_error(const char* what) { return Error{std::string(what) + ": " + std::strerror(errno)}; }

// Splits the terminal's replies to our queries out of `bytes`: a kitty
// keyboard flags reply (CSI ? n u) and the device attributes reply (CSI ? ... c)
// that every terminal sends, which tells us no kitty reply is coming. Returns
// true once the device attributes arrived; anything else is the user typing.
bool take_replies(std::string& bytes, bool& kitty, std::string& typed) {
  bool done = false;
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.compare(i, 3, "\x1b[?") == 0) {
      size_t j = i + 3;
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) ++j;
      if (j >= bytes.size()) break;  // the rest of the reply is still on its way
      if (bytes[j] == 'u') kitty = true;
      if (bytes[j] == 'c') done = true;
      i = j + 1;
      continue;
    }
    if (bytes[i] == '\x1b' && i + 3 > bytes.size() && bytes.compare(i, std::string::npos, "\x1b[?", 0, bytes.size() - i) == 0)
      break;  // maybe the start of a reply
    typed += bytes[i++];
  }
  bytes.erase(0, i);
  return done;
}

}  // namespace

Result<TerminalGuard> TerminalGuard::enter(int in_fd, int out_fd, std::chrono::milliseconds kitty_timeout) {
  if (!::isatty(in_fd)) return std::unexpected(Error{"standard input is not a terminal"});
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(in_fd, &saved->original) != 0) return std::unexpected(os_error("cannot read the terminal mode"));
  termios raw = saved->original;
  ::cfmakeraw(&raw);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) return std::unexpected(os_error("cannot enter raw mode"));

  TerminalGuard g;
  g.saved_ = std::move(saved);
  g.in_fd_ = in_fd;
  g.out_fd_ = out_fd;
  g.active_ = true;  // from here on the destructor puts everything back

  if (auto r = write_all(out_fd, "\x1b[?1049h\x1b[?25l"); !r) return std::unexpected(r.error());

  // Ask for the kitty keyboard flags, then for the device attributes.
  if (auto r = write_all(out_fd, "\x1b[?u\x1b[c"); !r) return std::unexpected(r.error());
  const auto deadline = std::chrono::steady_clock::now() + kitty_timeout;
  std::string replies;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{in_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[256];
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    replies.append(chunk, size_t(n));
    if (take_replies(replies, g.kitty_, g.early_input_)) break;
  }
  g.early_input_ += replies;  // an unfinished reply is handed on and dropped by the decoder
  if (g.kitty_) {
    if (auto r = write_all(out_fd, "\x1b[>1u"); !r) return std::unexpected(r.error());
  }
  return g;
}

TerminalGuard::TerminalGuard(TerminalGuard&& o) noexcept
    : saved_(std::move(o.saved_)),
      in_fd_(o.in_fd_),
      out_fd_(o.out_fd_),
      active_(o.active_),
      suspended_(o.suspended_),
      kitty_(o.kitty_),
      early_input_(std::move(o.early_input_)) {
  o.active_ = false;
}

TerminalGuard::~TerminalGuard() { (void)restore(); }

Result<void> TerminalGuard::restore() {
  if (!active_) return {};
  active_ = false;
  return give_back();
}

Result<void> TerminalGuard::suspend() {
  if (!active_) return {};
  suspended_ = true;
  return give_back();
}

Result<void> TerminalGuard::resume() {
  if (!active_) return {};
  termios raw = saved_->original;
  ::cfmakeraw(&raw);
  if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) return std::unexpected(os_error("cannot enter raw mode"));
  if (auto r = write_all(out_fd_, "\x1b[?1049h\x1b[?25l"); !r) return r;
  // The kitty mode was popped only if we gave the terminal back ourselves.
  if (kitty_ && suspended_) {
    if (auto r = write_all(out_fd_, "\x1b[>1u"); !r) return r;
  }
  suspended_ = false;
  return {};
}

Result<void> TerminalGuard::give_back() {
  // The kitty mode stack belongs to the alternate screen: pop it before leaving.
  if (kitty_) {
    if (auto r = write_all(out_fd_, "\x1b[<u"); !r) return r;
  }
  if (::tcsetattr(in_fd_, TCSANOW, &saved_->original) != 0) return std::unexpected(os_error("cannot leave raw mode"));
  if (auto r = write_all(out_fd_, "\x1b[?1049l"); !r) return r;
  if (auto r = write_all(out_fd_, "\x1b[?25h"); !r) return r;
  return {};
}

}  // namespace termkit
