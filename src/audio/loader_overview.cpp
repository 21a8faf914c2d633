// Track names, UTF-8 checks and the waveform overview filters of the loader.
#include <cmath>
#include <numbers>

#include "audio/loader_internal.h"

namespace tavrin::loader {
namespace {

// One component of a '/'-separated path; "." components are skipped the way
// a path normaliser would, ".." is kept (it names no file).
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".")
      last = part;
    i = j + 1;
  }
  return last;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80)
    return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string track_name(std::string_view path) {
  auto last = last_component(path);
  if (!last || *last == "..")
    return "unknown";
  return to_valid_utf8(*last);  // bytes that are not UTF-8 show as U+FFFD
}

std::string extension_hint(std::string_view path) {
  auto last = last_component(path);
  if (!last || *last == "..")
    return "";
  size_t dot = last->rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return "";
  std::string_view ext = last->substr(dot + 1);
  if (!is_valid_utf8(ext))
    return "";
  return std::string(ext);
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The cookbook forms, computed in single precision; a frequency at or above
// Nyquist (or a rate of 0) cannot be designed and leaves the filter disabled.
namespace {
struct Design {
  bool ok;
  float cw, sw, alpha;
};
Design prepare(float freq_hz, float rate_hz, float q) {
  if (!(rate_hz > 0.0f) || !(freq_hz > 0.0f) || !(freq_hz < rate_hz * 0.5f))
    return {false, 0, 0, 0};
  float w = std::numbers::pi_v<float> * freq_hz / (rate_hz * 0.5f);
  float sw = std::sin(w);
  return {true, std::cos(w), sw, sw / (2.0f * q)};
}
}  // namespace

Biquad::Biquad(float b0, float b1, float b2, float a0, float a1, float a2)
    : enabled_(true), b0_(b0 / a0), b1_(b1 / a0), b2_(b2 / a0), a1_(a1 / a0), a2_(a2 / a0) {}

Biquad Biquad::low_pass(float freq_hz, float rate_hz, float q) {
  auto d = prepare(freq_hz, rate_hz, q);
  if (!d.ok)
    return {};
  return {(1.0f - d.cw) * 0.5f, 1.0f - d.cw, (1.0f - d.cw) * 0.5f, 1.0f + d.alpha, -2.0f * d.cw, 1.0f - d.alpha};
}

Biquad Biquad::band_pass(float freq_hz, float rate_hz, float q) {
  auto d = prepare(freq_hz, rate_hz, q);
  if (!d.ok)
    return {};
  return {d.sw * 0.5f, 0.0f, -d.sw * 0.5f, 1.0f + d.alpha, -2.0f * d.cw, 1.0f - d.alpha};
}

Biquad Biquad::high_pass(float freq_hz, float rate_hz, float q) {
  auto d = prepare(freq_hz, rate_hz, q);
  if (!d.ok)
    return {};
  return {(1.0f + d.cw) * 0.5f, -(1.0f + d.cw), (1.0f + d.cw) * 0.5f, 1.0f + d.alpha, -2.0f * d.cw, 1.0f - d.alpha};
}

OverviewBuilder::OverviewBuilder(uint32_t rate_hz)
    : low_(Biquad::low_pass(250.0f, static_cast<float>(rate_hz), std::numbers::sqrt2_v<float> / 2.0f)),
      mid_(Biquad::band_pass(1500.0f, static_cast<float>(rate_hz), 0.7f)),
      high_(Biquad::high_pass(4000.0f, static_cast<float>(rate_hz), std::numbers::sqrt2_v<float> / 2.0f)) {}

void OverviewBuilder::emit(std::vector<OverviewPoint>& out) {
  out.push_back({std::sqrt(peak_low_), std::sqrt(peak_mid_), std::sqrt(peak_high_)});
  peak_low_ = peak_mid_ = peak_high_ = 0.0f;
  block_frames_ = 0;
}

}  // namespace tavrin::loader
