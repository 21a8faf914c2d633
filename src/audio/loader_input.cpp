#include "audio/loader_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace tavrin::loader {
namespace {

constexpr int AVIO_BUFFER_BYTES = 64 * 1024;
constexpr size_t MAX_HINT_CHARS = 16;

// Nested opens (playlists, segment lists, reference files) are refused: a
// track is one file, and a crafted file must not make us read others.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

bool is_plain_extension(const std::string& ext) {
  if (ext.empty() || ext.size() > MAX_HINT_CHARS)
    return false;
  for (unsigned char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

}  // namespace

std::string cannot_read(std::string_view why) {
  return "cannot read: " + std::string(why);
}

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0)
    return "Error number " + std::to_string(err) + " occurred";
  return buf;
}

Result<std::unique_ptr<FileInput>> FileInput::open(const std::string& path) {
  // Non-blocking so that a FIFO cannot hold the loader at open; only regular
  // files are read at all (a device such as /dev/zero would never end).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return fail(cannot_read(std::strerror(errno)));
  std::unique_ptr<FileInput> in(new FileInput());
  in->fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(cannot_read(std::strerror(errno)));
  if (S_ISDIR(st.st_mode))
    return fail(cannot_read("it is a folder"));
  if (!S_ISREG(st.st_mode))
    return fail(cannot_read("not a regular file"));
  if (st.st_size == 0)
    return fail("empty file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto* buffer = static_cast<unsigned char*>(av_malloc(AVIO_BUFFER_BYTES));
  if (buffer == nullptr)
    return fail(std::strerror(ENOMEM));
  in->avio_ = avio_alloc_context(buffer, AVIO_BUFFER_BYTES, 0, in.get(), &FileInput::read, nullptr, &FileInput::seek);
  if (in->avio_ == nullptr) {
    av_free(buffer);
    return fail(std::strerror(ENOMEM));
  }
  return in;
}

FileInput::~FileInput() {
  if (avio_ != nullptr) {
    av_freep(&avio_->buffer);
    avio_context_free(&avio_);
  }
  if (fd_ >= 0)
    ::close(fd_);
}

int FileInput::read(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<FileInput*>(opaque);
  for (;;) {
    ssize_t n = ::read(self->fd_, buf, static_cast<size_t>(size));
    if (n > 0)
      return static_cast<int>(n);
    if (n == 0)
      return AVERROR_EOF;
    if (errno == EINTR)
      continue;
    self->io_failed_ = true;
    return AVERROR(errno);
  }
}

int64_t FileInput::seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<FileInput*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(self->fd_, &st) != 0)
      return AVERROR(errno);
    return st.st_size;
  }
  off_t pos = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  if (pos < 0)
    return AVERROR(errno);
  return pos;
}

Result<FormatPtr> open_format(FileInput& input, const std::string& extension) {
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr)
    return fail(av_error_text(AVERROR(ENOMEM)));
  raw->pb = input.avio();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_nested_open;
  // The name given to the probe is only there for its extension.
  std::string url = is_plain_extension(extension) ? "track." + extension : "";
  // The decoder's own texts ("Invalid data found...", "End of file") say
  // little to someone picking a track: what failed is named instead.
  auto failure = [&](int err) { return input.io_failed() ? cannot_read(av_error_text(err)) : std::string(NOT_AUDIO); };
  int err = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
  if (err < 0)
    return fail(failure(err));  // avformat_open_input freed `raw`
  FormatPtr format(raw);
  err = avformat_find_stream_info(format.get(), nullptr);
  if (err < 0)
    return fail(failure(err));
  return format;
}

}  // namespace tavrin::loader
