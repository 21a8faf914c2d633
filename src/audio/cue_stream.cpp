#include "audio/cue_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <cstdlib>

#include "audio/cue_mix.h"
#include "audio/messages.h"
#include "util/log.h"

namespace tavrin {
namespace {

constexpr const char* TARGET = "tavrin::audio";
constexpr uint32_t BYTES_PER_FRAME = 2 * sizeof(float);

CueTapList taps_of(const DeckList& decks) {
  CueTapList taps{};
  for (size_t i = 0; i < DECK_COUNT; ++i)
    taps[i] = decks[i] ? &decks[i]->cue_tap : nullptr;
  return taps;
}

}  // namespace

struct CueStream::Impl {
  Impl(const DeckList& d, const DeckParamsList& p) : decks(d), mix(p, taps_of(d)) {}
  ~Impl() {
    if (stream) {
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);
    }
  }

  // Keeps the decks (and so their rings) alive as long as the stream reads them.
  DeckList decks;
  CueMix mix;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::optional<std::string> sink;

  // The real-time side, as thin as a deck's: dequeue, mix, queue.
  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
    if (!b)
      return;
    spa_buffer* buf = b->buffer;
    if (buf->n_datas < 1 || buf->datas[0].data == nullptr) {
      pw_stream_queue_buffer(self->stream, b);
      return;
    }
    spa_data& d = buf->datas[0];
    const uint32_t mapped_frames = d.maxsize / BYTES_PER_FRAME;
    uint32_t n = mapped_frames;
    if (b->requested > 0 && b->requested < mapped_frames)
      n = static_cast<uint32_t>(b->requested);
    self->mix.render(static_cast<float*>(d.data), n, std::chrono::steady_clock::now());
    d.chunk->offset = 0;
    d.chunk->stride = BYTES_PER_FRAME;
    d.chunk->size = n * BYTES_PER_FRAME;
    b->size = n;
    pw_stream_queue_buffer(self->stream, b);
  }

  // On the engine thread (the main loop): a cue sink that is missing is
  // worth a line in the log; the decks play on.
  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      log::error(TARGET, "Cue output to {}: {}", self->sink ? *self->sink : "(unlinked)", error ? error : "error");
    else if (state == PW_STREAM_STATE_UNCONNECTED && self->sink)
      log::warn(TARGET, "Cue output: sink {} is gone; the cue stream stays off it", *self->sink);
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
  auto impl = std::make_unique<Impl>(decks, params);
  impl->sink = sink;
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (!props)
    return fail("Creation failed");
  pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
  pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
  pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
  pw_properties_set(props, PW_KEY_APP_NAME, "tavrin");
  pw_properties_set(props, PW_KEY_NODE_NAME, CUE_NODE_NAME);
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
  impl->stream = pw_stream_new(core, CUE_MEDIA_NAME, props);  // takes the properties, even on failure
  if (!impl->stream)
    return fail("Creation failed");
  pw_stream_add_listener(impl->stream, &impl->listener, &CUE_EVENTS, impl.get());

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
  const int res = pw_stream_connect(impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, pod, 1);
  if (res < 0)
    return fail(spa_strerror(res));
  log::info(TARGET, "Cue output {}",
            sink ? fmt::format("to sink {}", *sink) : std::string("unlinked (link it in a patchbay)"));
  return std::unique_ptr<CueStream>(new CueStream(std::move(impl)));
}

}  // namespace tavrin
