#include "app.h"

#include <chrono>
#include <cmath>

#include "audio/cues.h"
#include "audio/render.h"
#include "file_selector.h"
#include "osc/osc_cmd.h"
#include "osc/osc.h"
#include "termkit/terminal.h"
#include "termkit/widgets.h"
#include "tui.h"
#include "util/log.h"
#include "util/signals.h"

namespace tavrin {
namespace {

constexpr auto FRAME_PLAYING = std::chrono::milliseconds(16);
constexpr auto FRAME_IDLE = std::chrono::milliseconds(33);
constexpr int STATUS_BUDGET = 200;
constexpr float VU_DECAY = 0.65f;
constexpr const char* TARGET = "tavrin::app";
// How long a deck's note stays in its panel.
constexpr auto NOTE_TIME = std::chrono::seconds(4);
// Below this a meter shows nothing at any height: it is put to rest at zero.
constexpr float VU_REST = 0.001f;
constexpr const char* NO_GRID_NOTE = "no beat grid";

AtomicF32 DeckParams::*param_for(float Deck::*field) {
  if (field == &Deck::volume) return &DeckParams::volume;
  if (field == &Deck::pitch) return &DeckParams::pitch;
  if (field == &Deck::tempo) return &DeckParams::tempo;
  if (field == &Deck::cutoff) return &DeckParams::cutoff;
  return &DeckParams::reverb;
}

// The title bar's note while the decks cannot be heard.
std::string_view sound_note(SoundLink link) {
  switch (link) {
    case SoundLink::NoServer:
      return "no sound: PipeWire not running";
    case SoundLink::Lost:
      return "no sound: PipeWire connection lost";
    case SoundLink::Starting:
    case SoundLink::Up:
      break;
  }
  return {};
}

}  // namespace

App::App(Receiver<OscAppCmd> osc_rx, std::filesystem::path root_dir)
    : root(std::move(root_dir)), osc_rx_(std::move(osc_rx)) {
  for (size_t i = 0; i < DECK_COUNT; ++i) decks[i].id = deck_at(i);
}

App::~App() = default;
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

void App::attach_engine(AudioEngine e) {
  params = e.params;
  engine.emplace(std::move(e));
  for (size_t i = 0; i < DECK_COUNT; ++i) {
    const Deck& d = decks[i];
    DeckParams& p = *params[i];
    p.volume.store(d.volume);
    p.pitch.store(d.pitch);
    p.tempo.store(d.tempo);
    p.cutoff.store(d.cutoff);
    p.reverb.store(d.reverb);
  }
}

void App::send(AudioCmd cmd) {
  // Every Load the engine gets is counted here, the way the engine counts
  // them, so the deck always knows which load's statuses are current.
  if (const auto* load = std::get_if<cmd::Load>(&cmd)) ++decks[index_of(load->deck)].load_generation;
  if (engine) (void)engine->cmd_tx.send(std::move(cmd));
}

void App::set_control(size_t deck, float Deck::*field, float value, float lo, float hi) {
  float v = clamp_control(value, lo, hi);
  decks[deck].*field = v;
  if (params[deck]) ((*params[deck]).*param_for(field)).store(v);
}

void App::nudge_volume(float delta) {
  set_control(focused, &Deck::volume, decks[focused].volume + delta, VOLUME_MIN, VOLUME_MAX);
}
void App::nudge_pitch(float delta) {
  set_control(focused, &Deck::pitch, decks[focused].pitch + delta, PITCH_MIN, PITCH_MAX);
}
void App::nudge_tempo(float delta) {
  set_control(focused, &Deck::tempo, decks[focused].tempo + delta, TEMPO_MIN, TEMPO_MAX);
}
void App::reset_tempo() {
  set_control(focused, &Deck::tempo, 1.0f, TEMPO_MIN, TEMPO_MAX);
}
void App::nudge_cutoff(float delta) {
  set_control(focused, &Deck::cutoff, decks[focused].cutoff + delta, CUTOFF_MIN, CUTOFF_MAX);
}
void App::nudge_reverb(float delta) {
  set_control(focused, &Deck::reverb, decks[focused].reverb + delta, REVERB_MIN, REVERB_MAX);
}

void App::hand_on_master(DeckId old_master) {
  master.reset();
  for (const Deck& d : decks) {
    if (d.id != old_master && d.play_state == PlayState::Playing) {
      master = d.id;
      return;
    }
  }
}

void App::play_deck(DeckId deck) {
  decks[index_of(deck)].play_state = PlayState::Playing;
  if (!master) master = deck;
  send(cmd::Play{deck});
}

void App::release_master(DeckId deck) {
  if (master == deck) hand_on_master(deck);
}

void App::restore_tempo_before_arm(Deck& d) {
  if (!d.tempo_before_arm) return;
  set_control(index_of(d.id), &Deck::tempo, *d.tempo_before_arm, TEMPO_MIN, TEMPO_MAX);
  d.tempo_before_arm.reset();
}

void App::pause_or_stop_deck(DeckId deck, PlayState state) {
  Deck& d = decks[index_of(deck)];
  if (state == PlayState::Stopped && d.play_state == PlayState::Armed) restore_tempo_before_arm(d);
  d.play_state = state;
  if (state == PlayState::Stopped)
    d.vu[0] = d.vu[1] = 0.0f;  // a stopped deck's meters start from zero
  release_master(deck);
  if (state == PlayState::Paused) {
    send(cmd::Pause{deck});
  } else {
    send(cmd::Stop{deck});
  }
}

void App::toggle_play(bool no_sync) {
  Deck& d = decks[focused];
  if (!d.path) return;
  switch (d.play_state) {
    case PlayState::Playing:
      pause_or_stop_deck(d.id, PlayState::Paused);
      return;
    case PlayState::Armed:
      restore_tempo_before_arm(d);
      d.play_state = PlayState::Stopped;
      send(cmd::Stop{d.id});
      return;
    case PlayState::Stopped:
    case PlayState::Paused:
      break;
  }
  if (!no_sync && master && *master != d.id && !decks[index_of(*master)].beats.empty() && !d.beats.empty()) {
    d.play_state = PlayState::Armed;
    if (!d.tempo_before_arm) d.tempo_before_arm = d.tempo;
    send(cmd::SyncPlay{d.id, *master, 1, 4});
    return;
  }
  play_deck(d.id);
}

void App::stop_focused() { pause_or_stop_deck(decks[focused].id, PlayState::Stopped); }

void App::seek_by(float delta) {
  const Deck& d = decks[focused];
  float current = 0.0f;
  if (d.total_frames != 0) {
    current = static_cast<float>(d.position) / static_cast<float>(d.total_frames);
    if (current > 1.0f) current = 1.0f;
  }
  float target = clamp_control(current + delta, 0.0f, 1.0f);
  send(cmd::Seek{d.id, target});
}

void App::set_cue() {
  Deck& d = decks[focused];
  // The engine snaps the cue the same way and reports where it put it.
  d.cue = snap_to_beat(d.beats, d.position);
  send(cmd::SetCue{d.id});
}

void App::goto_cue() {
  Deck& d = decks[focused];
  if (d.cue) d.position = *d.cue;
  send(cmd::GotoCue{d.id});
}

void App::hot_cue(size_t deck, uint8_t slot) {
  if (deck >= DECK_COUNT || slot >= HOT_CUE_COUNT) return;
  Deck& d = decks[deck];
  // The engine decides the same way from its own copy, and reports any set.
  if (d.hot_cues[slot])
    d.position = *d.hot_cues[slot];
  else
    d.hot_cues[slot] = snap_to_beat(d.beats, d.position);
  send(cmd::HotCue{d.id, slot});
}

void App::clear_hot_cue(size_t deck, uint8_t slot) {
  if (deck >= DECK_COUNT || slot >= HOT_CUE_COUNT) return;
  Deck& d = decks[deck];
  d.hot_cues[slot].reset();
  send(cmd::ClearHotCue{d.id, slot});
}

void App::sync_play_here() {
  Deck& d = decks[focused];
  if (!d.path) return;
  switch (d.play_state) {
    case PlayState::Playing:
      return;  // already running: there is nothing to start
    case PlayState::Armed:
      // Called off, the deck waits where it was to start, at its old tempo.
      restore_tempo_before_arm(d);
      d.play_state = PlayState::Paused;
      send(cmd::CancelSync{d.id});
      return;
    case PlayState::Stopped:
    case PlayState::Paused:
      break;
  }
  if (master && *master != d.id && !decks[index_of(*master)].beats.empty() && !d.beats.empty()) {
    d.play_state = PlayState::Armed;
    if (!d.tempo_before_arm) d.tempo_before_arm = d.tempo;
    send(cmd::SyncPlayHere{d.id, *master});
    return;
  }
  play_deck(d.id);
}

void App::nudge(size_t deck, float amount) {
  if (deck >= DECK_COUNT || !params[deck] || decks[deck].play_state != PlayState::Playing) return;
  const float a = std::isnan(amount) ? 0.0f : clamp_control(amount, -1.0f, 1.0f);
  add_nudge(*params[deck], std::llround(static_cast<double>(a) * NUDGE_FRAMES));
}

void App::load_track(DeckId deck, std::string path) {
  Deck& d = decks[index_of(deck)];
  d.path = std::move(path);
  // A reloaded deck stops: it is no longer master, and the old track's grid
  // and tempo go at once (the new track's arrive when detected, if ever).
  d.play_state = PlayState::Stopped;
  d.tempo_before_arm.reset();
  d.beats.clear();
  d.bpm.reset();
  release_master(deck);
  send(cmd::Load{deck, *d.path});
}

void App::open_selector(DeckId deck) { selector = std::make_unique<FileSelector>(FileSelector::open(deck, root)); }

void App::handle_selector_key(const termkit::KeyEvent& key) {
  dirty = true;
  const SelectorAction action = selector->handle_key(key);
  if (action.load) {
    Deck& d = decks[index_of(selector->target())];
    // Replacing the track of a playing deck by accident would stop the music:
    // the selector asks first, and only its second Enter comes back confirmed.
    if (d.play_state == PlayState::Playing && !action.confirmed) {
      selector->ask_to_replace();
      return;
    }
    // The focus stays where the user put it: loading is not focusing.
    load_track(d.id, action.load->string());
  }
  if (action.close)
    selector.reset();
}

bool App::shifted_cue_key(char32_t c) {
  switch (c) {
    case U'!': clear_hot_cue(focused, 0); return true;
    case U'@': clear_hot_cue(focused, 1); return true;
    case U'#': clear_hot_cue(focused, 2); return true;
    case U'$': clear_hot_cue(focused, 3); return true;
    case U'{': nudge(focused, -1.0f); return true;
    case U'}': nudge(focused, 1.0f); return true;
    default: return false;
  }
}

bool App::handle_key(const termkit::KeyEvent& key) {
  using termkit::Key;
  if (selector) {
    handle_selector_key(key);
    return false;
  }

  const uint8_t mods = key.mods;
  const bool none = mods == 0;
  bool handled = true;
  switch (key.key) {
    case Key::Char: {
      const char32_t c = key.ch;
      if (c == U'q') return true;  // q quits whatever the modifiers
      if (c == U'c' && mods == termkit::MOD_CTRL) return true;
      if (mods == termkit::MOD_SHIFT) {
        switch (c) {
          case U'A': open_selector(DeckId::A); break;
          case U'Z': open_selector(DeckId::Z); break;
          case U'S': open_selector(DeckId::S); break;
          case U'X': open_selector(DeckId::X); break;
          case U' ': toggle_play(true); break;
          // Most terminals send Shift+Space as a plain space: P is the key
          // for a start without sync that every terminal can type.
          case U'P': toggle_play(true); break;
          // On most layouts < and > are typed with Shift, and a terminal that
          // reports modifiers with characters sends them with it.
          case U'<': nudge_tempo(-0.001f); break;
          case U'>': nudge_tempo(0.001f); break;
          default: handled = shifted_cue_key(c);
        }
        break;
      }
      if (!none) {
        handled = false;
        break;
      }
      switch (c) {
        case U'a': focused = index_of(DeckId::A); break;
        case U'z': focused = index_of(DeckId::Z); break;
        case U's': focused = index_of(DeckId::S); break;
        case U'x': focused = index_of(DeckId::X); break;
        case U' ': toggle_play(false); break;
        case U'[': nudge_pitch(-0.5f); break;
        case U']': nudge_pitch(0.5f); break;
        case U',': nudge_tempo(-0.01f); break;
        case U'.': nudge_tempo(0.01f); break;
        case U'<': nudge_tempo(-0.001f); break;
        case U'>': nudge_tempo(0.001f); break;
        case U'r': reset_tempo(); break;
        case U'-': nudge_cutoff(-0.05f); break;
        case U'=': nudge_cutoff(0.05f); break;
        case U'o': nudge_reverb(-0.05f); break;
        case U'p': nudge_reverb(0.05f); break;
        case U'c': set_cue(); break;
        case U'v': goto_cue(); break;
        case U'P': toggle_play(true); break;  // a terminal that reports no Shift with it
        case U'b': sync_play_here(); break;
        case U'1': case U'2': case U'3': case U'4': hot_cue(focused, static_cast<uint8_t>(c - U'1')); break;
        default: handled = shifted_cue_key(c);
      }
      break;
    }
    case Key::Enter: handled = none; if (none) stop_focused(); break;
    case Key::Left: handled = none; if (none) seek_by(-0.01f); break;
    case Key::Right: handled = none; if (none) seek_by(0.01f); break;
    case Key::Up: handled = none; if (none) nudge_volume(0.05f); break;
    case Key::Down: handled = none; if (none) nudge_volume(-0.05f); break;
    default: handled = false;
  }
  if (handled) dirty = true;
  return false;
}

void App::handle_audio_status(AudioStatus st) {
  const size_t i = index_of(deck_of(st));
  Deck& d = decks[i];
  // A superseded load's statuses (its track info, audio, end, grid or
  // error) must not touch the track that replaced it.
  if (auto g = load_generation_of(st); g && *g != d.load_generation)
    return;
  if (!std::holds_alternative<status::SamplesChunk>(st)) dirty = true;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, status::TrackInfo>) {
          d.name = s.name;
          d.artist = std::move(s.artist);
          d.album = std::move(s.album);
          d.total_frames = s.total_frames;  // 0 until LoadFinished when the file declares none
          d.sample_rate = s.sample_rate == 0 ? 44100 : s.sample_rate;
          d.play_state = PlayState::Stopped;
          d.position = 0;
          d.peaks.clear();
          d.bpm.reset();
          d.beats.clear();
          // The engine's cue went back to the track's start with the load: the
          // old track's cue would mark a place that means nothing here.
          d.cue.reset();
          d.hot_cues = {};
          d.vu[0] = d.vu[1] = 0.0f;  // a newly loaded deck's meters start from zero
          d.note.clear();
          send_loaded(s.deck, s.name);
        } else if constexpr (std::is_same_v<T, status::WaveformChunk>) {
          d.peaks.insert(d.peaks.end(), s.peaks.begin(), s.peaks.end());
        } else if constexpr (std::is_same_v<T, status::BeatsDetected>) {
          if (s.beats.empty()) {
            log::info(TARGET, "Deck {}: no beat grid", deck_letter(s.deck));
            set_note(d, NO_GRID_NOTE, false);
            d.bpm.reset();
          } else {
            d.bpm = s.bpm;
            if (d.note == NO_GRID_NOTE)
              d.note.clear();
          }
          d.beats = s.beats;
          send(cmd::SetBeats{s.deck, s.generation, std::move(s.beats), s.bpm});
        } else if constexpr (std::is_same_v<T, status::SyncArmed>) {
          d.play_state = PlayState::Armed;
          // The engine matched the slave's tempo in DeckParams; keep our copy in
          // step so the screen and the next tempo nudge start from it.
          if (params[i]) d.tempo = params[i]->tempo.load();
        } else if constexpr (std::is_same_v<T, status::SyncStarted>) {
          d.play_state = PlayState::Playing;
          d.tempo_before_arm.reset();
          if (s.immediate) {
            log::info(TARGET, "Deck {}: no usable beat grid for a synchronised start; started at once",
                      deck_letter(s.deck));
            set_note(d, "no sync: started at once", false);
          }
        } else if constexpr (std::is_same_v<T, status::SamplesChunk>) {
          uint32_t rate = s.sample_rate;
          send(cmd::AppendSamples{s.deck, s.generation, std::move(s.samples), rate});
          d.sample_rate = rate == 0 ? 44100 : rate;
        } else if constexpr (std::is_same_v<T, status::LoadFinished>) {
          d.total_frames = s.total_frames;
          d.sample_rate = s.sample_rate == 0 ? 44100 : s.sample_rate;
          send(cmd::LoadFinished{s.deck, s.generation});
        } else if constexpr (std::is_same_v<T, status::Position>) {
          d.position = s.frames;
          send_position(s.deck, position_fraction(s.frames, d.total_frames));
        } else if constexpr (std::is_same_v<T, status::Vu>) {
          d.vu[0] = std::max(d.vu[0] * VU_DECAY, s.left);
          d.vu[1] = std::max(d.vu[1] * VU_DECAY, s.right);
          send_vu(s.deck, s.left, s.right);
        } else if constexpr (std::is_same_v<T, status::Ended>) {
          d.play_state = PlayState::Stopped;
          release_master(s.deck);
        } else if constexpr (std::is_same_v<T, status::LoadError>) {
          log::error(TARGET, "Deck {}: {}", deck_letter(s.deck), s.message);
          d.name = "ERR: " + s.message;
          set_note(d, "cannot load: " + s.message, true);
        } else if constexpr (std::is_same_v<T, status::CuePoints>) {
          // A cue that was never set is the track's start: no mark for it.
          if (d.cue || s.cue != 0) d.cue = s.cue;
          d.hot_cues = s.hot_cues;
        } else if constexpr (std::is_same_v<T, status::StretcherReset>) {
          log::error(TARGET, "Deck {}: the stretcher put out invalid samples and was replaced ({} so far)",
                     deck_letter(s.deck), s.resets);
          send(cmd::RenewStretcher{s.deck});
        }
      },
      st);
}

void App::set_note(Deck& d, std::string text, bool is_error) {
  d.note = std::move(text);
  d.note_is_error = is_error;
  d.note_until = std::chrono::steady_clock::now() + NOTE_TIME;
}

// A meter that no level reaches any more falls as it does between two levels
// while the deck plays: by VU_DECAY per VU_INTERVAL. That holds for a deck
// that is not playing and for every deck while there is no sound server.
void App::fall_meters(std::chrono::steady_clock::time_point now) {
  if (meters_at_ == std::chrono::steady_clock::time_point{} || now < meters_at_) {
    meters_at_ = now;
    return;
  }
  const auto steps = (now - meters_at_) / VU_INTERVAL;
  if (steps <= 0)
    return;
  meters_at_ += steps * VU_INTERVAL;
  const float factor = std::pow(VU_DECAY, static_cast<float>(std::min<int64_t>(steps, 1000)));
  const bool no_sound = sound_link == SoundLink::NoServer || sound_link == SoundLink::Lost;
  for (Deck& d : decks) {
    if (d.play_state == PlayState::Playing && !no_sound)
      continue;
    for (float& level : d.vu) {
      if (level == 0.0f)
        continue;
      level *= factor;
      if (!(level >= VU_REST))
        level = 0.0f;
      dirty = true;
    }
  }
}

void App::tick(std::chrono::steady_clock::time_point now) {
  if (engine) {
    const SoundLink link = engine->link->load();
    if (link != sound_link) {
      sound_link = link;
      dirty = true;
    }
  }
  for (size_t i = 0; i < DECK_COUNT; ++i) {
    Deck& d = decks[i];
    const bool cut = params[i] && d.play_state == PlayState::Playing && params[i]->bass_kill_remaining.load() > 0;
    if (cut != d.bass_cut) {
      d.bass_cut = cut;
      dirty = true;
    }
    if (!d.note.empty() && now >= d.note_until) {
      d.note.clear();
      dirty = true;
    }
  }
  fall_meters(now);
}

bool App::animating() const {
  for (const Deck& d : decks) {
    if (d.play_state == PlayState::Playing || d.vu[0] > 0.0f || d.vu[1] > 0.0f)
      return true;
  }
  return false;
}

void App::apply_osc(const OscAppCmd& c) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, osc_cmd::Audio>) {
          const DeckId deck = deck_of(o.cmd);
          if (std::holds_alternative<cmd::Play>(o.cmd)) {
            play_deck(deck);
          } else if (std::holds_alternative<cmd::Pause>(o.cmd)) {
            pause_or_stop_deck(deck, PlayState::Paused);
          } else if (std::holds_alternative<cmd::Stop>(o.cmd)) {
            pause_or_stop_deck(deck, PlayState::Stopped);
          } else {
            // The engine sets the cue where the deck is, as for the key: keep
            // the copy that the screen marks in step.
            if (std::holds_alternative<cmd::SetCue>(o.cmd))
              decks[index_of(deck)].cue = snap_to_beat(decks[index_of(deck)].beats, decks[index_of(deck)].position);
            send(o.cmd);
          }
        } else if constexpr (std::is_same_v<T, osc_cmd::Pitch>) {
          set_control(index_of(o.deck), &Deck::pitch, o.value, PITCH_MIN, PITCH_MAX);
        } else if constexpr (std::is_same_v<T, osc_cmd::Tempo>) {
          set_control(index_of(o.deck), &Deck::tempo, o.value, TEMPO_MIN, TEMPO_MAX);
        } else if constexpr (std::is_same_v<T, osc_cmd::Fader>) {
          set_control(index_of(o.deck), &Deck::volume, o.value, VOLUME_MIN, VOLUME_MAX);
        } else if constexpr (std::is_same_v<T, osc_cmd::Cutoff>) {
          set_control(index_of(o.deck), &Deck::cutoff, o.value, CUTOFF_MIN, CUTOFF_MAX);
        } else if constexpr (std::is_same_v<T, osc_cmd::Reverb>) {
          set_control(index_of(o.deck), &Deck::reverb, o.value, REVERB_MIN, REVERB_MAX);
        } else if constexpr (std::is_same_v<T, osc_cmd::HotCue>) {
          hot_cue(index_of(o.deck), o.slot);
        } else if constexpr (std::is_same_v<T, osc_cmd::ClearHotCue>) {
          clear_hot_cue(index_of(o.deck), o.slot);
        } else if constexpr (std::is_same_v<T, osc_cmd::Nudge>) {
          nudge(index_of(o.deck), o.value);
        }
      },
      c.v);
}

Result<void> App::event_loop(termkit::Terminal& terminal, termkit::EventReader& input) {
  using Clock = std::chrono::steady_clock;
  auto last_draw = Clock::now();
  for (;;) {
    // A signal (end, stop, continue) is acted on outside the loop.
    if (signals::pending()) return {};

    tick(Clock::now());
    const auto period = animating() ? FRAME_PLAYING : FRAME_IDLE;

    if (dirty || Clock::now() - last_draw >= period) {
      auto drawn = terminal.draw([&](termkit::Buffer& buf) {
        draw_base(buf, decks, focused, master, buf.area(), sound_note(sound_link));
        if (selector) selector->render(buf, buf.area());
      });
      if (!drawn) return fail(drawn.error().message);
      dirty = false;
      last_draw = Clock::now();
    }

    if (engine) {
      for (int n = 0; n < STATUS_BUDGET; ++n) {
        auto st = engine->status_rx.try_recv();
        if (!st) break;
        handle_audio_status(std::move(*st));
      }
    }
    while (auto c = osc_rx_.try_recv()) apply_osc(*c);

    auto ev = input.poll_event(period);
    if (!ev) return fail(ev.error().message);
    if (*ev) {
      if (const auto* key = std::get_if<termkit::KeyEvent>(&**ev)) {
        if (handle_key(*key)) return {};
      }
    }
  }
}

}  // namespace tavrin
