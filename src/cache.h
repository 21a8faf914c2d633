#pragma once
// The audio file index: the scan of the music tree (get_audio_files) and the
// cache file that spares a scan on every opening of the file selector.
// Main thread (the controller); nothing here keeps state between calls.
//
// Paths are held as their native byte strings: an index may hold 100,000
// entries and building a std::filesystem::path for each costs more than
// parsing the whole cache file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache_json.h"

namespace tavrin {

using PathList = std::vector<std::string>;

inline constexpr std::string_view CACHE_DIR_NAME = "tavrin";
inline constexpr std::string_view CACHE_FILE_NAME = "file_index.json";

// The path as text: its bytes as UTF-8 with each ill-formed sequence replaced
// by U+FFFD.
std::string path_text(std::string_view path_bytes);

// Whether a file name carries one of the audio extensions (compared after
// lower-casing). The extension follows the last dot, which must not be the
// first character of the name.
bool has_audio_extension(std::string_view file_name);

// Orders paths component by component, each component as a byte string; a
// path that is a proper prefix of another sorts first.
bool path_component_less(std::string_view a, std::string_view b);

// Every regular file with an audio extension below `root`, sorted. Links are
// not followed (except the root itself); unreadable parts are left out.
PathList get_audio_files(const std::filesystem::path& root);

// Where the cache folder lives: `base` / "tavrin". `shared` marks the /tmp
// fallback, a folder every user can write to, where the "tavrin" folder is
// made private (0700) and used only when it is a real folder of our own.
struct CacheLocation {
  std::filesystem::path base;
  bool shared = false;
};

// C from XDG_CACHE_HOME when absolute, else $HOME/.cache, else the password
// database's home + /.cache, else /tmp (shared).
CacheLocation cache_location();
// cache_location() / "tavrin" / "file_index.json".
std::filesystem::path cache_file_path();

// The index for `root`: the cache file's list when it is valid and was made
// for this root, else a fresh scan written back to the cache. Never fails.
// The cache file is never reached through a symbolic link.
PathList load_index(const std::filesystem::path& root);
PathList load_index(const std::filesystem::path& root, const CacheLocation& where);

// Scans `root` and rewrites the cache whatever it holds (F5 in the selector).
PathList rescan_index(const std::filesystem::path& root);
PathList rescan_index(const std::filesystem::path& root, const CacheLocation& where);

}  // namespace tavrin
