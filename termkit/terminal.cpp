// Terminal: frame drawing over a file descriptor.
#include "termkit/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "termkit/io.h"

namespace termkit {

// Loops because write may accept only part of the bytes; on an error, earlier parts may already
// have been sent.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor is full: wait up to 100 ms for room instead of spinning. The
      // result is not needed, since write is tried again either way.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return std::unexpected(Error{std::string("writing to the terminal failed: ") + std::strerror(errno)});
  }
  return {};
}

Result<Rect> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0)
    return std::unexpected(Error{std::string("cannot read the terminal size: ") + std::strerror(errno)});
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

Result<Terminal> Terminal::create(int out_fd) {
  Terminal t;
  t.fd_ = out_fd;
  auto size = t.query_size();
  if (!size) return std::unexpected(size.error());
  t.current_.resize(*size);
  t.previous_.resize(*size);
  return t;
}

Terminal Terminal::headless(uint16_t width, uint16_t height) {
  Terminal t;
  t.current_.resize(Rect{0, 0, width, height});
  t.previous_.resize(Rect{0, 0, width, height});
  return t;
}

Result<Rect> Terminal::query_size() const {
  // Without a descriptor the current size is the answer, so draw never sees a resize.
  if (fd_ < 0) return current_.area();
  return terminal_size(fd_);
}

Result<void> Terminal::draw(const std::function<void(Buffer&)>& paint) {
  auto size = query_size();
  if (!size) return std::unexpected(size.error());
  if (!(*size == current_.area())) {
    // Both buffers change together because diff_buffers needs them to have the same area.
    current_.resize(*size);
    previous_.resize(*size);
    full_repaint_ = true;
  }
  // After the last swap this buffer holds an older frame, so it is blanked before painting.
  current_.reset();
  paint(current_);

  out_.clear();
  out_ += "\x1b[?2026h";
  // Length of the opening marker alone; if nothing is added after it, the frame is dropped. A full
  // repaint adds its clear sequence, so it is still written.
  const size_t empty_len = out_.size();
  if (full_repaint_) {
    // Start from a known blank screen: no style, cursor hidden, all cleared.
    out_ += "\x1b[0m\x1b[?25l\x1b[2J";
    // Matches the screen just cleared, so the diff emits whatever differs from blank.
    previous_.reset();
    full_repaint_ = false;
  }
  diff_buffers(previous_, current_, out_);
  // The painted frame becomes the baseline for the next diff.
  std::swap(previous_, current_);
  if (out_.size() == empty_len) {
    out_.clear();  // nothing changed: nothing to write
    return {};
  }
  out_ += "\x1b[?2026l";
  if (fd_ < 0) return {};
  return write_all(fd_, out_);
}

}  // namespace termkit
