/*
 * Sends log messages through one spdlog logger per target, all sharing a single file sink, behind
 * a filter parsed from a directive list. init() opens and checks the file, builds the sink and
 * puts it into the shared State together with the filter; until that has succeeded, enabled()
 * answers false and write() drops the message. Callers ask enabled() first, because write() does
 * not consult the filter itself. State's shared mutex guards the sink, the filter and the logger
 * map, while the sink's own mutex orders the output.
 */
#include "util/log.h"

#include <fcntl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tavrin::log {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Case does not matter, but the whole text must match: "WARN" works, while "warning", an empty
// text or one with spaces around it gives nullopt. parse_filter() therefore trims first.
std::optional<Level> parse_level(std::string_view s) {
  auto l = lower(s);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Rejecting the empty text keeps the empty target reserved for directives without one, so "=info"
// is invalid rather than a new default.
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// Writes whole lines to the descriptor; the base sink's mutex serialises them.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // The sink owns the descriptor. Loggers share the sink, so it closes only when the last of them
  // has let go.
  ~FdSink() override { ::close(fd_); }

 protected:
  // The base class calls this with its mutex held. The line is formatted completely before the
  // loop, which is needed because write() may accept only part of it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses log lines, never the program
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Nothing is buffered in the process, so there is nothing to flush.
  void flush_() override {}

 private:
  int fd_;
};

// "WARN", not spdlog's "warning".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view s = "INFO";
    switch (msg.level) {
      case spdlog::level::err: s = "ERROR"; break;
      case spdlog::level::warn: s = "WARN"; break;
      case spdlog::level::info: s = "INFO"; break;
      case spdlog::level::debug: s = "DEBUG"; break;
      case spdlog::level::trace: s = "TRACE"; break;
      // Critical and off have no name of their own here and print as ERROR.
      default: s = "ERROR"; break;
    }
    dest.append(s.data(), s.data() + s.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// A cast would not do: Level grows with verbosity (Error is 1, Trace is 5), while spdlog's numbers
// grow with severity.
spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

struct State {
  std::shared_mutex mu;
  std::shared_ptr<FdSink> sink;
  Filter filter;
  // The transparent comparator lets write() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Never destroyed: detached threads (engine, loaders, PipeWire's) may still
// log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

// The last directive without a target sets the base level, then the longest matching prefix
// overrides it wherever it stands in the list. With "tavrin::audio=info,warn", "tavrin::audio"
// gets Info and "tavrin::app" gets Warn. Prefixes are compared as plain text, not by "::" parts.
Level Filter::level_for(std::string_view target) const {
  Level level = Level::Error;  // default: errors only
  for (const auto& d : directives) {
    if (d.target.empty()) level = d.level;
  }
  size_t best = 0;
  for (const auto& d : directives) {
    // Only shorter targets are skipped, so of two equally long matches the later one wins.
    if (d.target.empty() || d.target.size() < best) continue;
    if (target.substr(0, d.target.size()) == d.target) {
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

Filter parse_filter(std::string_view text, std::vector<std::string>* warnings) {
  Filter f;
  size_t start = 0;
  // An end at text.size() still gives one last, empty item, which is skipped; the step to comma +
  // 1 then ends the loop. "warn," yields "warn" (start becomes 5) and an empty item (start becomes
  // 6).
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so "debug" alone is a level and cannot be a bare target.
      if (auto l = parse_level(item)) {
        f.directives.push_back({"", *l});
      } else if (is_target(item)) {
        f.directives.push_back({std::string(item), Level::Trace});  // a bare target enables it fully
      } else if (warnings) {
        warnings->push_back(fmt::format("ignoring invalid log directive '{}'", item));
      }
      continue;
    }
    // The split is at the first '=', so "a=b=info" leaves "b=info" as the level and is rejected.
    auto target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!is_target(target) || !level) {
      if (warnings) warnings->push_back(fmt::format("ignoring invalid log directive '{}'", item));
      continue;
    }
    f.directives.push_back({std::string(target), *level});
  }
  return f;
}

Result<int> open_log_file(const std::string& path) {
  // O_TRUNC is absent because the file must not be emptied before the checks on the opened
  // descriptor have passed. On success the caller owns the descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_APPEND, 0600);
  if (fd < 0) {
    // Saved at once, since building the strings below may change errno.
    int e = errno;
    // ELOOP: a symbolic link; ENXIO: a FIFO or socket nobody reads.
    std::string why = e == ELOOP || e == ENXIO ? "a foreign file is in the way (not a regular file of this user with a single link)"
                                               : std::strerror(e);
    return std::unexpected(Error{fmt::format("cannot create log file {}", path), {why}});
  }
  struct stat st {};
  // A second link would make the truncation below cut one of the user's own
  // files that someone linked here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(Error{fmt::format("cannot create log file {}", path),
                                 {"a foreign file is in the way (not a regular file of this user with a single link)"}});
  }
  // Works on the descriptor just checked, so a path replaced in the meantime cannot redirect the
  // truncation.
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(Error{fmt::format("cannot truncate log file {}", path), {std::strerror(e)}});
  }
  // Back to blocking writes: O_NONBLOCK only guarded the open against a FIFO.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The steps that can report failure come before the lock, so after an error a previously installed
// sink and filter stay in use.
Result<void> init(const std::string& path, Filter filter) {
  auto fd = open_log_file(path);
  if (!fd) return std::unexpected(fd.error());
  auto sink = std::make_shared<FdSink>(*fd);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flag must be registered before set_pattern() compiles the pattern, or "%*" would not reach
  // LevelFlag. The literal Z holds because the formatter uses UTC.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  sink->set_formatter(std::move(formatter));
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.sink = std::move(sink);
  s.filter = std::move(filter);
  // Cached loggers still point at the previous sink; kept, they would go on writing to the old
  // file.
  s.loggers.clear();
  return {};
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  if (!s.sink) return false;
  // Lower numbers are more severe: under Info (3), Warn (2) passes and Debug (4) does not. Off is
  // 0 and would pass every comparison, hence the separate test.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(s.filter.level_for(target));
}

// A known target needs only the shared lock; the exclusive one is taken for a target's first
// message. The output itself happens after both are released, so a slow disk does not hold up
// init() or enabled().
void write(std::string_view target, Level level, std::string_view message) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::shared_lock lock(s.mu);
    if (!s.sink) return;
    if (auto it = s.loggers.find(target); it != s.loggers.end()) logger = it->second;
  }
  if (!logger) {
    std::unique_lock lock(s.mu);
    if (!s.sink) return;
    // Another thread may have created the logger between the two locks, so the slot is tested
    // again before it is filled.
    auto& slot = s.loggers[std::string(target)];
    if (!slot) {
      slot = std::make_shared<spdlog::logger>(std::string(target), s.sink);
      slot->set_level(spdlog::level::trace);  // our own filter decides
    }
    logger = slot;
  }
  // Passed as an argument, not as the format, so braces in the message are printed as they are.
  logger->log(to_spd(level), "{}", message);
}

}  // namespace tavrin::log
