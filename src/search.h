#pragma once
// Narrowing the file index by a search text: every word of the text (words
// are separated by spaces) must appear in a path, in any order, compared in
// their folded form (text_fold.h: case and accents do not matter).
// Main thread (the file selector); SearchTexts is immutable once built.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"

namespace tavrin {

// The paths of `all` that match `query`, in order; a query without words keeps
// every path. Folds every path anew: the selector keeps a SearchTexts
// instead, and this is the reference it matches.
PathList filter_files(const PathList& all, std::string_view query);

// Every path's text folded once, stored back to back, so that narrowing on a
// keystroke is a search through memory and no conversion.
class SearchTexts {
 public:
  SearchTexts() = default;
  explicit SearchTexts(const PathList& paths);

  // The indices of the paths that match `query` as filter_files() says, in
  // order; every index for a query without words.
  void filter(std::string_view query, std::vector<size_t>& rows) const;
  size_t size() const { return ends_.size(); }
  // The folded text of one path.
  std::string_view text(size_t row) const;

 private:
  std::string blob_;
  std::vector<size_t> ends_;                 // one past each text's last byte in blob_
  std::array<uint64_t, 256> byte_counts_{};  // how often each byte occurs in blob_
};

}  // namespace tavrin
