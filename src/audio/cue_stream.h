#pragma once
// CueStream: the headphone (pre-listen) output, one more playback stream
// ("tavrin.cue") beside the decks' own, carrying CueMix's sum of the decks
// whose pre-listen is on, before their faders.
//
// It goes to the sink named by TAVRIN_CUE_SINK when that is set, and only
// there: if that sink is missing or goes away, the session manager must not
// move it to the default sink, where it would double the main output. Without
// the variable it is created unlinked, for the user to link in a patchbay.
//
// Threads: created and destroyed on the engine thread with the session; its
// process callback runs on PipeWire's real-time thread (audio/cue_mix.h says
// how it gets the decks' sound without locks).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/deck_state.h"
#include "util/error.h"

struct pw_core;

namespace tavrin {

inline constexpr const char* CUE_NODE_NAME = "tavrin.cue";
inline constexpr const char* CUE_MEDIA_NAME = "tavrin-cue";
inline constexpr const char* CUE_SINK_ENV = "TAVRIN_CUE_SINK";
inline constexpr auto CUE_RETRY_INTERVAL = std::chrono::seconds(2);

// The sink named by TAVRIN_CUE_SINK, if it names one (empty counts as unset).
std::optional<std::string> cue_sink_from_env();

class CueStream {
 public:
  // Creates and connects the stream on `core`. `sink`: the node name of the
  // sink to go to, or none to stay unlinked.
  static Result<std::unique_ptr<CueStream>> connect(pw_core* core,
                                                    const DeckList& decks,
                                                    const DeckParamsList& params,
                                                    const std::optional<std::string>& sink);
  ~CueStream();

  // Engine thread, now and then: a stream that was refused or lost its sink
  // is made again after CUE_RETRY_INTERVAL (the sink may have come).
  void tick(std::chrono::steady_clock::time_point now);
  CueStream(const CueStream&) = delete;
  CueStream& operator=(const CueStream&) = delete;

  struct Impl;

 private:
  explicit CueStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
