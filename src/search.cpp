#include "search.h"

#include <algorithm>
#include <cstring>

#include "text_fold.h"

namespace tavrin {
namespace {

// The words of a search text, folded: split at spaces, empty ones dropped.
std::vector<std::string> search_words(std::string_view query) {
  const std::string q = folded(query);
  std::vector<std::string> words;
  size_t at = 0;
  while (at < q.size()) {
    const size_t end = std::min(q.find(' ', at), q.size());
    if (end > at)
      words.emplace_back(q.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Finds one word by its rarest byte: memchr runs through memory far faster
// than a general substring search, and the rarer the byte, the fewer places
// are compared in full.
class WordFinder {
 public:
  WordFinder(std::string word, const std::array<uint64_t, 256>& counts) : word_(std::move(word)) {
    for (size_t i = 0; i < word_.size(); ++i) {
      if (counts[static_cast<unsigned char>(word_[i])] < counts[static_cast<unsigned char>(word_[rare_at_])])
        rare_at_ = i;
    }
    rare_count_ = counts[static_cast<unsigned char>(word_[rare_at_])];
  }

  // The first place in [from, to) where the word starts, or nullptr.
  const char* find(const char* from, const char* to) const {
    const size_t n = word_.size();
    if (static_cast<size_t>(to - from) < n)
      return nullptr;
    const char rare = word_[rare_at_];
    const char* p = from + rare_at_;
    const char* const last = to - (n - rare_at_);  // the last place the rare byte can sit
    while (p <= last) {
      p = static_cast<const char*>(std::memchr(p, rare, static_cast<size_t>(last - p) + 1));
      if (p == nullptr)
        return nullptr;
      const char* start = p - rare_at_;
      if (std::memcmp(start, word_.data(), n) == 0)
        return start;
      ++p;
    }
    return nullptr;
  }
  bool in(std::string_view text) const { return find(text.data(), text.data() + text.size()) != nullptr; }
  uint64_t rare_count() const { return rare_count_; }
  size_t size() const { return word_.size(); }

 private:
  std::string word_;
  size_t rare_at_ = 0;
  uint64_t rare_count_ = 0;
};

}  // namespace

PathList filter_files(const PathList& all, std::string_view query) {
  const std::vector<std::string> words = search_words(query);
  PathList out;
  for (const auto& p : all) {
    const std::string text = folded(path_text(p));
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != text.npos; }))
      out.push_back(p);
  }
  return out;
}

SearchTexts::SearchTexts(const PathList& paths) {
  size_t bytes = 0;
  for (const auto& p : paths)
    bytes += p.size();
  blob_.reserve(bytes + bytes / 8);
  ends_.reserve(paths.size());
  for (const auto& p : paths) {
    append_folded(blob_, p);
    ends_.push_back(blob_.size());
  }
  for (unsigned char c : blob_)
    ++byte_counts_[c];
}

std::string_view SearchTexts::text(size_t row) const {
  const size_t start = row == 0 ? 0 : ends_[row - 1];
  return std::string_view(blob_).substr(start, ends_[row] - start);
}

void SearchTexts::filter(std::string_view query, std::vector<size_t>& rows) const {
  rows.clear();
  const std::vector<std::string> words = search_words(query);
  if (words.empty()) {
    rows.resize(ends_.size());
    for (size_t i = 0; i < rows.size(); ++i)
      rows[i] = i;
    return;
  }
  std::vector<WordFinder> finders;
  finders.reserve(words.size());
  for (const std::string& w : words)
    finders.emplace_back(w, byte_counts_);
  // The word with the rarest byte leaves the fewest rows for the others.
  std::sort(finders.begin(), finders.end(),
            [](const WordFinder& a, const WordFinder& b) { return a.rare_count() < b.rare_count(); });

  // One pass of the first word through all texts at once: a hit names its
  // text (the texts are in order, so the row only moves on), and the search
  // goes on from the next text's start.
  const char* const base = blob_.data();
  const char* const end = base + blob_.size();
  const char* pos = base;
  size_t row = 0;
  while (pos < end) {
    const char* hit = finders.front().find(pos, end);
    if (hit == nullptr)
      break;
    const auto at = static_cast<size_t>(hit - base);
    while (ends_[row] <= at)
      ++row;
    if (at + finders.front().size() <= ends_[row])
      rows.push_back(row);  // else the hit runs into the next text; a later one in this text cannot fit either
    pos = base + ends_[row];
    ++row;
  }
  for (size_t w = 1; w < finders.size(); ++w)
    std::erase_if(rows, [&](size_t r) { return !finders[w].in(text(r)); });
}

}  // namespace tavrin
