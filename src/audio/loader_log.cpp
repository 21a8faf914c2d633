// FFmpeg and TagLib print diagnostics to stderr by default, which would tear
// the full-screen UI apart; both are routed into our log file instead.
extern "C" {
#include <libavutil/log.h>
}

#include <taglib/tdebuglistener.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "audio/loader_internal.h"
#include "util/log.h"

namespace tavrin::loader {
namespace {

constexpr const char* FFMPEG_TARGET = "ffmpeg";
constexpr const char* TAGLIB_TARGET = "taglib";

// FFmpeg's INFO is what its command-line tools print about a file ("651
// bytes of comment header remain" on many Ogg files): chatter to us, so it
// goes below our INFO, which is kept for the program's own events.
log::Level level_of(int av_level) {
  if (av_level <= AV_LOG_ERROR)
    return log::Level::Error;
  if (av_level <= AV_LOG_WARNING)
    return log::Level::Warn;
  if (av_level <= AV_LOG_DEBUG)
    return log::Level::Debug;
  return log::Level::Trace;
}

// FFmpeg may log from any thread, and a message can arrive in pieces that
// end in a newline only at the last one: each thread assembles its own line.
void ffmpeg_log(void* avcl, int av_level, const char* fmt, va_list args) {
  if (av_level > AV_LOG_DEBUG)
    return;  // trace output is per sample: never useful here
  log::Level level = level_of(av_level);
  if (!log::enabled(FFMPEG_TARGET, level))
    return;
  thread_local int print_prefix = 1;
  thread_local std::string pending;
  char line[1024];
  va_list copy;
  va_copy(copy, args);
  int n = av_log_format_line2(avcl, av_level, fmt, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  if (n < 0)
    return;
  pending += line;
  if (pending.size() > 8192)
    pending.resize(8192);  // a runaway line without newline
  if (!pending.empty() && pending.back() == '\n') {
    pending.pop_back();
    if (!pending.empty())
      log::write(FFMPEG_TARGET, level, to_valid_utf8(pending));
    pending.clear();
  }
}

class TagLibLog final : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String& msg) override {
    if (!log::enabled(TAGLIB_TARGET, log::Level::Debug))
      return;
    std::string text = to_valid_utf8(msg.to8Bit(true));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (!text.empty())
      log::write(TAGLIB_TARGET, log::Level::Debug, text);
  }
};

}  // namespace

void route_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback(ffmpeg_log);
    static TagLibLog taglib_log;
    TagLib::setDebugListener(&taglib_log);
  });
}

}  // namespace tavrin::loader
