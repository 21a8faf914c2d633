#pragma once
// OscAppCmd: what the OSC server asks of the controller. Owns no heap data.
#include <variant>

#include "audio/messages.h"

namespace tavrin {

inline constexpr unsigned short OSC_IN_PORT = 9000;
inline constexpr unsigned short OSC_OUT_PORT = 9001;
inline constexpr size_t OSC_CHANNEL_CAPACITY = 128;

namespace osc_cmd {
// One of Play, Pause, Stop, Seek, SetCue, GotoCue.
struct Audio { AudioCmd cmd; };
struct Pitch { DeckId deck; float value; };
struct Tempo { DeckId deck; float value; };
struct Fader { DeckId deck; float value; };
struct Cutoff { DeckId deck; float value; };
struct Reverb { DeckId deck; float value; };
// Hot cue `slot` (0-3): jump or set; clear.
struct HotCue { DeckId deck; uint8_t slot; };
struct ClearHotCue { DeckId deck; uint8_t slot; };
// -1..1: the sign picks slower or faster, the size scales the nudge's length.
struct Nudge { DeckId deck; float value; };
}  // namespace osc_cmd

struct OscAppCmd {
  std::variant<osc_cmd::Audio, osc_cmd::Pitch, osc_cmd::Tempo, osc_cmd::Fader, osc_cmd::Cutoff, osc_cmd::Reverb,
               osc_cmd::HotCue, osc_cmd::ClearHotCue, osc_cmd::Nudge>
      v;
};

}  // namespace tavrin
