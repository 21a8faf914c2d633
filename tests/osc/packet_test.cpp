// The inbound datagram handler: address grammar, argument types, bundle
// framing and the all-or-nothing rule for broken datagrams.
#include <gtest/gtest.h>

#include <random>

#include "osc/osc_test_util.h"
#include "osc/packet.h"

namespace tavrin {
namespace {

using test::Arg;
using test::bundle;
using test::Bytes;
using test::describe;
using test::osc;
using Cmds = std::vector<std::string>;

// Keeps two outcomes apart: nullopt means the datagram was rejected, an empty list means it was
// valid but held no command.
std::optional<Cmds> run(const Bytes& datagram) {
  auto out = decode_datagram(datagram);
  if (!out)
    return std::nullopt;
  return describe(*out);
}

struct GrammarCase {
  std::string path;
  std::vector<Arg> args;
  Cmds expected;  // empty: the message is ignored
};

class Grammar : public testing::TestWithParam<GrammarCase> {};

// An ignored address must still give a list, though an empty one. The ASSERT also guards the
// dereference after it.
TEST_P(Grammar, MapsAddressAndFirstArgument) {
  const auto& c = GetParam();
  auto out = run(osc(c.path, c.args));
  ASSERT_TRUE(out) << "a well-formed message must never drop the datagram";
  EXPECT_EQ(*out, c.expected) << c.path;
}

// The C++ type of a literal picks the OSC type: 1.25 goes out as float64, 0.75f as float32. The
// deck number is read leniently (one plus sign, leading zeros) and must end up in 0..3, while the
// hot cue number must be a single digit, so "01" and "+1" are ignored. Extra leading slashes do no
// harm, but a trailing one adds an empty part, which the exact part counts refuse and cue
// tolerates from the fifth part on.
const GrammarCase GRAMMAR_CASES[] = {
    // Transport; arguments are ignored.
    {"/deck/3/play", {}, {"Play 3"}},
    {"/deck/0/play", {std::string("now")}, {"Play 0"}},
    {"/deck/1/pause", {}, {"Pause 1"}},
    {"/deck/2/stop", {int32_t{7}}, {"Stop 2"}},
    // Deck numbers.
    {"/deck/4/play", {}, {}},
    {"/deck/+2/play", {}, {"Play 2"}},
    {"/deck/002/play", {}, {"Play 2"}},
    {"/deck/00000000000000000003/play", {}, {"Play 3"}},
    {"/deck/4294967298/play", {}, {}},  // would be 2 if the value wrapped
    {"/deck/-1/play", {}, {}},
    {"/deck/1a/play", {}, {}},
    {"/deck/+/play", {}, {}},
    {"/deck/++1/play", {}, {}},
    {"/deck//play", {}, {}},
    {"/deck/ 1/play", {}, {}},
    // Slashes and part counts.
    {"deck/2/stop", {}, {"Stop 2"}},
    {"//deck/2/pause", {}, {"Pause 2"}},
    {"/deck/1/play/", {}, {}},
    {"/deck/1/play/extra", {}, {}},
    {"/deck/0//play", {}, {}},
    {"/deck/0", {}, {}},
    {"/deck", {}, {}},
    {"/", {}, {}},
    {"", {}, {}},
    {"/deck/0/fader/", {1.0f}, {}},
    // Case is exact.
    {"/Deck/0/play", {}, {}},
    {"/deck/0/PLAY", {}, {}},
    // Cue takes at least four parts and reads only the fourth.
    {"/deck/1/cue", {}, {}},
    {"/deck/1/cue/", {}, {}},
    {"/deck/1/cue/set", {}, {"SetCue 1"}},
    {"/deck/1/cue/set/now", {}, {"SetCue 1"}},
    {"/deck/3/cue/goto", {}, {"GotoCue 3"}},
    {"/deck/3/cue/goto/", {}, {"GotoCue 3"}},
    {"/deck/3/cue/Goto", {}, {}},
    {"/deck/3/cue/jump", {}, {}},
    // Hot cues: exactly /deck/N/hotcue/K or /deck/N/hotcue/K/clear, K = 1..4
    // (slots 0..3 inside); arguments are ignored.
    {"/deck/0/hotcue/1", {}, {"HotCue 0 0"}},
    {"/deck/2/hotcue/4", {1.0f}, {"HotCue 2 3"}},
    {"/deck/1/hotcue/3/clear", {}, {"ClearHotCue 1 2"}},
    {"/deck/1/hotcue", {}, {}},
    {"/deck/1/hotcue/", {}, {}},
    {"/deck/1/hotcue/0", {}, {}},
    {"/deck/1/hotcue/5", {}, {}},
    {"/deck/1/hotcue/01", {}, {}},
    {"/deck/1/hotcue/+1", {}, {}},
    {"/deck/1/hotcue/1/", {}, {}},
    {"/deck/1/hotcue/1/Clear", {}, {}},
    {"/deck/1/hotcue/1/clear/", {}, {}},
    {"/deck/1/hotcue/1/clear/now", {}, {}},
    {"/deck/1/hotcue/1/set", {}, {}},
    // Nudge takes a number; the controller clamps it.
    {"/deck/3/nudge", {-1.0f}, {"Nudge 3 -1"}},
    {"/deck/0/nudge", {int32_t{5}}, {"Nudge 0 5"}},
    {"/deck/0/nudge", {}, {}},
    {"/deck/0/nudge", {std::string("1")}, {}},
    {"/deck/0/nudge/", {1.0f}, {}},
    // Numeric first argument: int32, float32 and float64 only.
    {"/deck/0/tempo", {int32_t{1}}, {"Tempo 0 1"}},
    {"/deck/0/tempo", {1.25}, {"Tempo 0 1.25"}},
    {"/deck/0/tempo", {0.75f, std::string("x")}, {"Tempo 0 0.75"}},
    {"/deck/0/tempo", {std::string("1.0")}, {}},
    {"/deck/0/tempo", {}, {}},
    {"/deck/0/tempo", {test::Int64{1}}, {}},
    {"/deck/0/tempo", {test::True{}}, {}},
    {"/deck/0/tempo", {std::string("x"), 1.0f}, {}},
    {"/deck/0/pitch", {20.0f}, {"Pitch 0 20"}},  // the controller clamps, not the server
    {"/deck/1/fader", {int32_t{-3}}, {"Fader 1 -3"}},
    {"/deck/2/cutoff", {-0.5}, {"Cutoff 2 -0.5"}},
    {"/deck/3/reverb", {0.25f}, {"Reverb 3 0.25"}},
    {"/deck/0/seek", {0.5f}, {"Seek 0 0.5"}},
    {"/deck/0/seek", {}, {}},
    {"/deck/1/fader", {1e300}, {"Fader 1 inf"}},  // beyond float: saturated, not undefined
    {"/deck/1/fader", {-1e300}, {"Fader 1 -inf"}},
    {"/deck/0/volume", {1.0f}, {}},
};

// Each row becomes a test of its own, numbered by its position in the table.
INSTANTIATE_TEST_SUITE_P(Addresses, Grammar, testing::ValuesIn(GRAMMAR_CASES));

TEST(Bundle, AppliesMessagesInOrderIncludingNestedBundles) {
  EXPECT_EQ(run(bundle({osc("/deck/0/play"), osc("/deck/1/play")})), (Cmds{"Play 0", "Play 1"}));

  // Commands come out depth first: the inner bundle is finished, its own nested Stop included,
  // before SetCue from the outer one. The unknown "/nothing" adds no command and does not stop its
  // neighbours.
  auto nested = bundle({osc("/deck/0/play"),
                        bundle({osc("/deck/1/fader", {0.5f}), bundle({osc("/deck/2/stop")}), osc("/nothing")}),
                        osc("/deck/3/cue/set")});
  EXPECT_EQ(run(nested), (Cmds{"Play 0", "Fader 1 0.5", "Stop 2", "SetCue 3"}));

  // A bare 16-byte header is a valid datagram, so the result is an empty list and not nullopt.
  EXPECT_EQ(run(bundle({})), Cmds{});
  EXPECT_EQ(run(bundle({bundle({}), osc("/deck/0/pause")})), Cmds{"Pause 0"});
}

TEST(Bundle, DeepNestingWithinOneDatagram) {
  Bytes b = bundle({osc("/deck/2/play")});
  int depth = 1;
  // Each wrap adds 20 bytes, a 16-byte header and a 4-byte size, to the initial 40. With a
  // 4096-byte buffer this stops at 4080 bytes and depth 203.
  while (b.size() + 20 <= OSC_RECV_BUFFER_BYTES) {
    b = bundle({b});
    ++depth;
  }
  // Keeps the test meaningful if the buffer constant changes: depth 151 needs at least 3040 bytes.
  ASSERT_GT(depth, 150);
  EXPECT_EQ(run(b), Cmds{"Play 2"});
}

TEST(Bundle, OneMalformedElementDropsTheWholeDatagram) {
  Bytes good = osc("/deck/1/fader", {0.5f});
  Bytes bad = good;
  // The message ends in ",f", two padding zeros and four float bytes, so the comma is 8 bytes from
  // the end and the tag letter 7.
  bad[bad.size() - 7] = 'q';  // ",f" becomes ",q": a type tag nobody knows
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(&bad[bad.size() - 8]), 2), ",q");

  // The bad message sits one level down and after a good one, so Play 0 has already been read when
  // the error turns up and must be discarded too.
  auto broken = bundle({osc("/deck/0/play"), bundle({bad}), osc("/deck/2/stop")});
  EXPECT_EQ(run(broken), std::nullopt);

  // Same shape with the intact message: the rejection above comes from the tag alone, not from the
  // nesting.
  auto repaired = bundle({osc("/deck/0/play"), bundle({good}), osc("/deck/2/stop")});
  EXPECT_EQ(run(repaired), (Cmds{"Play 0", "Fader 1 0.5", "Stop 2"}));
}

TEST(Bundle, BrokenFramingDropsTheDatagram) {
  const Bytes play = osc("/deck/0/play");
  // 64 bytes: a 16-byte header, then twice a 4-byte size and a 20-byte message. The first size
  // field is therefore at offsets 16 to 19, which with_size overwrites.
  Bytes valid = bundle({play, play});
  ASSERT_EQ(run(valid), (Cmds{"Play 0", "Play 0"}));

  auto with_size = [&](uint32_t size) {
    Bytes b = valid;
    b[16] = static_cast<uint8_t>(size >> 24);
    b[17] = static_cast<uint8_t>(size >> 16);
    b[18] = static_cast<uint8_t>(size >> 8);
    b[19] = static_cast<uint8_t>(size);
    return b;
  };
  Bytes trailing = valid;
  trailing.insert(trailing.end(), {0, 0});
  Bytes short_nested = bundle({play});
  // The declared size of 8 matches the bytes that follow, so the outer framing holds; it is the
  // nested header that ends too early.
  short_nested.insert(short_nested.end(), {0, 0, 0, 8, '#', 'b', 'u', 'n', 'd', 'l', 'e', 0});
  Bytes tag_only = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0};

  // Each entry breaks one rule. 19 is not a multiple of 4; 64 exceeds the 44 bytes left after the
  // size field; 0xfffffffc is a multiple of 4, but added to offset 20 in 32 bits it would wrap to
  // 16 and seem to fit.
  const std::pair<const char*, Bytes> cases[] = {
      {"size zero", with_size(0)},
      {"size not a multiple of 4", with_size(static_cast<uint32_t>(play.size()) - 1)},
      {"size past the end", with_size(static_cast<uint32_t>(valid.size()))},
      {"huge size", with_size(0xfffffffcu)},
      {"half a size field at the end", trailing},
      {"nested bundle without its time tag", short_nested},
      {"time tag cut short", tag_only},
      {"element cut short", Bytes(valid.begin(), valid.end() - 4)},
  };
  for (const auto& [name, bytes] : cases)
    EXPECT_EQ(run(bytes), std::nullopt) << name;
}

TEST(Datagram, InvalidMessagesAreDropped) {
  const Bytes cases[] = {
      {},
      {'/', 'd', 0},                       // not padded
      {'/', 'a', 0, 0},                    // no type tags
      {'/', 'a', 0, 0, ',', 'i', 0, 0},    // int32 missing
      {'/', 'a', 'b', 'c', ',', 0, 0, 0},  // address not terminated
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c), std::nullopt) << c.size();
}

TEST(Datagram, RandomBytesYieldNothingAndPrintNothing) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  const Bytes seeds[] = {bundle({osc("/deck/0/play"), bundle({osc("/deck/1/tempo", {1.5})})}),
                         osc("/deck/2/seek", {0.5f})};
  // Decoder and output vector are shared by all rounds, so commands left over from an earlier
  // round would show up in the checks.
  OscDecoder decoder;
  std::vector<OscAppCmd> out;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20000; ++i) {
    Bytes b(rng() % 600);
    for (auto& x : b)
      x = static_cast<uint8_t>(rng());
    // Random bytes may happen to form a valid datagram; that is accepted as long as no command
    // comes out.
    if (decoder.decode(b, out)) {
      EXPECT_TRUE(out.empty());
    }
    // Flipped bytes in valid datagrams: anything decoded must still be a
    // deck command; mostly this checks nothing crashes or reads too far.
    Bytes m = seeds[i % 2];
    // The writes may hit the same byte twice or leave it unchanged. They come before the cut,
    // while m is certainly not empty and the modulo is defined.
    for (int k = 0; k < 3; ++k)
      m[rng() % m.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0)
      m.resize(rng() % m.size());
    if (decoder.decode(m, out)) {
      // The larger seed holds two messages, which sets the limit.
      EXPECT_LE(out.size(), 2u);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Datagram, DecoderReuseStartsEachDatagramAfresh) {
  OscDecoder decoder;
  std::vector<OscAppCmd> out;
  ASSERT_TRUE(decoder.decode(bundle({osc("/deck/0/play"), osc("/deck/1/play")}), out));
  EXPECT_EQ(out.size(), 2u);
  // The second element is framed correctly but is no OSC message. The failure must clear both the
  // two commands from the previous call and the Play 0 read just before the error.
  EXPECT_FALSE(decoder.decode(bundle({osc("/deck/0/play"), {'x', 0, 0, 0}}), out));
  EXPECT_TRUE(out.empty());
  // A rejected datagram must not affect the next one.
  ASSERT_TRUE(decoder.decode(osc("/deck/3/stop"), out));
  EXPECT_EQ(describe(out), Cmds{"Stop 3"});
}

}  // namespace
}  // namespace tavrin
