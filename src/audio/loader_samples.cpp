// Decoded frames to deck samples: any sample format and channel layout to
// interleaved stereo floats, every value checked before it becomes a float.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>

#include "audio/loader_internal.h"

namespace tavrin::loader {
namespace {

// -3 dB: the centre and the surrounds of the standard downmix.
constexpr double MINUS_3_DB = 0.70710678118654752;

template <class T>
double full_scale(T v);
template <>
double full_scale(uint8_t v) {
  return (static_cast<double>(v) - 128.0) / 128.0;
}
template <>
double full_scale(int16_t v) {
  return static_cast<double>(v) / 32768.0;
}
template <>
double full_scale(int32_t v) {
  return static_cast<double>(v) / 2147483648.0;
}
template <>
double full_scale(int64_t v) {
  return static_cast<double>(v) / 9223372036854775808.0;
}
template <>
double full_scale(float v) {
  return static_cast<double>(v);
}
template <>
double full_scale(double v) {
  return v;
}

// One sample as a deck sample, for the common case of one or two channels:
// integer formats are within full scale by construction; float formats take
// one comparison unless the value is out of range, and only then the full
// check (a double is checked before it is ever converted to float).
template <class T>
float direct(T v) {
  return static_cast<float>(full_scale(v));
}
// NaN fails the comparison too, so it reaches deck_sample and becomes 0.
template <>
float direct(float v) {
  return std::fabs(v) <= static_cast<float>(MAX_SAMPLE) ? v : deck_sample(v);
}
template <>
float direct(double v) {
  return std::fabs(v) <= MAX_SAMPLE ? static_cast<float>(v) : deck_sample(v);
}

// The weights are not normalised, so a downmix can exceed full scale: front left, centre and side
// left all at 1.0 add up to about 2.414 on the left, still below MAX_SAMPLE.
StereoWeight weight_of(AVChannel ch) {
  switch (ch) {
    case AV_CHAN_FRONT_LEFT:
    case AV_CHAN_FRONT_LEFT_OF_CENTER:
    case AV_CHAN_WIDE_LEFT:
    case AV_CHAN_STEREO_LEFT:
    case AV_CHAN_TOP_FRONT_LEFT:
      return {1.0, 0.0};
    case AV_CHAN_FRONT_RIGHT:
    case AV_CHAN_FRONT_RIGHT_OF_CENTER:
    case AV_CHAN_WIDE_RIGHT:
    case AV_CHAN_STEREO_RIGHT:
    case AV_CHAN_TOP_FRONT_RIGHT:
      return {0.0, 1.0};
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_SURROUND_DIRECT_LEFT:
    case AV_CHAN_TOP_BACK_LEFT:
    case AV_CHAN_TOP_SIDE_LEFT:
    case AV_CHAN_BOTTOM_FRONT_LEFT:
      return {MINUS_3_DB, 0.0};
    case AV_CHAN_BACK_RIGHT:
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_SURROUND_DIRECT_RIGHT:
    case AV_CHAN_TOP_BACK_RIGHT:
    case AV_CHAN_TOP_SIDE_RIGHT:
    case AV_CHAN_BOTTOM_FRONT_RIGHT:
      return {0.0, MINUS_3_DB};
    case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_LOW_FREQUENCY_2:
      return {0.0, 0.0};  // the downmix leaves the effects channel out
    default:
      // Centres, and channels nobody named: into both sides at -3 dB
      // rather than lost.
      return {MINUS_3_DB, MINUS_3_DB};
  }
}

// T and PLANAR must match the frame's real format, because the planes are reinterpreted without a
// check. The caller has already ruled out a missing plane and a sample count of 0 or less.
// `weights` is read only for more than two channels and then needs one entry per channel.
template <class T, bool PLANAR>
void convert(const AVFrame& frame, int channels, const std::vector<StereoWeight>& weights, std::vector<float>& out) {
  const size_t n = static_cast<size_t>(frame.nb_samples);
  const size_t ch = static_cast<size_t>(channels);
  auto raw = [&](size_t c, size_t i) -> T {
    // Planar audio has one plane per channel; interleaved audio is all in plane 0, so in a stereo
    // frame sample 3 of channel 1 is at 3 * 2 + 1 = 7.
    if constexpr (PLANAR)
      return reinterpret_cast<const T*>(frame.extended_data[c])[i];
    else
      return reinterpret_cast<const T*>(frame.extended_data[0])[i * ch + c];
  };
  auto at = [&](size_t c, size_t i) -> double { return full_scale(raw(c, i)); };
  const size_t base = out.size();
  out.resize(base + 2 * n);
  // Taken after the resize, which may move the buffer.
  float* dst = out.data() + base;
  if (ch <= 2) {
    // Mono reads channel 0 for both sides.
    const size_t right = ch == 2 ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
      dst[2 * i] = direct(raw(0, i));
      dst[2 * i + 1] = direct(raw(right, i));
    }
    return;
  }
  // Sums stay in double and are clamped only when complete, so loud channels of opposite sign can
  // still cancel. A sum that overflows to infinity becomes 0.
  for (size_t i = 0; i < n; ++i) {
    double left = 0.0, right = 0.0;
    for (size_t c = 0; c < ch; ++c) {
      const double v = at(c, i);
      // A non-finite value in one channel must not wipe out the others.
      if (!std::isfinite(v))
        continue;
      left += weights[c].left * v;
      right += weights[c].right * v;
    }
    dst[2 * i] = deck_sample(left);
    dst[2 * i + 1] = deck_sample(right);
  }
}

}  // namespace

float deck_sample(double v) {
  // Must come before the clamp, which would let NaN through. Infinity becomes silence, while a
  // finite 1e300 becomes 4.0.
  if (!std::isfinite(v))
    return 0.0f;
  return static_cast<float>(std::clamp(v, -MAX_SAMPLE, MAX_SAMPLE));
}

std::vector<StereoWeight> downmix_weights(const AVChannelLayout& layout, int channels) {
  // A negative count would turn into a huge size_t without the max.
  std::vector<StereoWeight> w(static_cast<size_t>(std::max(channels, 0)));
  AVChannelLayout fallback{};
  const AVChannelLayout* named = &layout;
  // A layout whose own count disagrees with `channels` is replaced as well, since its positions
  // could not be matched to the channels being read.
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.nb_channels != channels) {
    av_channel_layout_default(&fallback, channels);
    named = &fallback;
  }
  for (int c = 0; c < channels; ++c)
    w[static_cast<size_t>(c)] = weight_of(av_channel_layout_channel_from_index(named, static_cast<unsigned>(c)));
  // When the fallback was not needed it is still zero-initialised, so this call has nothing to
  // free.
  av_channel_layout_uninit(&fallback);
  return w;
}

bool append_stereo(const AVFrame& frame, std::vector<float>& out) {
  const int channels = std::max(frame.ch_layout.nb_channels, 1);
  // A frame without audio counts as success and appends nothing; false is kept for audio that
  // cannot be read.
  if (frame.nb_samples <= 0 || frame.extended_data == nullptr || frame.extended_data[0] == nullptr)
    return true;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  // Only planar formats have a pointer per channel, so interleaved ones must not be checked past
  // entry 0. Checking before convert runs keeps `out` untouched on failure.
  if (av_sample_fmt_is_planar(format)) {
    for (int c = 1; c < channels; ++c) {
      if (frame.extended_data[c] == nullptr)
        return false;
    }
  }
  std::vector<StereoWeight> weights;
  if (channels > 2)
    weights = downmix_weights(frame.ch_layout, channels);
  // The format is resolved once per frame, so the sample loops carry no format test.
  switch (format) {
    case AV_SAMPLE_FMT_U8:
      convert<uint8_t, false>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      convert<int16_t, false>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      convert<int32_t, false>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      convert<int64_t, false>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      convert<float, false>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      convert<double, false>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_U8P:
      convert<uint8_t, true>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_S16P:
      convert<int16_t, true>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_S32P:
      convert<int32_t, true>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_S64P:
      convert<int64_t, true>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_FLTP:
      convert<float, true>(frame, channels, weights, out);
      return true;
    case AV_SAMPLE_FMT_DBLP:
      convert<double, true>(frame, channels, weights, out);
      return true;
    default:
      return false;
  }
}

}  // namespace tavrin::loader
