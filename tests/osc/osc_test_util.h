/*
 * Tests state an input as an address plus typed values and compare the outcome as short strings.
 * osc() turns each value into the matching liblo argument and returns the serialised bytes;
 * bundle() frames such byte vectors, or its own results, so nesting is plain function composition.
 * In the other direction, describe() turns decoded commands into text such as "Fader 1 0.5",
 * keeping their order. No state survives between calls.
 */
#pragma once
// Builders for OSC datagrams and a readable form of OscAppCmd, shared by the
// OSC tests. Messages are encoded by liblo, bundles framed by hand so that
// tests can also break the framing on purpose.
#include <fmt/format.h>
#include <lo/lo_lowlevel.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "osc/osc_cmd.h"

namespace tavrin::test {

struct Int64 {
  int64_t v;
};
struct True {};
using Arg = std::variant<int32_t, float, double, std::string, Int64, True>;
using Bytes = std::vector<uint8_t>;

// Argument order becomes type tag order, and one alternative matches per argument.
// osc("/deck/1/fader", {0.5f}) gives 24 bytes: 16 for the padded address, 4 for ",f" and 4 for the
// float.
inline Bytes osc(const std::string& path, const std::vector<Arg>& args = {}) {
  lo_message m = lo_message_new();
  for (const auto& a : args) {
    if (auto* i = std::get_if<int32_t>(&a))
      lo_message_add_int32(m, *i);
    if (auto* f = std::get_if<float>(&a))
      lo_message_add_float(m, *f);
    if (auto* d = std::get_if<double>(&a))
      lo_message_add_double(m, *d);
    if (auto* s = std::get_if<std::string>(&a))
      lo_message_add_string(m, s->c_str());
    if (auto* h = std::get_if<Int64>(&a))
      lo_message_add_int64(m, h->v);
    if (std::holds_alternative<True>(a))
      lo_message_add_true(m);
  }
  // The length includes the address and padding, so it must be known before the buffer is
  // allocated.
  size_t size = lo_message_length(m, path.c_str());
  Bytes out(size);
  lo_message_serialise(m, path.c_str(), out.data(), &size);
  lo_message_free(m);
  return out;
}

inline void put_be32(Bytes& out, uint32_t v) {
  // shift must be signed: the loop ends when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

// "#bundle\0", a time tag (far in the future: it must not delay anything),
// then each element with its size in front.
inline Bytes bundle(const std::vector<Bytes>& elements) {
  Bytes out = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  put_be32(out, 0xffffffffu);
  put_be32(out, 0x00000001u);
  for (const auto& e : elements) {
    // The size excludes its own four bytes. Elements go in unchecked, so a malformed one keeps
    // correct framing around it.
    put_be32(out, static_cast<uint32_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

inline std::string describe(const OscAppCmd& c) {
  struct V {
    std::string operator()(const osc_cmd::Audio& a) const {
      // Audio holds a second variant. Each alternative needs a deck, but only Seek has to have a
      // fraction: if constexpr discards that branch for the others.
      return std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            const int d = static_cast<int>(x.deck);
            if constexpr (std::is_same_v<T, cmd::Play>)
              return fmt::format("Play {}", d);
            if constexpr (std::is_same_v<T, cmd::Pause>)
              return fmt::format("Pause {}", d);
            if constexpr (std::is_same_v<T, cmd::Stop>)
              return fmt::format("Stop {}", d);
            if constexpr (std::is_same_v<T, cmd::Seek>)
              return fmt::format("Seek {} {}", d, x.fraction);
            if constexpr (std::is_same_v<T, cmd::SetCue>)
              return fmt::format("SetCue {}", d);
            if constexpr (std::is_same_v<T, cmd::GotoCue>)
              return fmt::format("GotoCue {}", d);
            return "other AudioCmd";
          },
          a.cmd);
    }
    // The deck is cast to print as a number, and fmt writes floats in their shortest form: 0.5f as
    // "0.5", -1.0f as "-1".
    std::string operator()(const osc_cmd::Pitch& p) const { return fmt::format("Pitch {} {}", int(p.deck), p.value); }
    std::string operator()(const osc_cmd::Tempo& p) const { return fmt::format("Tempo {} {}", int(p.deck), p.value); }
    std::string operator()(const osc_cmd::Fader& p) const { return fmt::format("Fader {} {}", int(p.deck), p.value); }
    std::string operator()(const osc_cmd::Cutoff& p) const { return fmt::format("Cutoff {} {}", int(p.deck), p.value); }
    std::string operator()(const osc_cmd::Reverb& p) const { return fmt::format("Reverb {} {}", int(p.deck), p.value); }
    std::string operator()(const osc_cmd::HotCue& p) const { return fmt::format("HotCue {} {}", int(p.deck), p.slot); }
    std::string operator()(const osc_cmd::ClearHotCue& p) const {
      return fmt::format("ClearHotCue {} {}", int(p.deck), p.slot);
    }
    std::string operator()(const osc_cmd::Nudge& p) const { return fmt::format("Nudge {} {}", int(p.deck), p.value); }
  };
  return std::visit(V{}, c.v);
}

inline std::vector<std::string> describe(const std::vector<OscAppCmd>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds)
    out.push_back(describe(c));
  return out;
}

}  // namespace tavrin::test
