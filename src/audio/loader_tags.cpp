// Artist and album of a track: TagLib where it knows the file (it reads APEv2
// on MP3, which FFmpeg skips), FFmpeg's metadata otherwise.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <taglib/fileref.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <cctype>
#include <exception>

#include "audio/loader_internal.h"

namespace tavrin::loader {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string from_taglib(const TagLib::String& s) {
  return to_valid_utf8(s.to8Bit(true));
}

// The last value of `key` in the map, or the first when `first` is set.
std::optional<std::string> pick(const TagLib::PropertyMap& props, const char* key, bool first) {
  auto it = props.find(key);
  if (it == props.end() || it->second.isEmpty())
    return std::nullopt;
  return from_taglib(first ? it->second.front() : it->second.back());
}

bool is_album_artist_key(const std::string& key) {
  return key == "album_artist" || key == "album artist" || key == "albumartist";
}

// Applies one metadata dictionary in tag order.
void scan_dict(const AVDictionary* dict,
               std::optional<std::string>& artist,
               std::optional<std::string>& album_artist,
               std::optional<std::string>& album) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (e->key == nullptr || e->value == nullptr)
      continue;
    std::string key = lower(e->key);
    if (key == "artist") {
      artist = to_valid_utf8(e->value);
    } else if (key == "album") {
      album = to_valid_utf8(e->value);
    } else if (is_album_artist_key(key) && !album_artist) {
      album_artist = to_valid_utf8(e->value);
    }
  }
}

}  // namespace

std::optional<TrackTags> read_taglib_tags(const std::string& path) {
  // TagLib is not built to throw, but a corrupt file must never take the
  // loader thread down with it.
  try {
    TagLib::FileRef ref(path.c_str(), /*readAudioProperties=*/false);
    if (ref.isNull() || ref.file() == nullptr || !ref.file()->isValid())
      return std::nullopt;
    TagLib::PropertyMap props = ref.file()->properties();
    TrackTags tags;
    tags.artist = pick(props, "ARTIST", false);
    std::optional<std::string> album_artist = pick(props, "ALBUMARTIST", true);
    tags.album = pick(props, "ALBUM", false);
    if (!tags.artist && !album_artist && !tags.album)
      return std::nullopt;
    if (!tags.artist && props.find("ARTIST") == props.end())
      tags.artist = album_artist;
    return tags;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TrackTags read_ffmpeg_tags(const AVFormatContext* format, const AVStream* stream) {
  std::optional<std::string> artist, album_artist, album;
  bool had_artist_key = false;
  for (const AVDictionary* dict : {format ? format->metadata : nullptr, stream ? stream->metadata : nullptr}) {
    if (dict == nullptr)
      continue;
    if (av_dict_get(dict, "artist", nullptr, 0) != nullptr)
      had_artist_key = true;
    scan_dict(dict, artist, album_artist, album);
  }
  TrackTags tags;
  tags.artist = had_artist_key ? artist : album_artist;
  tags.album = album;
  return tags;
}

}  // namespace tavrin::loader
