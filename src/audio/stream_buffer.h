#pragma once
// The thin real-time adapter every playback stream shares: take the next
// buffer, let `fill` write the frames the server asks for, hand it back.
#include <pipewire/pipewire.h>

#include <cstdint>

namespace tavrin {

inline constexpr uint32_t STREAM_BYTES_PER_FRAME = 2 * sizeof(float);

// The properties every playback stream of ours starts from: music played by
// tavrin under `node_name`. Null when they cannot be created.
inline pw_properties* playback_properties(const char* node_name) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (!props)
    return nullptr;
  pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
  pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
  pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Music");
  pw_properties_set(props, PW_KEY_APP_NAME, "tavrin");
  pw_properties_set(props, PW_KEY_NODE_NAME, node_name);
  return props;
}

// `fill(float* interleaved_stereo, uint32_t frames)`. Real-time thread.
template <class Fill>
void fill_stream_buffer(pw_stream* stream, Fill&& fill) {
  pw_buffer* b = pw_stream_dequeue_buffer(stream);
  if (!b)
    return;
  spa_buffer* buf = b->buffer;
  if (buf->n_datas < 1 || buf->datas[0].data == nullptr) {
    pw_stream_queue_buffer(stream, b);
    return;
  }
  spa_data& d = buf->datas[0];
  const uint32_t mapped_frames = d.maxsize / STREAM_BYTES_PER_FRAME;
  // Filling the whole mapped area would give buffers of hundreds of
  // milliseconds whatever the graph's quantum: every control would act late.
  uint32_t n = mapped_frames;
  if (b->requested > 0 && b->requested < mapped_frames)
    n = static_cast<uint32_t>(b->requested);
  fill(static_cast<float*>(d.data), n);
  d.chunk->offset = 0;
  d.chunk->stride = STREAM_BYTES_PER_FRAME;
  d.chunk->size = n * STREAM_BYTES_PER_FRAME;
  b->size = n;
  pw_stream_queue_buffer(stream, b);
}

}  // namespace tavrin
