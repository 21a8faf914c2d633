#include "audio/engine.h"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/support/log.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/command.h"
#include "audio/cue_stream.h"
#include "audio/deck_state.h"
#include "audio/graph_clock.h"
#include "audio/render.h"
#include "audio/stream_buffer.h"
#include "util/log.h"

namespace tavrin {
namespace {

constexpr const char* TARGET = "tavrin::audio";
constexpr const char* PW_TARGET = "pipewire";

// ---- PipeWire's own log, routed into ours (the terminal belongs to the UI) ----

log::Level from_spa(enum spa_log_level level) {
  switch (level) {
    case SPA_LOG_LEVEL_ERROR:
      return log::Level::Error;
    case SPA_LOG_LEVEL_WARN:
      return log::Level::Warn;
    case SPA_LOG_LEVEL_INFO:
      return log::Level::Info;
    case SPA_LOG_LEVEL_DEBUG:
      return log::Level::Debug;
    case SPA_LOG_LEVEL_TRACE:
      return log::Level::Trace;
    case SPA_LOG_LEVEL_NONE:
      break;
  }
  return log::Level::Off;
}

enum spa_log_level spa_level_for_filter() {
  if (log::enabled(PW_TARGET, log::Level::Debug))
    return SPA_LOG_LEVEL_DEBUG;
  if (log::enabled(PW_TARGET, log::Level::Info))
    return SPA_LOG_LEVEL_INFO;
  if (log::enabled(PW_TARGET, log::Level::Warn))
    return SPA_LOG_LEVEL_WARN;
  if (log::enabled(PW_TARGET, log::Level::Error))
    return SPA_LOG_LEVEL_ERROR;
  return SPA_LOG_LEVEL_NONE;
}

void routed_logtv(void*,
                  enum spa_log_level level,
                  const struct spa_log_topic* topic,
                  const char*,
                  int,
                  const char*,
                  const char* fmt,
                  va_list args) {
  const log::Level l = from_spa(level);
  if (l == log::Level::Off || !log::enabled(PW_TARGET, l))
    return;
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, args);
  if (topic && topic->topic)
    log::write(PW_TARGET, l, fmt::format("{}: {}", topic->topic, text));
  else
    log::write(PW_TARGET, l, text);
}

void routed_logv(void* object,
                 enum spa_log_level level,
                 const char* file,
                 int line,
                 const char* func,
                 const char* fmt,
                 va_list args) {
  routed_logtv(object, level, nullptr, file, line, func, fmt, args);
}

__attribute__((format(printf, 6, 7))) void routed_log_fn(void* object,
                                                         enum spa_log_level level,
                                                         const char* file,
                                                         int line,
                                                         const char* func,
                                                         const char* fmt,
                                                         ...) {
  va_list args;
  va_start(args, fmt);
  routed_logtv(object, level, nullptr, file, line, func, fmt, args);
  va_end(args);
}

__attribute__((format(printf, 7, 8))) void routed_logt_fn(void* object,
                                                          enum spa_log_level level,
                                                          const struct spa_log_topic* topic,
                                                          const char* file,
                                                          int line,
                                                          const char* func,
                                                          const char* fmt,
                                                          ...) {
  va_list args;
  va_start(args, fmt);
  routed_logtv(object, level, topic, file, line, func, fmt, args);
  va_end(args);
}

spa_log& routed_log();

void routed_topic_init(void*, struct spa_log_topic* topic) {
  topic->level = routed_log().level;
  topic->has_custom_level = false;
}

const spa_log_methods ROUTED_LOG_METHODS = {
    SPA_VERSION_LOG_METHODS, routed_log_fn, routed_logv, routed_logt_fn, routed_logtv, routed_topic_init,
};

spa_log& routed_log() {
  static spa_log log_impl = [] {
    spa_log l{};
    l.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &ROUTED_LOG_METHODS, nullptr);
    l.level = SPA_LOG_LEVEL_WARN;
    return l;
  }();
  return log_impl;
}

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    spa_log& l = routed_log();
    l.level = spa_level_for_filter();
    pw_log_set(&l);  // before pw_init too, so that nothing of its start reaches stderr
    pw_init(nullptr, nullptr);
    pw_log_set(&l);
    pw_log_set_level(l.level);
  });
}

// ---- RAII over the PipeWire handles ----

struct LoopDeleter {
  void operator()(pw_main_loop* p) const { pw_main_loop_destroy(p); }
};
struct ContextDeleter {
  void operator()(pw_context* p) const { pw_context_destroy(p); }
};
struct CoreDeleter {
  void operator()(pw_core* p) const { pw_core_disconnect(p); }
};
struct PropsDeleter {
  void operator()(pw_properties* p) const { pw_properties_free(p); }
};

// How often the engine thread looks for missed cycles to report.
constexpr uint64_t REPORT_INTERVAL_NS = 250'000'000;

// What the render reported that must be logged, kept for the engine thread:
// the real-time thread only counts, the engine thread writes the log.
struct StreamReports {
  std::atomic<uint64_t> incidents{0};       // runs of missed cycles
  std::atomic<uint64_t> skipped_frames{0};  // track frames skipped over all of them
  std::atomic<uint64_t> missed_frames{0};   // output frames missed over all of them
  std::atomic<uint64_t> forced_starts{0};
  std::atomic<uint64_t> repeated_cycles{0};  // cycles asked for twice, answered with no buffer
  // Engine thread only: what was logged so far.
  uint64_t logged_incidents = 0, logged_skipped = 0, logged_missed = 0, logged_forced = 0, logged_repeated = 0;
  bool logged_clock = false;
  // Real-time thread only: the last buffer missed cycles too.
  bool in_incident = false;
};

// What one deck's `process` handler works with. Created on the engine
// thread; afterwards used only by PipeWire's real-time data thread (the
// reports are read by the engine thread).
struct DeckStream {
  pw_stream* stream = nullptr;
  spa_hook listener{};
  Sender<AudioStatus> status_tx;
  DeckParamsList params;
  DeckHandle deck;
  DeckId id = DeckId::A;
  GraphClock clock;
  StreamReports reports;

  DeckStream() = default;
  DeckStream(const DeckStream&) = delete;
  DeckStream& operator=(const DeckStream&) = delete;
  ~DeckStream() {
    if (stream) {
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);
    }
  }
};

void note_report(StreamReports& r, const RenderClock& clock, const RenderReport& report) {
  if (report.skipped_frames > 0) {
    if (!r.in_incident)
      r.incidents.fetch_add(1, std::memory_order_relaxed);
    r.skipped_frames.fetch_add(report.skipped_frames, std::memory_order_relaxed);
    r.missed_frames.fetch_add(clock.missed_frames, std::memory_order_relaxed);
  }
  r.in_incident = report.skipped_frames > 0;
  if (report.forced_sync_start)
    r.forced_starts.fetch_add(1, std::memory_order_relaxed);
}

// On the engine thread: one WARN per run of missed cycles (runs that ended
// between two looks are summed into one line), and one per armed start that
// fired because its master ended.
void log_reports(DeckStream& ds) {
  StreamReports& r = ds.reports;
  if (!r.logged_clock && ds.params[index_of(ds.id)]->clock_frames.load(std::memory_order_relaxed) != 0) {
    log::info(TARGET, "Deck {} follows the graph clock", deck_letter(ds.id));
    r.logged_clock = true;
  }
  const uint64_t incidents = r.incidents.load(std::memory_order_relaxed);
  if (incidents != r.logged_incidents) {
    const uint64_t skipped = r.skipped_frames.load(std::memory_order_relaxed);
    const uint64_t missed = r.missed_frames.load(std::memory_order_relaxed);
    const uint64_t missed_now = missed - r.logged_missed;
    log::warn(TARGET, "Deck {}: missed {:.1f} ms of graph cycles; skipped {} frames to stay on the clock",
              deck_letter(ds.id), 1000.0 * static_cast<double>(missed_now) / OUTPUT_RATE_HZ,
              skipped - r.logged_skipped);
    r.logged_incidents = incidents;
    r.logged_skipped = skipped;
    r.logged_missed = missed;
  }
  const uint64_t repeated = r.repeated_cycles.load(std::memory_order_relaxed);
  if (repeated != r.logged_repeated) {
    log::warn(TARGET, "Deck {}: asked twice for one graph cycle ({}x); its buffer was already queued",
              deck_letter(ds.id), repeated - r.logged_repeated);
    r.logged_repeated = repeated;
  }
  const uint64_t forced = r.forced_starts.load(std::memory_order_relaxed);
  if (forced != r.logged_forced) {
    log::warn(TARGET, "SyncPlay deck {}: master ended before the bar line; started now.", deck_letter(ds.id));
    r.logged_forced = forced;
  }
}

// The graph's position IO, which tells each buffer where it sits on the clock.
void on_io_changed(void* data, uint32_t id, void* area, uint32_t size) {
  auto* ds = static_cast<DeckStream*>(data);
  if (id == SPA_IO_Position)
    ds->clock.io.store(area && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
                       std::memory_order_release);
}

// The thin adapter: dequeue, fill the frames the server asks for, queue;
// nothing for a cycle asked for twice (see GraphClock::repeats).
void on_process(void* data) {
  auto* ds = static_cast<DeckStream*>(data);
  const ClockReading now = ds->clock.read();
  if (ds->clock.repeats(now)) {
    ds->reports.repeated_cycles.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  fill_stream_buffer(ds->stream, [ds, &now](float* out, uint32_t n) {
    const RenderClock clock = ds->clock.next(now);
    const RenderReport report = render_deck(*ds->deck, ds->params, ds->status_tx, out, n, Clock::now(), clock);
    note_report(ds->reports, clock, report);
  });
}

const pw_stream_events STREAM_EVENTS = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = on_process;
  e.io_changed = on_io_changed;
  return e;
}();

Result<void> connect_stream(pw_core* core, DeckStream& ds, DeckId id) {
  const std::string stream_name = fmt::format("tavrin-deck-{}", deck_letter(id));
  const std::string node_name = fmt::format("tavrin.deck.{}", deck_letter_lower(id));
  pw_properties* props = playback_properties(node_name.c_str());
  if (!props)
    return fail("Creation failed");
  ds.stream = pw_stream_new(core, stream_name.c_str(), props);  // takes the properties, even on failure
  if (!ds.stream)
    return fail("Creation failed");
  pw_stream_add_listener(ds.stream, &ds.listener, &STREAM_EVENTS, &ds);

  uint8_t pod_buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;  // no channel map is offered
  info.rate = OUTPUT_RATE_HZ;
  info.channels = 2;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  const int res = pw_stream_connect(ds.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
  if (res < 0)
    return fail(spa_strerror(res));
  return {};
}

// One connection to the server: the core and the four decks' streams on it.
// Lives on the engine thread from a successful connect until the server is
// lost; the decks themselves (tracks, positions, settings) outlive it.
class Session {
 public:
  explicit Session(pw_main_loop* loop) : loop_(loop) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (report_timer_)
      pw_loop_destroy_source(pw_main_loop_get_loop(loop_), report_timer_);
    cue_.reset();  // the streams go before the core they live on
    streams_.clear();
    if (core_)
      spa_hook_remove(&core_listener_);
  }

  Result<void> open(pw_context* context,
                    const DeckList& decks,
                    const DeckParamsList& params,
                    const Sender<AudioStatus>& status_tx,
                    const std::optional<std::string>& cue_sink) {
    core_.reset(pw_context_connect(context, nullptr, 0));
    if (!core_)
      return fail("Creation failed");
    pw_core_add_listener(core_.get(), &core_listener_, &CORE_EVENTS, this);
    for (size_t i = 0; i < DECK_COUNT; ++i) {
      auto ds = std::make_unique<DeckStream>();
      ds->status_tx = status_tx;
      ds->params = params;
      ds->deck = decks[i];
      ds->id = deck_at(i);
      DeckStream& ref = *ds;
      streams_.push_back(std::move(ds));
      if (auto r = connect_stream(core_.get(), ref, deck_at(i)); !r)
        return r;
    }
    // The headphone output comes and goes with the decks' streams. Without
    // it the decks still play: it is logged, not fatal.
    if (auto cue = CueStream::connect(core_.get(), decks, params, cue_sink); cue)
      cue_ = std::move(*cue);
    else
      log::error(TARGET, "No cue output: {}", cue.error().chain());
    // Missed cycles and forced starts are logged from here, on the engine
    // thread, never on the real-time thread; a refused cue stream is retried.
    pw_loop* main = pw_main_loop_get_loop(loop_);
    report_timer_ = pw_loop_add_timer(main, &Session::report, this);
    if (report_timer_) {
      timespec interval{0, static_cast<long>(REPORT_INTERVAL_NS)};
      pw_loop_update_timer(main, report_timer_, &interval, &interval, false);
    }
    return {};
  }

 private:
  // An error on the core object itself is the connection failing (a server
  // that went away reports EPIPE here): leave the main loop so that the
  // engine thread can tear down and try again.
  static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
    if (id != PW_ID_CORE)
      return;
    auto* self = static_cast<Session*>(data);
    log::warn(TARGET, "PipeWire connection error: {} ({})", message ? message : "", spa_strerror(res));
    pw_main_loop_quit(self->loop_);
  }
  static constexpr pw_core_events CORE_EVENTS = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();

  static void report(void* data, uint64_t) {
    auto* self = static_cast<Session*>(data);
    for (auto& ds : self->streams_)
      log_reports(*ds);
    if (self->cue_)
      self->cue_->tick(std::chrono::steady_clock::now());
  }

  pw_main_loop* loop_;
  spa_source* report_timer_ = nullptr;
  std::unique_ptr<pw_core, CoreDeleter> core_;
  spa_hook core_listener_{};
  std::vector<std::unique_ptr<DeckStream>> streams_;
  std::unique_ptr<CueStream> cue_;
};

// Keeps the decks on the server for the rest of the process: connect, run the
// main loop until the connection is lost, tear down, wait, connect again.
// The command thread runs throughout, so tracks load and decks keep their
// state while there is no server; a deck that was playing carries on from
// its position once the streams are back.
[[noreturn]] void keep_connected(pw_main_loop* loop,
                                 pw_context* context,
                                 const DeckList& decks,
                                 const DeckParamsList& params,
                                 const Sender<AudioStatus>& status_tx,
                                 std::atomic<SoundLink>& link) {
  const std::optional<std::string> cue_sink = cue_sink_from_env();
  bool failure_logged = false;
  for (;;) {
    {
      Session session(loop);
      if (auto r = session.open(context, decks, params, status_tx, cue_sink); r) {
        link.store(SoundLink::Up);
        log::info(TARGET, "Connected to PipeWire");
        failure_logged = false;
        pw_main_loop_run(loop);
        log::error(TARGET, "PipeWire connection lost; trying again every {} s", SERVER_RETRY_INTERVAL.count());
        link.store(SoundLink::Lost);
      } else {
        // Once per outage: the attempts go on quietly.
        if (!failure_logged)
          log::error(TARGET, "No sound: cannot reach PipeWire ({}); trying again every {} s", r.error().chain(),
                     SERVER_RETRY_INTERVAL.count());
        failure_logged = true;
        if (link.load() != SoundLink::Lost)
          link.store(SoundLink::NoServer);
      }
    }
    std::this_thread::sleep_for(SERVER_RETRY_INTERVAL);
  }
}

Result<void> engine_thread(Receiver<AudioCmd> cmd_rx,
                           Sender<AudioStatus> status_tx,
                           DeckParamsList params,
                           SoundLinkCell link) {
  init_pipewire_once();

  // The DSP chains (with their stretchers pre-warmed) are built here, before
  // any stream exists, so that the real-time thread never builds anything.
  const DeckList decks = make_decks(params);
  CommandContext ctx{decks, params, status_tx, nullptr};
  if (!start_command_thread(std::move(cmd_rx), std::move(ctx)))
    return fail("cannot start the command thread");

  std::unique_ptr<pw_main_loop, LoopDeleter> loop(pw_main_loop_new(nullptr));
  if (!loop)
    return fail("Creation failed");
  // The real-time client configuration loads module-rt, which raises the
  // thread that runs the streams' process events to real-time priority
  // (directly when permitted, else through RTKit). Without it that thread
  // competes with every other process on the machine and misses cycles.
  pw_properties* ctx_props = pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
  std::unique_ptr<pw_context, ContextDeleter> context(pw_context_new(pw_main_loop_get_loop(loop.get()), ctx_props, 0));
  if (!context)
    return fail("Creation failed");
  keep_connected(loop.get(), context.get(), decks, params, status_tx, *link);
}

}  // namespace

Result<AudioEngine> AudioEngine::create() {
  auto [cmd_tx, cmd_rx] = make_channel<AudioCmd>(CMD_CHANNEL_CAPACITY);
  auto [status_tx, status_rx] = make_channel<AudioStatus>(STATUS_CHANNEL_CAPACITY);
  std::array<DeckParamsHandle, DECK_COUNT> params;
  for (auto& p : params)
    p = std::make_shared<DeckParams>();
  auto link = std::make_shared<std::atomic<SoundLink>>(SoundLink::Starting);
  try {
    std::thread t([rx = std::move(cmd_rx), tx = std::move(status_tx), params, link]() mutable {
      pthread_setname_np(pthread_self(), "audio-engine");
      if (auto r = engine_thread(std::move(rx), std::move(tx), params, link); !r) {
        link->store(SoundLink::NoServer);
        log::error(TARGET, "Audio engine crashed: {}", r.error().chain());
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("cannot start thread audio-engine: {}", e.code().message()));
  }
  return AudioEngine{std::move(cmd_tx), std::move(status_rx), params, std::move(link)};
}

}  // namespace tavrin
