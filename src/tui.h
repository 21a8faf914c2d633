#pragma once
// The main screen: title bar, the four deck panels and the help footer.
// Main thread only; reads the controller's state, changes nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deck.h"
#include "termkit/termkit.h"

namespace tavrin {

// The smallest screen that shows all four decks with their contents: a deck
// panel needs six rows (its border and four lines) and nine columns; the
// title and the help take four rows more.
inline constexpr uint16_t MIN_SCREEN_WIDTH = 18;
inline constexpr uint16_t MIN_SCREEN_HEIGHT = 16;

// Paints the whole main screen into `area` of `buf`. `sound_note`, when not
// empty, says in the title bar why nothing can be heard. Texts that do not fit
// lose whole fields, least needed first, rather than being cut mid-word. On an
// area smaller than MIN_SCREEN_WIDTH x MIN_SCREEN_HEIGHT only "terminal too
// small" and the size needed.
void draw_base(termkit::Buffer& buf,
               const std::array<Deck, DECK_COUNT>& decks,
               size_t focused,
               std::optional<DeckId> master,
               termkit::Rect area,
               std::string_view sound_note = {});

// The colour a deck is drawn in: A cyan, Z magenta, S green, X yellow.
termkit::Color deck_color(DeckId id);

// Where the waveform's 30-second window sits: `points_per_column` overview
// points per column, the first point `start` (a multiple of it) and the
// playhead column (equal to the width when the play position is past the
// window's right end).
struct WaveformWindow {
  int64_t points_per_column = 1;
  int64_t start = 0;
  int64_t playhead = 0;
};
WaveformWindow waveform_window(uint64_t position, uint32_t sample_rate, uint16_t width);
// The waveform rows and beat marks of one deck for a given window.
void draw_waveform(termkit::Buffer& buf, const Deck& deck, termkit::Rect area, const WaveformWindow& window);

// Text cut to `max_bytes` bytes: longer text keeps its first max_bytes - 1
// bytes (never splitting a character) and ends in "…".
std::string cut_text(std::string_view text, size_t max_bytes);

}  // namespace tavrin
