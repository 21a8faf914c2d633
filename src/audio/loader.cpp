// The track loader: decodes a whole file into interleaved stereo floats at
// the file's own rate and streams it to the controller in chunks, with the
// waveform overview built in the same pass.
#include "audio/loader.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "audio/loader_input.h"
#include "audio/loader_internal.h"
#include "util/log.h"

#if __has_include("beatgrid/beatgrid.h")
#include "beatgrid/beatgrid.h"
#define TAVRIN_HAVE_BEATGRID 1
#endif

namespace tavrin {
namespace {

constexpr const char* TARGET = "tavrin::audio";
constexpr const char* UNSUPPORTED = "unsupported audio format";
constexpr const char* DAMAGED = "damaged audio file";
constexpr size_t CHUNK_FLOATS = loader::CHUNK_FRAMES * 2;
// A decoder that keeps asking to be called again without progress is stuck.
constexpr int MAX_RETRIES = 1000;

// Denormals in the overview filters' tails cost a hundredfold per sample on
// x86; the loader thread flushes them to zero for the duration of a load.
class FlushDenormals {
 public:
#if defined(__SSE__)
  FlushDenormals() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | 0x8040);
  }  // FTZ | DAZ
  ~FlushDenormals() {
    _mm_setcsr(saved_);
  }
#else
  FlushDenormals() = default;
#endif
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  [[maybe_unused]] unsigned saved_ = 0;
};

// Collects the frames of one load and sends each full chunk on its way.
class ChunkWriter {
 public:
  ChunkWriter(Sender<AudioStatus>& tx, DeckId deck, uint64_t generation, uint32_t rate_hz)
      : tx_(tx),
        deck_(deck),
        generation_(generation),
        rate_hz_(rate_hz),
        overview_(rate_hz),
        analysis_limit_(uint64_t{rate_hz} * loader::ANALYSIS_SECONDS)
#ifdef TAVRIN_HAVE_BEATGRID
        ,
        envelope_(rate_hz)
#endif
  {
    new_chunk();
    analysis_.reserve(static_cast<size_t>(std::min<uint64_t>(analysis_limit_, loader::ANALYSIS_RESERVE_MAX)));
  }

  void put(float left, float right) {
    samples_.push_back(left);
    samples_.push_back(right);
    float mono = (left + right) * 0.5f;
    overview_.push(mono, points_);
    ++total_frames_;
    if (analysis_.size() < analysis_limit_)
      analysis_.push_back(mono);
#ifdef TAVRIN_HAVE_BEATGRID
    envelope_.push(mono);
#endif
    if (points_.size() == loader::CHUNK_POINTS)
      send_chunk();
  }

  // The partial last block and whatever the last chunk holds.
  void finish() {
    overview_.finish(points_);
    send_chunk();
  }

  uint64_t total_frames() const {
    return total_frames_;
  }
  std::vector<float>& analysis() {
    return analysis_;
  }
#ifdef TAVRIN_HAVE_BEATGRID
  const beatgrid::TrackEnvelope& envelope() const {
    return envelope_;
  }
#endif

 private:
  void new_chunk() {
    samples_ = {};
    samples_.reserve(CHUNK_FLOATS);
    points_ = {};
    points_.reserve(loader::CHUNK_POINTS);
  }

  void send_chunk() {
    if (!points_.empty())
      tx_.send(status::WaveformChunk{deck_, generation_, std::move(points_), chunk_start_});
    if (!samples_.empty())
      tx_.send(status::SamplesChunk{deck_, generation_, std::move(samples_), rate_hz_});
    chunk_start_ = total_frames_;
    new_chunk();
  }

  Sender<AudioStatus>& tx_;
  DeckId deck_;
  uint64_t generation_;
  uint32_t rate_hz_;
  loader::OverviewBuilder overview_;
  uint64_t analysis_limit_;
  std::vector<float> samples_;
  std::vector<OverviewPoint> points_;
  std::vector<float> analysis_;
#ifdef TAVRIN_HAVE_BEATGRID
  beatgrid::TrackEnvelope envelope_;  // band levels of the whole track for its grid
#endif
  uint64_t total_frames_ = 0;
  uint64_t chunk_start_ = 0;
};

// The frame count the track declares; 0 when it declares none, or only one
// that FFmpeg guessed from the bit rate.
uint64_t declared_frames(const AVFormatContext& format, const AVStream& stream, uint32_t rate_hz) {
  if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
    return 0;
  const AVRational per_frame{1, static_cast<int>(rate_hz)};
  int64_t frames = 0;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.num > 0 &&
      stream.time_base.den > 0) {
    frames = av_rescale_q(stream.duration, stream.time_base, per_frame);
  } else if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    // Some containers (Matroska) declare only the whole file's duration.
    frames = av_rescale_q(format.duration, AV_TIME_BASE_Q, per_frame);
  }
  return frames > 0 ? static_cast<uint64_t>(frames) : 0;
}

// Decoder state of the packet loop: the frames it produces go to the writer,
// packets it rejects are counted and skipped.
struct Decoding {
  AVCodecContext* codec;
  AVFrame* frame;
  ChunkWriter& out;
  std::vector<float> stereo;  // one frame's samples on their way to `out`
  uint64_t dropped = 0;
  int last_error = 0;

  void reject(int err) {
    ++dropped;
    last_error = err;
  }

  // Takes every frame the decoder has ready. False when the decoder is done.
  bool receive() {
    for (;;) {
      int err = avcodec_receive_frame(codec, frame);
      if (err == AVERROR(EAGAIN))
        return true;
      if (err == AVERROR_EOF)
        return false;
      if (err < 0) {
        reject(err);
        return true;
      }
      stereo.clear();
      if (loader::append_stereo(*frame, stereo)) {
        for (size_t i = 0; i + 1 < stereo.size(); i += 2)
          out.put(stereo[i], stereo[i + 1]);
      } else {
        reject(AVERROR_PATCHWELCOME);
      }
      av_frame_unref(frame);
    }
  }

  void decode(const AVPacket* packet) {
    for (int retry = 0; retry < MAX_RETRIES; ++retry) {
      int err = avcodec_send_packet(codec, packet);
      if (err == AVERROR(EAGAIN)) {
        // The decoder wants its output taken first (never for a fresh packet
        // with the decoders we know, but the API allows it).
        if (!receive())
          return;
        continue;
      }
      if (err == AVERROR_EOF)
        return;
      if (err < 0) {
        reject(err);
        return;
      }
      receive();
      return;
    }
    reject(AVERROR(EAGAIN));
  }
};

// Whether a failed packet read is the end of the track (end of file or the
// file itself failing) rather than a damaged or unsupported stream.
bool is_io_end(int err, const loader::FileInput& input) {
  return err == AVERROR_EOF || err == AVERROR(EIO) || input.io_failed();
}

#ifdef TAVRIN_HAVE_BEATGRID
bool usable(const beatgrid::BeatGrid& grid) {
  return grid.bpm > 0.0 && std::isfinite(grid.bpm) && !grid.beats.empty();
}

// Two grids: the first minute's, laid over the whole track, goes out at once
// so the deck can sync while the rest is analysed; then the grid fitted over
// the whole track replaces it (its period and phase hold to the last beat,
// and it follows a tempo that moves).
void detect_and_send_beats(std::vector<float>& analysis,
                           const beatgrid::TrackEnvelope& envelope,
                           uint64_t total_frames,
                           DeckId deck,
                           uint64_t generation,
                           Sender<AudioStatus>& tx) {
  if (analysis.empty())
    return;
  beatgrid::BeatGrid first = beatgrid::detect_beat_grid(std::span<const float>(analysis), envelope.sample_rate());
  analysis = {};  // the window is no longer needed; give its memory back early
  if (!usable(first)) {
    tx.send(status::BeatsDetected{deck, generation, {}, 0.0f});  // the deck says so rather than waiting for a grid
    return;
  }
  beatgrid::extend_beat_grid(first, total_frames);
  tx.send(status::BeatsDetected{deck, generation, first.beats, static_cast<float>(first.bpm)});
  beatgrid::BeatGrid whole = beatgrid::fit_whole_track(envelope, first);
  beatgrid::extend_beat_grid(whole, total_frames);
  if (usable(whole) && (whole.beats != first.beats || whole.bpm != first.bpm))
    tx.send(status::BeatsDetected{deck, generation, std::move(whole.beats), static_cast<float>(whole.bpm)});
}
#endif

}  // namespace

void route_decoder_logs() {
  loader::route_library_logs();
}

Result<void> decode_file_streaming(const std::string& path,
                                   uint64_t generation,
                                   DeckId deck,
                                   Sender<AudioStatus>& status_tx,
                                   const std::atomic<bool>* cancel) {
  route_decoder_logs();
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
  FlushDenormals flush_denormals;
  const std::string name = loader::track_name(path);

  auto input = loader::FileInput::open(path);
  if (!input)
    return std::unexpected(input.error());
  auto format = loader::open_format(**input, loader::extension_hint(path));
  if (!format)
    return std::unexpected(format.error());
  AVFormatContext* fmt = format->get();

  // Prefer an audio track we can decode; when there is audio but no decoder
  // for any of it, the track still gets its TrackInfo and then the error.
  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index == AVERROR_DECODER_NOT_FOUND)
    index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0)
    return fail(index == AVERROR_STREAM_NOT_FOUND ? "No audio track found" : loader::NOT_AUDIO);
  AVStream* stream = fmt->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) {
    return fail("track has no audio codec parameters");
  }

  const uint32_t rate_hz = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : loader::DEFAULT_RATE_HZ;
  loader::TrackTags tags;
  if (auto from_taglib = loader::read_taglib_tags((*input)->fd(), path)) {
    tags = std::move(*from_taglib);
  } else {
    tags = loader::read_ffmpeg_tags(fmt, stream);
  }
  if (cancelled())
    return {};
  status_tx.send(status::TrackInfo{deck, generation, name, std::move(tags.artist), std::move(tags.album),
                                   declared_frames(*fmt, *stream, rate_hz), rate_hz});

  if (codec == nullptr)
    codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr)
    return fail(UNSUPPORTED);
  loader::CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx)
    return fail(std::strerror(ENOMEM));
  int err = avcodec_parameters_to_context(ctx.get(), par);
  if (err < 0)
    return fail(UNSUPPORTED);
  ctx->pkt_timebase = stream->time_base;
  ctx->thread_count = 1;
  err = avcodec_open2(ctx.get(), codec, nullptr);
  if (err < 0) {
    log::warn(TARGET, "Deck {}: {}: cannot open the decoder: {}", deck_letter(deck), name, loader::av_error_text(err));
    return fail(UNSUPPORTED);
  }

  loader::PacketPtr packet(av_packet_alloc());
  loader::FramePtr frame(av_frame_alloc());
  if (!packet || !frame)
    return fail(std::strerror(ENOMEM));

  ChunkWriter out(status_tx, deck, generation, rate_hz);
  Decoding decoding{ctx.get(), frame.get(), out, {}};
  int stream_error = 0;  // a read failure that is not the end of the file
  int retries = 0;
  for (;;) {
    // A superseded load stops here; its buffers go with the return.
    if (cancelled())
      return {};
    err = av_read_frame(fmt, packet.get());
    if (err == AVERROR(EAGAIN) && ++retries < MAX_RETRIES)
      continue;
    if (err < 0) {
      if (!is_io_end(err, **input))
        stream_error = err;
      break;
    }
    retries = 0;
    if (packet->stream_index == index)
      decoding.decode(packet.get());
    av_packet_unref(packet.get());
  }
  // Codecs with a delay hold back their last frames until told the input ended.
  decoding.decode(nullptr);
  out.finish();

  if (decoding.dropped > 0) {
    log::warn(TARGET, "Deck {}: {}: dropped {} undecodable packet(s), last error: {}", deck_letter(deck), name,
              decoding.dropped, loader::av_error_text(decoding.last_error));
  }
  if (stream_error != 0) {
    log::warn(TARGET, "Deck {}: {}: reading stopped: {}", deck_letter(deck), name, loader::av_error_text(stream_error));
  }
  const uint64_t total_frames = out.total_frames();
  if (cancelled())
    return {};
  if (total_frames == 0 && (stream_error != 0 || decoding.dropped > 0))
    return fail(loader::NOT_AUDIO);
  // Whatever was decoded is a playable track: the deck must learn where it
  // ends even when the rest of the file is unreadable.
  status_tx.send(status::LoadFinished{deck, generation, total_frames, rate_hz});
  if (stream_error != 0)
    return fail(DAMAGED);

  if (cancelled())
    return {};
#ifdef TAVRIN_HAVE_BEATGRID
  detect_and_send_beats(out.analysis(), out.envelope(), total_frames, deck, generation, status_tx);
#endif
  return {};
}

bool start_loader(Sender<AudioStatus> status_tx,
                  std::string path,
                  uint64_t generation,
                  DeckId deck,
                  CancelFlag cancel) {
  try {
    std::thread t(
        [tx = std::move(status_tx), path = std::move(path), generation, deck, cancel = std::move(cancel)]() mutable {
          Result<void> result;
          try {
            result = decode_file_streaming(path, generation, deck, tx, cancel.get());
          } catch (const std::bad_alloc&) {
            result = fail(std::strerror(ENOMEM));
          }
          if (!result && !(cancel && cancel->load()))
            tx.send(status::LoadError{deck, generation, result.error().text});
        });
    t.detach();
  } catch (const std::system_error& e) {
    log::error(TARGET, "Deck {}: cannot start loader thread: {}", deck_letter(deck), e.code().message());
    return false;
  }
  return true;
}

}  // namespace tavrin
