#include "cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "text_fold.h"
#include "utf8.h"

namespace tavrin {
namespace {

constexpr std::array<std::string_view, 11> AUDIO_EXTENSIONS = {"mp3",  "flac", "ogg",  "wav", "aac", "m4a",
                                                               "opus", "wma",  "aiff", "aif", "mka"};
constexpr size_t PW_BUFFER_FALLBACK_BYTES = 512;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

std::optional<std::string> password_db_home() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  const size_t size = suggested < 0 ? PW_BUFFER_FALLBACK_BYTES : static_cast<size_t>(suggested);
  std::vector<char> buf(size);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

// Opens (and with `create`, first makes) the "tavrin" cache folder. Under
// /tmp the folder is ours only if it is a real directory we own that nobody
// else can write to; anything else there is refused rather than used.
UniqueFd open_cache_dir(const CacheLocation& loc, bool create) {
  const std::filesystem::path dir = loc.base / CACHE_DIR_NAME;
  if (!loc.shared) {
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);  // a failure shows as the open failing
    }
    return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (create)
    ::mkdir(dir.c_str(), 0700);  // EEXIST is fine: the checks below decide
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return UniqueFd();
  return fd;
}

// O_NOFOLLOW: a link planted in place of the cache file is never read or
// truncated. O_NONBLOCK: a FIFO there cannot hang the interface.
std::optional<std::string> read_cache_text(int dir_fd) {
  UniqueFd fd(::openat(dir_fd, std::string(CACHE_FILE_NAME).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  std::string text;
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == text.size())
      text.resize(text.size() * 2);
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return text;
}

void write_cache_text(int dir_fd, std::string_view text) {
  UniqueFd fd(::openat(dir_fd, std::string(CACHE_FILE_NAME).c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // a failed write leaves a truncated file, which the next reading rejects
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void join_into(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  if (!out.empty() && out.back() != '/')
    out.push_back('/');
  out.append(name);
}

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The subfolders and audio files of one folder, sorted by name bytes. Links
// are left out (their own type is neither), and so is the folder itself when
// it cannot be opened or read.
bool read_dir(const std::string& path, bool follow_link, std::vector<DirEntry>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return false;
  UniqueDir d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // vanished meanwhile
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR || (type == DT_REG && has_audio_extension(name)))
      out.push_back(DirEntry{std::string(name), type == DT_DIR});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// Depth first, each folder's entries taken in name order: that pre-order is
// exactly the component-by-component order of the paths, so the list comes
// out sorted without comparing whole paths (which share long prefixes and
// made a global sort the costliest part of a scan). An explicit stack keeps a
// deep tree off the call stack, and each folder is closed before its
// children are opened.
void walk(const std::string& root, PathList& files) {
  struct Frame {
    std::string path;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack(1);
  stack[0].path = root;
  if (!read_dir(root, true, stack[0].entries))
    return;
  std::string child;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = top.entries[top.next++];
    join_into(child, top.path, e.name);
    if (!e.is_dir) {
      files.push_back(child);
      continue;
    }
    Frame sub;
    sub.path = child;
    if (read_dir(sub.path, false, sub.entries))
      stack.push_back(std::move(sub));
  }
}

}  // namespace

std::string path_text(std::string_view path_bytes) {
  return utf8::lossy(path_bytes);
}

bool has_audio_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size())
    return false;
  const std::string_view ext = file_name.substr(dot + 1);
  if (!utf8::is_valid(ext))
    return false;
  const std::string lower = case_folded(ext);
  return std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), lower) != AUDIO_EXTENSIONS.end();
}

bool path_component_less(std::string_view a, std::string_view b) {
  // A separator ranks below every other byte, which is exactly the order of
  // comparing component after component.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i])
      continue;
    if (a[i] == '/')
      return true;
    if (b[i] == '/')
      return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

PathList get_audio_files(const std::filesystem::path& root) {
  PathList files;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A root that is itself an audio file (or a link to one) is its own index.
    if (has_audio_extension(root.filename().native()))
      files.push_back(root.native());
    return files;
  }
  walk(root.native(), files);
  return files;
}

CacheLocation cache_location() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return {xdg, false};
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0')
    home = h;
  else
    home = password_db_home();
  if (home)
    return {std::filesystem::path(*home) / ".cache", false};
  return {"/tmp", true};
}

std::filesystem::path cache_file_path() {
  return cache_location().base / CACHE_DIR_NAME / CACHE_FILE_NAME;
}

PathList load_index(const std::filesystem::path& root) {
  return load_index(root, cache_location());
}

PathList rescan_index(const std::filesystem::path& root) {
  return rescan_index(root, cache_location());
}

PathList load_index(const std::filesystem::path& root, const CacheLocation& where) {
  if (UniqueFd dir = open_cache_dir(where, false)) {
    if (auto text = read_cache_text(dir.get())) {
      if (auto cache = parse_cache(*text); cache && cache->root == root.native())
        return std::move(cache->files);
    }
  }
  return rescan_index(root, where);
}

PathList rescan_index(const std::filesystem::path& root, const CacheLocation& where) {
  PathList files = get_audio_files(root);
  // The paths exactly as the file system has them, whatever their bytes: a
  // name that is not UTF-8 must still open after a restart.
  CacheFile cache{root.native(), {}};
  cache.files.reserve(files.size());
  for (const auto& f : files)
    cache.files.push_back(f);
  if (UniqueFd dir = open_cache_dir(where, true))
    write_cache_text(dir.get(), serialize_cache(cache));
  return files;
}

}  // namespace tavrin
