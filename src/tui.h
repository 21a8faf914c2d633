#pragma once
// The main screen: title bar, the four deck panels and the help footer.
// Main thread only; reads the controller's state, changes nothing.
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "deck.h"
#include "termkit/termkit.h"

namespace tavrin {

// Paints the whole main screen into `area` of `buf`.
void draw_base(termkit::Buffer& buf, const std::array<Deck, DECK_COUNT>& decks, size_t focused,
               std::optional<DeckId> master, termkit::Rect area);

// The colour a deck is drawn in: A cyan, Z magenta, S green, X yellow.
termkit::Color deck_color(DeckId id);

// Text cut to `max_bytes` bytes: longer text keeps its first max_bytes - 1
// bytes (never splitting a character) and ends in "…".
std::string cut_text(std::string_view text, size_t max_bytes);

}  // namespace tavrin
