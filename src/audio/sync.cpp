#include "audio/sync.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/log.h"

namespace tavrin {
namespace {

constexpr const char* TARGET = "tavrin::audio";
constexpr float SECONDS_PER_MINUTE = 60.0f;

// The fallback of every failed check: start the slave now, and say so, so
// that the controller stops showing it as armed.
void immediate_play(CommandContext& ctx, DeckId slave) {
  SharedDeck& d = *ctx.decks[index_of(slave)];
  {
    std::lock_guard lock(d.mu);
    play_now(d.state);
  }
  ctx.status_tx.send(status::SyncStarted{slave, true});
}

// Float to unsigned, saturating: NaN and negatives give 0.
uint64_t saturating_u64(float v) {
  if (!(v > 0.0f))
    return 0;
  if (v >= 18446744073709551615.0f)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

std::optional<uint64_t> find_bar_target(const std::vector<uint64_t>& beats, uint64_t position, uint32_t bars_ahead) {
  const uint64_t n = std::max<uint64_t>(bars_ahead, 1);
  // i = number of beats strictly before the position.
  const auto i = static_cast<uint64_t>(std::lower_bound(beats.begin(), beats.end(), position) - beats.begin());
  if (i >= beats.size())
    return std::nullopt;
  const uint64_t bar_index = BEATS_PER_BAR * ((i + BEATS_PER_BAR - 1) / BEATS_PER_BAR + n - 1);
  if (bar_index >= beats.size())
    return std::nullopt;
  return beats[bar_index];
}

uint64_t bass_kill_length(uint32_t bass_kill_bars, float effective_master_bpm) {
  if (bass_kill_bars == 0)
    return 0;
  const float frames = static_cast<float>(bass_kill_bars) * static_cast<float>(BEATS_PER_BAR) * SECONDS_PER_MINUTE /
                       effective_master_bpm * static_cast<float>(OUTPUT_RATE_HZ);
  return saturating_u64(frames);
}

namespace {

// Where an armed slave starts: its first beat (SyncPlay), or the beat at or
// after where it is heard now (a synced start from here).
enum class SlaveStart { FirstBeat, Here };

void arm(CommandContext& ctx,
         DeckId slave,
         DeckId master,
         uint32_t bars_ahead,
         uint32_t bass_kill_bars,
         SlaveStart from) {
  if (slave == master) {
    log::warn(TARGET, "SyncPlay refused: deck and master are both {}", deck_letter(slave));
    return;
  }
  const DeckParams& master_params = *ctx.params[index_of(master)];
  const uint64_t master_position = master_params.load_position();
  const float master_tempo = master_params.tempo.load();

  std::optional<uint64_t> target;
  float master_bpm = 0.0f;
  {
    SharedDeck& m = *ctx.decks[index_of(master)];
    std::lock_guard lock(m.mu);
    // A master that does not move never reaches a bar line.
    if (m.state.playing)
      target = find_bar_target(m.state.beats, master_position, bars_ahead);
    master_bpm = m.state.bpm;
  }
  if (!target) {
    log::warn(TARGET, "SyncPlay deck {}: master {} has no beat grid (or no more bars). Falling back to immediate Play.",
              deck_letter(slave), deck_letter(master));
    immediate_play(ctx, slave);
    return;
  }
  if (!(master_bpm > 0.0f)) {
    log::warn(TARGET, "SyncPlay deck {}: master has no BPM; immediate Play.", deck_letter(slave));
    immediate_play(ctx, slave);
    return;
  }

  SharedDeck& s = *ctx.decks[index_of(slave)];
  float slave_bpm = 0.0f;
  uint64_t first_beat = 0;
  {
    std::unique_lock lock(s.mu);
    if (s.state.beats.empty()) {
      lock.unlock();
      log::warn(TARGET, "SyncPlay deck {}: slave has no beat grid yet; immediate Play.", deck_letter(slave));
      immediate_play(ctx, slave);
      return;
    }
    slave_bpm = s.state.bpm;
    const std::vector<uint64_t>& beats = s.state.beats;
    if (from == SlaveStart::FirstBeat) {
      first_beat = beats.front();
    } else {
      const auto next = std::lower_bound(beats.begin(), beats.end(), s.state.heard_position());
      if (next == beats.end()) {
        lock.unlock();
        log::warn(TARGET, "SyncPlay deck {}: no beat after its position; immediate Play.", deck_letter(slave));
        immediate_play(ctx, slave);
        return;
      }
      first_beat = *next;
    }
  }
  if (!(slave_bpm > 0.0f)) {
    immediate_play(ctx, slave);
    return;
  }

  const float effective_bpm = master_bpm * master_tempo;
  const float tempo = clamp_control(effective_bpm / slave_bpm, TEMPO_MIN, TEMPO_MAX);
  DeckParams& slave_params = *ctx.params[index_of(slave)];
  float tempo_before = slave_params.tempo.load();
  {
    // Re-arming keeps the tempo from before the first arm.
    std::lock_guard lock(s.mu);
    if (s.state.sync)
      tempo_before = s.state.sync->tempo_before;
  }
  slave_params.tempo.store(tempo);
  const uint64_t bass_kill = bass_kill_length(bass_kill_bars, effective_bpm);

  // The slave's start is primed now, at its new tempo, so its first beat is
  // heard from the frame it fires on.
  Primed primed = prime_spare(s, first_beat);
  // Priming takes a while (longer on a busy machine): a bar line the master
  // has passed meanwhile would fire the start at once, late. The next bar
  // line is then the master's next one.
  if (master_params.load_position() > *target) {
    SharedDeck& m = *ctx.decks[index_of(master)];
    std::lock_guard lock(m.mu);
    if (auto next = find_bar_target(m.state.beats, *target + 1, 1))
      target = next;
  }
  {
    std::lock_guard lock(s.mu);
    s.state.sync = SyncArm{index_of(master), *target,      first_beat,
                           bass_kill,        tempo_before, master_params.end_count.load(std::memory_order_relaxed)};
    s.state.playing = false;
    s.state.pending_play = false;
    jump_to(s.state, first_beat, primed);
  }
  keep_spare(s, primed);
  log::info(TARGET, "SyncPlay armed: deck {} → master {} at frame {} (tempo {:.3f}, bass-kill {} frames)",
            deck_letter(slave), deck_letter(master), *target, tempo, bass_kill);
  ctx.status_tx.send(status::SyncArmed{slave});
}

}  // namespace

void arm_sync_play(CommandContext& ctx, const cmd::SyncPlay& c) {
  arm(ctx, c.deck, c.master, c.bars_ahead, c.bass_kill_bars, SlaveStart::FirstBeat);
}

void arm_sync_play_here(CommandContext& ctx, const cmd::SyncPlayHere& c) {
  arm(ctx, c.deck, c.master, 1, 0, SlaveStart::Here);
}

void cancel_sync(SharedDeck& d) {
  std::lock_guard lock(d.mu);
  DeckState& s = d.state;
  if (!s.sync)
    return;
  // The deck stays where it was to start (primed there), at its old tempo.
  s.params->tempo.store(s.sync->tempo_before);
  s.sync.reset();
  s.playing = false;
  s.pending_play = false;
}

void start_slaves_now(CommandContext& ctx, DeckId master) {
  for (size_t i = 0; i < DECK_COUNT; ++i) {
    if (i == index_of(master))
      continue;
    SharedDeck& d = *ctx.decks[i];
    bool started = false;
    {
      std::lock_guard lock(d.mu);
      if (d.state.sync && d.state.sync->master == index_of(master)) {
        start_armed(d.state);
        started = true;
      }
    }
    if (started) {
      log::warn(TARGET, "SyncPlay deck {}: master {} stopped before the bar line; starting now.",
                deck_letter(deck_at(i)), deck_letter(master));
      ctx.status_tx.send(status::SyncStarted{deck_at(i), true});
    }
  }
}

}  // namespace tavrin
