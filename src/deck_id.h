#pragma once
// DeckId: the four decks A, Z, S, X (keyboard order a s / z x), value = index.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin {

enum class DeckId : uint8_t { A = 0, Z = 1, S = 2, X = 3 };

inline constexpr size_t DECK_COUNT = 4;
inline constexpr std::array<DeckId, DECK_COUNT> ALL_DECKS = {DeckId::A, DeckId::Z, DeckId::S, DeckId::X};

constexpr size_t index_of(DeckId d) { return static_cast<size_t>(d); }
constexpr DeckId deck_at(size_t i) { return static_cast<DeckId>(i); }
constexpr char deck_letter(DeckId d) { return "AZSX"[index_of(d) & 3]; }
constexpr char deck_letter_lower(DeckId d) { return "azsx"[index_of(d) & 3]; }

}  // namespace tavrin
