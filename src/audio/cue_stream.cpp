#include "audio/cue_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <cstdlib>

#include "audio/cue_mix.h"
#include "audio/messages.h"
#include "audio/stream_buffer.h"
#include "util/log.h"

namespace tavrin {
namespace {

constexpr const char* TARGET = "tavrin::audio";

CueTapList taps_of(const DeckList& decks) {
  CueTapList taps{};
  for (size_t i = 0; i < DECK_COUNT; ++i)
    taps[i] = decks[i] ? &decks[i]->cue_tap : nullptr;
  return taps;
}

}  // namespace

struct CueStream::Impl {
  Impl(pw_core* c, const DeckList& d, const DeckParamsList& p, std::optional<std::string> to)
      : core(c), decks(d), mix(p, taps_of(d)), sink(std::move(to)) {}
  ~Impl() { drop(); }

  pw_core* core;
  // Keeps the decks (and so their rings) alive as long as the stream reads them.
  DeckList decks;
  CueMix mix;
  std::optional<std::string> sink;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Engine thread only: the stream was refused or lost its sink (a named
  // sink missing or gone), since when, and whether that was logged.
  bool broken = false;
  std::chrono::steady_clock::time_point broken_at{};
  bool break_logged = false;

  void drop() {
    if (stream) {
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);  // waits until the real-time thread is off it
      stream = nullptr;
    }
  }

  Result<void> connect();

  // The real-time side: the same adapter as a deck's, filled by the mix.
  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    fill_stream_buffer(self->stream,
                       [self](float* out, uint32_t n) { self->mix.render(out, n, std::chrono::steady_clock::now()); });
  }

  // On the engine thread (the main loop). A named sink that is missing makes
  // the session manager refuse the stream rather than send it elsewhere:
  // that is logged once, and tick() tries again now and then, so the cue
  // output comes when the headphones do. The decks play on throughout.
  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED) {
      if (self->break_logged)
        log::info(TARGET, "Cue output to {} is back", self->sink ? *self->sink : "(unlinked)");
      self->break_logged = false;
      return;
    }
    if (state != PW_STREAM_STATE_ERROR && !(state == PW_STREAM_STATE_UNCONNECTED && self->sink))
      return;
    if (!self->broken)
      self->broken_at = std::chrono::steady_clock::now();
    self->broken = true;
    if (!self->break_logged)
      log::warn(TARGET, "Cue output to {}: {}; trying again every {} s", self->sink ? *self->sink : "(unlinked)",
                error ? error : "not connected", CUE_RETRY_INTERVAL.count());
    self->break_logged = true;
  }
};

namespace {

const pw_stream_events CUE_EVENTS = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = CueStream::Impl::on_process;
  e.state_changed = CueStream::Impl::on_state_changed;
  return e;
}();

}  // namespace

Result<void> CueStream::Impl::connect() {
  pw_properties* props = playback_properties(CUE_NODE_NAME);
  if (!props)
    return fail("Creation failed");
  pw_properties_set(props, PW_KEY_MEDIA_NAME, CUE_MEDIA_NAME);
  // Never the default sink as a fallback: not when the named sink is
  // missing, not when it goes away later, not without a name.
  pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  if (sink) {
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink->c_str());
    pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "true");
  } else {
    pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "false");
  }
  broken = false;
  stream = pw_stream_new(core, CUE_MEDIA_NAME, props);  // takes the properties, even on failure
  if (!stream)
    return fail("Creation failed");
  pw_stream_add_listener(stream, &listener, &CUE_EVENTS, this);

  uint8_t pod_buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  info.rate = OUTPUT_RATE_HZ;
  info.channels = 2;
  const spa_pod* pod[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (sink)
    flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
  const int res = pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, pod, 1);
  if (res < 0)
    return fail(spa_strerror(res));
  return {};
}

std::optional<std::string> cue_sink_from_env() {
  const char* v = std::getenv(CUE_SINK_ENV);
  if (!v || *v == '\0')
    return std::nullopt;
  return std::string(v);
}

CueStream::CueStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CueStream::~CueStream() = default;

Result<std::unique_ptr<CueStream>> CueStream::connect(pw_core* core,
                                                      const DeckList& decks,
                                                      const DeckParamsList& params,
                                                      const std::optional<std::string>& sink) {
  auto impl = std::make_unique<Impl>(core, decks, params, sink);
  if (auto r = impl->connect(); !r)
    return std::unexpected(r.error());
  log::info(TARGET, "Cue output {}",
            sink ? fmt::format("to sink {}", *sink) : std::string("unlinked (link it in a patchbay)"));
  return std::unique_ptr<CueStream>(new CueStream(std::move(impl)));
}

void CueStream::tick(std::chrono::steady_clock::time_point now) {
  Impl& s = *impl_;
  if (!s.broken || now - s.broken_at < CUE_RETRY_INTERVAL)
    return;
  s.drop();
  if (auto r = s.connect(); !r) {
    s.broken = true;
    s.broken_at = now;
  }
}

}  // namespace tavrin
