// Artist and album of a track: TagLib where it knows the file (it reads APEv2
// on MP3, which FFmpeg skips), FFmpeg's metadata otherwise.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <sys/stat.h>
#include <taglib/fileref.h>
#include <taglib/tfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <exception>

#include "audio/loader_internal.h"

namespace tavrin::loader {
namespace {

// TagLib reads through this instead of opening the file itself: by name it
// would open it again (read-write, so file watchers see a change), and the
// name may by now lead somewhere else entirely, a FIFO included. Reads go
// through pread() at our own offset, so the decoder's position on the same
// descriptor is left alone. Every write is refused.
class FdStream final : public TagLib::IOStream {
 public:
  FdStream(int fd, const std::string& name) : fd_(fd), name_(name) {}

  TagLib::FileName name() const override { return name_.c_str(); }

  TagLib::ByteVector readBlock(unsigned long length) override {
    const long size = this->length();
    if (pos_ >= size)
      return {};
    const auto want =
        static_cast<size_t>(std::min<long>(static_cast<long>(std::min<unsigned long>(length, LONG_MAX)), size - pos_));
    TagLib::ByteVector out(static_cast<unsigned int>(want), '\0');
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(pos_) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
    out.resize(static_cast<unsigned int>(got));
    pos_ += static_cast<long>(got);
    return out;
  }

  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  void seek(long offset, Position p) override {
    long base = 0;
    if (p == Current)
      base = pos_;
    else if (p == End)
      base = length();
    pos_ = std::max(0L, base + offset);
  }
  void clear() override {}
  long tell() const override { return pos_; }
  long length() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<long>(st.st_size) : 0;
  }

 private:
  int fd_;
  std::string name_;
  long pos_ = 0;
};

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

std::optional<TrackTags> read_taglib_tags(int fd, const std::string& path) {
  // TagLib is not built to throw, but a corrupt file must never take the
  // loader thread down with it.
  try {
    FdStream stream(fd, path);
    TagLib::FileRef ref(&stream, /*readAudioProperties=*/false);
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
