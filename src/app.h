#pragma once
// App: the controller. Owns the four Deck records, the engine handle, the OSC
// command receiver and the open file selector; runs the event loop.
// Main thread only.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/engine.h"
#include "deck.h"
#include "util/channel.h"
#include "util/error.h"

namespace termkit {
class Terminal;
class EventReader;
struct KeyEvent;
}  // namespace termkit

namespace tavrin {

struct OscAppCmd;
class FileSelector;

class App {
 public:
  App(Receiver<OscAppCmd> osc_rx, std::filesystem::path root);
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  // Takes the engine and writes every deck's five controls into its DeckParams.
  void attach_engine(AudioEngine engine);

  // Runs until quit (success) or a terminal error.
  Result<void> event_loop(termkit::Terminal& terminal, termkit::EventReader& input);

  // One key event; returns true when the key asks to quit.
  bool handle_key(const termkit::KeyEvent& key);
  void handle_audio_status(AudioStatus status);
  void apply_osc(const OscAppCmd& cmd);

  // The work of one loop pass that depends on time rather than on an event:
  // notes that have had their time go, the meters of decks that are not
  // playing fall, and the sound link and bass cuts are read from the engine.
  // Sets `dirty` when the screen changes.
  void tick(std::chrono::steady_clock::time_point now);
  // Whether something on screen still moves by itself (a playing deck, a
  // meter still falling): the loop then redraws at the fast rate.
  bool animating() const;

  // Keyboard operations on the focused deck.
  void nudge_volume(float delta);
  void nudge_pitch(float delta);
  void nudge_tempo(float delta);
  void reset_tempo();
  void nudge_cutoff(float delta);
  void nudge_reverb(float delta);
  void toggle_play(bool no_sync);
  void stop_focused();
  void seek_by(float delta);
  void set_cue();
  void goto_cue();
  // Hot cue `slot` (0-3) of `deck`: jump to it when set, else set it where
  // the deck is heard (snapped to the grid); clear it.
  void hot_cue(size_t deck, uint8_t slot);
  void clear_hot_cue(size_t deck, uint8_t slot);
  // Synced start of the focused deck from the beat at or after where it is
  // (its cue after goto cue); on an armed deck, calls the start off.
  void sync_play_here();
  // Nudges a playing deck: `amount` in -1..1 (clamped) picks slower or faster
  // by its sign and scales the nudge's length by its size.
  void nudge(size_t deck, float amount);
  void open_selector(DeckId deck);
  // Loads `path` into `deck` (what Enter in the file selector does).
  void load_track(DeckId deck, std::string path);

  // State read by the screen. `selector` is the open file selector, if any.
  std::unique_ptr<FileSelector> selector;
  std::array<Deck, DECK_COUNT> decks;
  std::array<DeckParamsHandle, DECK_COUNT> params{};
  std::optional<AudioEngine> engine;
  std::filesystem::path root;
  size_t focused = 0;
  bool dirty = true;
  std::optional<DeckId> master;
  // Whether the decks reach the sound server, as last read from the engine.
  SoundLink sound_link = SoundLink::Starting;

 private:
  void send(AudioCmd cmd);
  void hand_on_master(DeckId old_master);
  void set_control(size_t deck, float Deck::*field, float value, float lo, float hi);
  void play_deck(DeckId deck);
  void pause_or_stop_deck(DeckId deck, PlayState state);
  // The deck no longer plays by our command (ended, reloaded): hands the
  // master on as a pause does.
  void release_master(DeckId deck);
  // A cancelled arm gives the deck back the tempo it had before.
  void restore_tempo_before_arm(Deck& d);
  void set_note(Deck& d, std::string text, bool is_error);
  void handle_selector_key(const termkit::KeyEvent& key);
  // The cue keys typed with Shift on most layouts (hot cue clears, nudges),
  // with or without the Shift a terminal may report. False when not one.
  bool shifted_cue_key(char32_t c);
  void fall_meters(std::chrono::steady_clock::time_point now);

  std::chrono::steady_clock::time_point meters_at_{};

  Receiver<OscAppCmd> osc_rx_;
};

}  // namespace tavrin
