// EventReader: key and resize events from the terminal, with a timeout.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "termkit/io.h"
#include "termkit/terminal.h"

namespace termkit {

// Merges decoded keys and terminal size changes into one event stream with a timeout. Bytes read
// from the descriptor go into the decoder, and keys already finished are handed out before the
// size is checked or more input is awaited. A resize is found by comparing with the last size
// seen, first taken here. partial_since_ times held bytes, so a lone ESC can be told from the
// start of a sequence.
EventReader::EventReader(int in_fd, std::string early_input) : fd_(in_fd) {
  if (auto size = terminal_size(fd_)) {
    width_ = size->width;
    height_ = size->height;
  }
  if (!early_input.empty()) {
    decoder_.feed(early_input);
    if (decoder_.has_partial()) partial_since_ = std::chrono::steady_clock::now();
  }
}

Result<std::optional<Event>> EventReader::poll_event(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  auto resized = [&]() -> std::optional<Event> {
    // A failed size query counts as no change and does not end the wait.
    auto size = terminal_size(fd_);
    if (!size || (size->width == width_ && size->height == height_)) return std::nullopt;
    width_ = size->width;
    height_ = size->height;
    return Event{ResizeEvent{width_, height_}};
  };
  for (;;) {
    if (auto key = decoder_.next()) return Event{*key};
    if (auto r = resized()) return r;
    const auto now = clock::now();
    auto decide_at = clock::time_point::max();
    if (decoder_.has_partial()) {
      if (!partial_since_) partial_since_ = now;
      decide_at = *partial_since_ + ESC_WAIT;
      if (now >= decide_at) {
        // A lone ESC becomes a key here and the next round returns it; if the flush yields
        // nothing, waiting goes on until the deadline.
        decoder_.flush();
        partial_since_.reset();
        continue;
      }
    }
    if (now >= deadline) return std::optional<Event>{};
    const auto wait = std::min(deadline, decide_at) - now;
    // Rounded up: 0.4 ms left would otherwise become a zero timeout and spin until it had passed.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(ms.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{std::string("waiting for input failed: ") + std::strerror(errno)});
    }
    if (r == 0) continue;
    char chunk[1024];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(Error{std::string("reading input failed: ") + std::strerror(errno)});
    }
    if (n == 0) return std::unexpected(Error{"the terminal closed its input"});
    decoder_.feed(std::string_view(chunk, size_t(n)));
    if (decoder_.has_partial())
      partial_since_ = clock::now();  // the wait counts from the last byte
    else
      partial_since_.reset();
  }
}

}  // namespace termkit
