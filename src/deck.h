#pragma once
// PlayState and Deck: the controller's screen-side copy of one deck.
// Main thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/messages.h"
#include "deck_id.h"

namespace tavrin {

enum class PlayState : uint8_t { Stopped = 0, Playing = 1, Paused = 2, Armed = 3 };

struct Deck {
  DeckId id = DeckId::A;
  PlayState play_state = PlayState::Stopped;
  std::optional<std::string> path;
  // Loads sent for this deck so far (counted by App::send). The engine
  // numbers loads the same way (every Load goes to it, in order), so this is
  // the generation of the current load; statuses of older loads are dropped.
  uint64_t load_generation = 0;
  std::optional<std::string> name;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  uint64_t total_frames = 0;
  uint32_t sample_rate = 44100;
  uint64_t position = 0;
  std::optional<uint64_t> cue;
  // Hot cues 1-4 (slots 0-3), as the engine last reported them.
  std::array<std::optional<uint64_t>, HOT_CUE_COUNT> hot_cues{};
  std::optional<float> bpm;
  std::vector<uint64_t> beats;
  std::vector<OverviewPoint> peaks;
  float vu[2] = {0.0f, 0.0f};
  float volume = 0.8f;
  float pitch = 0.0f;
  float tempo = 1.0f;
  float cutoff = 0.0f;
  float reverb = 0.0f;
  // The tempo before a SyncPlay arming matched it: a cancelled arm restores it.
  std::optional<float> tempo_before_arm;

  // A short message about this deck (a load that failed, a track without a
  // beat grid, a synchronised start that fell back to an immediate one),
  // shown in its panel until `note_until`. `note_is_error` draws it in red.
  std::string note;
  std::chrono::steady_clock::time_point note_until{};
  bool note_is_error = false;
  // SyncPlay's bass cut is on (copied from the engine's counters).
  bool bass_cut = false;
};

}  // namespace tavrin
