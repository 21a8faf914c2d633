#pragma once
// FileSelector: the modal overlay that picks an audio file for one deck. It
// holds the index of the music root, narrows it by the search text typed so
// far and, on Enter, tells the controller which file to load. Lives in the
// App's `selector` field; main thread only.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "search.h"
#include "deck_id.h"
#include "termkit/buffer.h"
#include "termkit/keys.h"
#include "termkit/widgets.h"

namespace tavrin {

// What the controller does after a key: load `load` into the target deck
// (when set) and close the selector (when `close`). `confirmed`: the load
// answers the question put by ask_to_replace().
struct SelectorAction {
  bool close = false;
  std::optional<std::filesystem::path> load;
  bool confirmed = false;
};

class FileSelector {
 public:
  // Loads the index of `root` (from the cache file or by a scan) and opens
  // with an empty search, every file listed and the first one selected.
  static FileSelector open(DeckId target, std::filesystem::path root);
  // The same over an index already at hand.
  FileSelector(DeckId target, std::filesystem::path root, PathList index);

  SelectorAction handle_key(const termkit::KeyEvent& key);
  // The target deck is playing: show "Deck A is playing: Enter to replace,
  // Esc to keep" until the next key. Enter then loads the selected row with
  // `confirmed` set; Esc only takes the question back; any other key takes it
  // back and acts as usual.
  void ask_to_replace() { asking_ = true; }
  bool asking() const { return asking_; }
  // Paints the overlay over `screen` (the whole terminal area). Corrects the
  // selection and scroll offset to the list's size and height.
  void render(termkit::Buffer& buf, termkit::Rect screen);

  DeckId target() const { return target_; }
  const std::string& query() const { return query_; }
  const PathList& all_files() const { return all_files_; }
  size_t filtered_count() const { return filtered_.size(); }
  const std::string& filtered_at(size_t row) const { return all_files_[filtered_[row]]; }
  PathList filtered() const;
  const termkit::ListState& list_state() const { return list_state_; }

 private:
  void narrow();
  void rescan();

  DeckId target_;
  std::filesystem::path root_;
  PathList all_files_;
  SearchTexts search_;            // lower-cased path texts, made once per index
  std::vector<size_t> filtered_;  // indices into all_files_, in order
  std::string query_;
  termkit::ListState list_state_;
  bool asking_ = false;
};

// The parts of a listed row: the file name ("?" when the path has no last
// component or it is not UTF-8) and the parent directory (empty when there is
// none or it is not UTF-8).
struct RowText {
  std::string name;
  std::string parent;
};
RowText row_text(std::string_view path);

}  // namespace tavrin
