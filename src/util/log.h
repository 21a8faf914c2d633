#pragma once
// The program's log: one line per event in a file, "timestamp LEVEL target: message".
//
// Targets are module paths ("tavrin", "tavrin::app", "tavrin::audio",
// "tavrin::osc", and "ffmpeg" / "pipewire" for the libraries routed in). The
// filter is a list of directives ("warn", "tavrin::audio=info", "off", ...);
// the longest matching target prefix decides. Writes are serialised by the
// sink's lock. Never call from the real-time thread.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tavrin::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr const char* LOG_PATH = "/tmp/tavrin.log";
inline constexpr const char* FILTER_ENV = "TAVRIN_LOG";

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct Filter {
  std::vector<Directive> directives;
  Level level_for(std::string_view target) const;
};

// Parses a directive list. Unparsable directives are skipped and described
// in `warnings`. No valid directive at all gives the default: errors only.
Filter parse_filter(std::string_view text, std::vector<std::string>* warnings);

// Opens `path` safely (no links, no FIFOs, only a regular file we own),
// truncates it and installs the process-wide logger with `filter`.
Result<void> init(const std::string& path, Filter filter);

// Opens the file the same way without installing anything; for tests.
Result<int> open_log_file(const std::string& path);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Error)) write(target, Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Warn)) write(target, Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Info)) write(target, Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tavrin::log
