#pragma once
// Internal helpers shared by the terminal pieces (not part of the public header).
#include <string_view>

#include "termkit/terminal.h"

namespace termkit {

// Writes every byte, retrying on interruption and short writes.
Result<void> write_all(int fd, std::string_view bytes);
Result<Rect> terminal_size(int fd);

}  // namespace termkit
