#pragma once
// FFmpeg handles of one load, each owned by RAII: the file as a custom byte
// stream, the probed format reader and the decoder. Loader thread only.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tavrin::loader {

// FFmpeg's text for an error code (for the log; the deck shows our own).
std::string av_error_text(int err);

inline constexpr const char* NOT_AUDIO = "not an audio file";
// "cannot read: " and the reason.
std::string cannot_read(std::string_view why);

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// The file read through our own descriptor rather than an FFmpeg URL: a file
// name is then only a name (never "concat:", "http:" or another protocol),
// and the reader may open no other file or address.
class FileInput {
 public:
  // Only a regular file with content is taken: "cannot read: ..." (with the
  // system's reason) or "empty file" otherwise. A FIFO or device never gets
  // a read that could block.
  static Result<std::unique_ptr<FileInput>> open(const std::string& path);
  ~FileInput();
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  AVIOContext* avio() const { return avio_; }
  // The file, open read-only (tags are read from it too).
  int fd() const { return fd_; }
  // True once a read from the file failed at the system level.
  bool io_failed() const { return io_failed_; }

 private:
  FileInput() = default;
  static int read(void* opaque, uint8_t* buf, int size);
  static int64_t seek(void* opaque, int64_t offset, int whence);

  int fd_ = -1;
  AVIOContext* avio_ = nullptr;
  bool io_failed_ = false;
};

// Probes the stream; `extension` ("" for none) only weighs in on the probe,
// the content still decides. Must be closed before `input` goes away. Fails
// with "not an audio file", or "cannot read: ..." when the file itself failed.
Result<FormatPtr> open_format(FileInput& input, const std::string& extension);

}  // namespace tavrin::loader
