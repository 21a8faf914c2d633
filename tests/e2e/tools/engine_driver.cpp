// engine_driver: runs the real audio engine against whatever PipeWire server
// the environment names and drives it from commands on standard input, one
// per line. It feeds generated tones through AppendSamples, so it needs no
// audio files and no loader.
//
//   engine_driver LOG_FILE < commands
//
// Commands:
//   tone DECK HZ SECONDS AMPLITUDE [RATE]  append a stereo sine (generation 0) and finish the load
//   play|pause|stop DECK
//   volume|pitch|tempo DECK VALUE          write the deck's DeckParams
//   wait-ready [SECONDS]                   wait for the first status from a render callback; prints "ready"
//   latency DECK SINK                      measure Play to first sound at SINK's monitor
//   sleep SECONDS
//   quit
// Deck names are the letters A Z S X.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>

#include "audio/engine.h"
#include "util/log.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<DeckId> parse_deck(const std::string& s) {
  for (DeckId d : ALL_DECKS)
    if (s.size() == 1 && (s[0] == deck_letter(d) || s[0] == deck_letter_lower(d)))
      return d;
  return std::nullopt;
}

void send_tone(AudioEngine& engine, DeckId deck, float hz, float seconds, float amplitude, uint32_t rate) {
  const auto frames = static_cast<uint64_t>(seconds * static_cast<float>(rate));
  constexpr uint64_t CHUNK_FRAMES = 262144;
  for (uint64_t start = 0; start < frames; start += CHUNK_FRAMES) {
    const uint64_t n = std::min(CHUNK_FRAMES, frames - start);
    std::vector<float> v(2 * n);
    for (uint64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / rate;
      const auto x = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * t));
      v[2 * i] = x;
      v[2 * i + 1] = x;
    }
    engine.cmd_tx.send(cmd::AppendSamples{deck, 0, std::move(v), rate});
  }
  engine.cmd_tx.send(cmd::LoadFinished{deck, 0});
}

// A capture stream on a sink's monitor that notes when sound first arrives.
struct Capture {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  uint32_t rate = 48000;
  std::atomic<bool> armed{false};
  std::atomic<int64_t> first_sound_ns{0};
  std::atomic<uint32_t> quantum{0};
  std::atomic<uint64_t> buffers{0};

  static void on_process(void* data) {
    auto* c = static_cast<Capture*>(data);
    const auto now = Clock::now();
    pw_buffer* b = pw_stream_dequeue_buffer(c->stream);
    if (!b)
      return;
    spa_data& d = b->buffer->datas[0];
    const uint32_t frames = d.chunk->size / 8;
    c->quantum.store(frames);
    c->buffers.fetch_add(1);
    const auto* x = static_cast<const float*>(SPA_PTROFF(d.data, d.chunk->offset, void));
    if (c->armed.load() && c->first_sound_ns.load() == 0 && x) {
      for (uint32_t i = 0; i < frames; ++i) {
        if (std::fabs(x[2 * i]) > 0.01f) {
          // The buffer arrives once complete: frame i sounded (frames - i) frames earlier.
          const auto at = now - std::chrono::nanoseconds(int64_t{frames - i} * 1000000000 / c->rate);
          c->first_sound_ns.store(at.time_since_epoch().count());
          break;
        }
      }
    }
    pw_stream_queue_buffer(c->stream, b);
  }

  bool start(const std::string& sink) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = on_process;
      return e;
    }();
    loop = pw_thread_loop_new("capture", nullptr);
    if (!loop)
      return false;
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_STREAM_CAPTURE_SINK,
                          "true", PW_KEY_TARGET_OBJECT, sink.c_str(), nullptr);
    stream = pw_stream_new_simple(pw_thread_loop_get_loop(loop), "engine-driver-capture", props, &events, this);
    if (!stream)
      return false;
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32_LE;
    info.rate = rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
      return false;
    return pw_thread_loop_start(loop) == 0;
  }
};

void measure_latency(AudioEngine& engine, DeckId deck, const std::string& sink) {
  pw_init(nullptr, nullptr);
  Capture cap;
  if (const char* r = std::getenv("PW_TEST_RATE"))
    cap.rate = static_cast<uint32_t>(std::atoi(r));
  if (!cap.start(sink)) {
    std::cout << "latency error: no capture stream" << std::endl;
    return;
  }
  // Let the capture run a while so that the graph is in its steady state.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (cap.buffers.load() < 50 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cap.armed.store(true);
  const auto play_at = Clock::now();
  engine.cmd_tx.send(cmd::Play{deck});
  while (cap.first_sound_ns.load() == 0 && Clock::now() < play_at + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t first = cap.first_sound_ns.load();
  if (first == 0) {
    std::cout << "latency error: no sound" << std::endl;
  } else {
    const double ms = static_cast<double>(first - play_at.time_since_epoch().count()) / 1e6;
    const double quantum_ms = 1000.0 * cap.quantum.load() / cap.rate;
    std::cout << fmt::format("latency_ms {:.1f} quantum_frames {} quantum_ms {:.2f} ratio {:.2f}", ms,
                             cap.quantum.load(), quantum_ms, ms / quantum_ms)
              << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: engine_driver LOG_FILE < commands\n";
    return 2;
  }
  const char* filter_env = std::getenv(log::FILTER_ENV);
  if (auto r = log::init(argv[1], log::parse_filter(filter_env ? filter_env : "info", nullptr)); !r) {
    std::cerr << "Error: " << r.error().chain() << "\n";
    return 1;
  }
  auto created = AudioEngine::create();
  if (!created) {
    std::cerr << "Error: " << created.error().chain() << "\n";
    return 1;
  }
  AudioEngine engine = std::move(*created);

  // Statuses are drained by a thread of their own; the first one tells that
  // the streams run.
  std::atomic<bool> ready{false}, done{false};
  std::thread drain([&] {
    while (!done.load()) {
      while (auto s = engine.status_rx.try_recv())
        ready.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, deck_name;
    in >> op;
    if (op.empty() || op[0] == '#')
      continue;
    if (op == "quit")
      break;
    if (op == "sleep") {
      double s = 0;
      in >> s;
      std::this_thread::sleep_for(std::chrono::duration<double>(s));
      continue;
    }
    if (op == "wait-ready") {
      double s = 60;
      in >> s;
      const auto deadline = Clock::now() + std::chrono::duration<double>(s);
      while (!ready.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::cout << (ready.load() ? "ready" : "not-ready") << std::endl;
      continue;
    }
    in >> deck_name;
    const auto deck = parse_deck(deck_name);
    if (!deck) {
      std::cerr << "bad command: " << line << "\n";
      continue;
    }
    if (op == "latency") {
      std::string sink;
      in >> sink;
      measure_latency(engine, *deck, sink);
      continue;
    }
    DeckParams& p = *engine.params[index_of(*deck)];
    if (op == "tone") {
      float hz = 1000, seconds = 10, amplitude = 0.5f;
      uint32_t rate = 44100;
      in >> hz >> seconds >> amplitude;
      if (!(in >> rate))
        rate = 44100;
      send_tone(engine, *deck, hz, seconds, amplitude, rate);
    } else if (op == "play") {
      engine.cmd_tx.send(cmd::Play{*deck});
    } else if (op == "pause") {
      engine.cmd_tx.send(cmd::Pause{*deck});
    } else if (op == "stop") {
      engine.cmd_tx.send(cmd::Stop{*deck});
    } else if (op == "volume" || op == "pitch" || op == "tempo") {
      float v = 0;
      in >> v;
      (op == "volume" ? p.volume : op == "pitch" ? p.pitch : p.tempo).store(v);
    } else {
      std::cerr << "bad command: " << line << "\n";
    }
  }
  done.store(true);
  drain.join();
  // Like the program itself: the engine's threads end with the process.
  std::_Exit(0);
}
