#pragma once
// AudioCmd (controller -> command thread) and AudioStatus (engine and loaders
// -> controller). Messages own their buffers; ownership moves with them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "deck_id.h"

namespace tavrin {

// One waveform overview point: band levels low, mid, high (one per 4096 frames).
struct OverviewPoint {
  float low = 0, mid = 0, high = 0;
  bool operator==(const OverviewPoint&) const = default;
};

inline constexpr size_t CMD_CHANNEL_CAPACITY = 64;
inline constexpr size_t STATUS_CHANNEL_CAPACITY = 1024;
inline constexpr uint32_t OUTPUT_RATE_HZ = 44100;
inline constexpr size_t HOT_CUE_COUNT = 4;

namespace cmd {
struct Load { DeckId deck; std::string path; };
struct Play { DeckId deck; };
struct Pause { DeckId deck; };
struct Stop { DeckId deck; };
struct Seek { DeckId deck; float fraction; };
struct SetCue { DeckId deck; };
struct GotoCue { DeckId deck; };
// sample_rate: the rate of the track the chunk belongs to (the engine plays
// tracks of any rate at their true speed and pitch).
struct AppendSamples { DeckId deck; uint64_t generation; std::vector<float> samples; uint32_t sample_rate; };
struct LoadFinished { DeckId deck; uint64_t generation; };
struct SetBeats { DeckId deck; uint64_t generation; std::vector<uint64_t> beats; float bpm; };
struct SyncPlay { DeckId deck; DeckId master; uint32_t bars_ahead; uint32_t bass_kill_bars; };
// Gives the deck a fresh stand-by stretcher after StretcherReset used up the
// one it had (built on the command thread, never on the real-time one).
struct RenewStretcher { DeckId deck; };
// Hot cues (slot 0..HOT_CUE_COUNT-1): jump to a set one (a playing deck plays
// on from there), or set an unset one at the heard position; clear one.
struct HotCue { DeckId deck; uint8_t slot; };
struct ClearHotCue { DeckId deck; uint8_t slot; };
// SyncPlay without the bass cut that starts the deck from the beat at or
// after its heard position instead of its first beat.
struct SyncPlayHere { DeckId deck; DeckId master; };
// Calls off an armed start, keeping the deck where it was armed to start.
struct CancelSync { DeckId deck; };
}  // namespace cmd

using AudioCmd = std::variant<cmd::Load, cmd::Play, cmd::Pause, cmd::Stop, cmd::Seek, cmd::SetCue, cmd::GotoCue,
                              cmd::AppendSamples, cmd::LoadFinished, cmd::SetBeats, cmd::SyncPlay,
                              cmd::RenewStretcher, cmd::HotCue, cmd::ClearHotCue, cmd::SyncPlayHere,
                              cmd::CancelSync>;

// Every status a loader sends carries its load's generation: after a newer
// Load for the same deck, the controller and the engine drop the older
// load's statuses, whatever order they arrive in.
namespace status {
struct TrackInfo {
  DeckId deck;
  uint64_t generation;
  std::string name;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  uint64_t total_frames;  // 0 when the file declares none
  uint32_t sample_rate;
};
struct WaveformChunk { DeckId deck; uint64_t generation; std::vector<OverviewPoint> peaks; uint64_t start_frame; };
// Empty `beats` and bpm 0: the analysis found no beat grid.
struct BeatsDetected { DeckId deck; uint64_t generation; std::vector<uint64_t> beats; float bpm; };
struct SyncArmed { DeckId deck; };
// `immediate`: the synchronised start could not be armed (no usable grid)
// and the deck started at once instead.
struct SyncStarted {
  DeckId deck;
  bool immediate = false;
};
struct SamplesChunk { DeckId deck; uint64_t generation; std::vector<float> samples; uint32_t sample_rate; };
struct LoadFinished { DeckId deck; uint64_t generation; uint64_t total_frames; uint32_t sample_rate; };
struct Position { DeckId deck; uint64_t frames; };
struct Vu { DeckId deck; float left; float right; };
struct Ended { DeckId deck; };
struct LoadError { DeckId deck; uint64_t generation; std::string message; };
// The deck's stretcher put out a non-finite value and was replaced by its
// stand-by; `resets` counts such events on this deck since the start.
struct StretcherReset { DeckId deck; uint64_t resets; };
// The deck's cue and hot cues as the engine holds them now (after a set,
// snapped to the grid, or a clear), for the screen's marks.
struct CuePoints {
  DeckId deck;
  uint64_t generation;
  uint64_t cue;
  std::array<std::optional<uint64_t>, HOT_CUE_COUNT> hot_cues;
};
}  // namespace status

using AudioStatus =
    std::variant<status::TrackInfo, status::WaveformChunk, status::BeatsDetected, status::SyncArmed,
                 status::SyncStarted, status::SamplesChunk, status::LoadFinished, status::Position, status::Vu,
                 status::Ended, status::LoadError, status::StretcherReset, status::CuePoints>;

// Every status names its deck.
inline DeckId deck_of(const AudioStatus& s) {
  return std::visit([](const auto& v) { return v.deck; }, s);
}
// The load a loader's status belongs to; nothing for the engine's own statuses.
inline std::optional<uint64_t> load_generation_of(const AudioStatus& s) {
  return std::visit(
      [](const auto& v) -> std::optional<uint64_t> {
        if constexpr (requires { v.generation; })
          return v.generation;
        else
          return std::nullopt;
      },
      s);
}
inline DeckId deck_of(const AudioCmd& c) {
  return std::visit([](const auto& v) { return v.deck; }, c);
}

}  // namespace tavrin
