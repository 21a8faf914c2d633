"""A second set of styles for make_corpus.py, arranged from scratch without
looking at its own, to check that what the beat tracker gets right for one
arrangement of a style it gets right for another:

    make_corpus.py OUT_DIR --style-file bench/corpus/second_hand_styles.py [--songs N] [--seed S]

The format is make_corpus.py's (see the comment above its STYLES). Each
pattern is a bar as a player would play it, ghost notes and pushes included;
where the style leaves the downbeat to the bass or to nobody (salsa, cumbia,
the one drop), the kick leaves it too. Tempos are those of the beat a
dancer steps to; trap is given at the beat's tempo, its snare on 3 giving
the half-time feel. A bar at steps=2 is eighths, at steps=3 triplet eighths,
at steps=4 sixteenths.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_corpus import (  # noqa: E402
    CHH, CLAP, COWBELL, GUIRO, HI_CONGA, KICK, LO_CONGA, LO_TOM, MUTE_CONGA, OHH, PHH, RIDE, SHAKER, SIDE, SNARE,
    TAMB)

# General MIDI drum notes make_corpus.py does not name.
LO_FLOOR_TOM, CABASA, HI_AGOGO, LO_AGOGO, LONG_GUIRO = 41, 69, 67, 68, 74

STYLES = [
    # Dance floor: four on the floor with the off-beat carried by hats, bass
    # and stabs, often as loud as the kick.
    dict(name="house_b", meter=4, steps=4, bpm=(120, 126),
         drums={KICK: "X...X...X...X...", CLAP: "....X.......X...", OHH: "..x...x...x...x.",
                CHH: "og.gog.gog.gog.g"},
         bass="..1-..1-..1-.o5-", chords="...C..C....C..C.", bass_prog=38, chord_prog=17,
         offbeat=[OHH, "bass", "chords"]),
    dict(name="deep_house_b", meter=4, steps=4, bpm=(118, 123), swing=0.2,
         drums={KICK: "x...x...x...x...", CLAP: "....o.......o...", SIDE: "...g..g....g.g..",
                OHH: "..o...o...o...o.", CABASA: "g.ogg.ogg.ogg.og"},
         bass="1..-..1.-.1..5..", chords="..C..C....C..C..", bass_prog=39, chord_prog=4, offbeat=[OHH, "chords"]),
    dict(name="techno_b", meter=4, steps=4, bpm=(128, 138),
         drums={KICK: "X...X...X...X...", OHH: "..X...X...X...X.", CHH: "gg.ggg.ggg.ggg.g",
                CLAP: "....o.......o...", SIDE: "...g..o....g.o.."},
         bass="..11..1-..11..1-", chords="...x.....x..x...", bass_prog=38, chord_prog=90,
         offbeat=[OHH, "bass", "chords"]),
    dict(name="trance_b", meter=4, steps=4, bpm=(136, 142),
         drums={KICK: "X...X...X...X...", OHH: "..X...X...X...X.", CLAP: "....x.......x...",
                CHH: ".g.g.g.g.g.g.g.g"},
         bass="-111-111-111-1o1", chords="x..x..x..x..x.x.", bass_prog=38, chord_prog=81, offbeat=[OHH, "bass"]),
    dict(name="disco_b", meter=4, steps=4, bpm=(114, 126),
         drums={KICK: "X...X...X...X...", SNARE: "....x.......x...", CHH: "xg.gxg.gxg.gxg.g",
                OHH: "..X...X...X...X."},
         bass="1.o.1.o.x.o.1oo.", chords="C.....C.C.....C.", bass_prog=33, chord_prog=48, offbeat=[OHH]),

    # Breaks: the kick syncopated, the backbeat fixed.
    dict(name="drum_and_bass_b", meter=4, steps=4, bpm=(170, 176),
         drums={KICK: "X.........X..g..", SNARE: "....X.g..g..X...", CHH: "x.o.x.o.x.o.x.o.",
                SHAKER: "gggggggggggggggg"},
         bass="1.........1..-o.", chords="L...............", bass_prog=39, chord_prog=95, offbeat=[]),
    dict(name="breakbeat", meter=4, steps=4, bpm=(125, 135),
         drums={KICK: "X.x.......X..x..", SNARE: "....X.g...g.X..g", CHH: "x.x.x.x.x.x.x...",
                OHH: "..............x."},
         bass="1.-1......1..5..", chords="C.......x..C....", bass_prog=38, chord_prog=61, offbeat=[]),
    dict(name="boom_bap", meter=4, steps=4, bpm=(86, 96), swing=0.35,
         drums={KICK: "X......x..X.....", SNARE: "....X....g..X...", CHH: "x.x.x.x.x.xgx.x."},
         bass="1.-....1..1.5...", chords="C.....C.........", bass_prog=32, chord_prog=11, offbeat=[]),
    dict(name="trap_b", meter=4, steps=4, bpm=(130, 150),
         drums={KICK: "X......x..x.....", CLAP: "........X.......", SNARE: "........x.....g.",
                CHH: "x.x.x.xxx.x.xxx."},
         bass="1......1..5.....", chords="L...............", bass_prog=38, chord_prog=49, offbeat=[CHH]),
    dict(name="rnb", meter=4, steps=4, bpm=(70, 96), swing=0.25,
         drums={KICK: "X.....x...x..x..", SNARE: "....X..g....X.g.", CHH: "x.xgx.xgx.xgx.xg"},
         bass="1.....-1..5..o..", chords="C......C..C.....", bass_prog=33, chord_prog=4, offbeat=[]),
    dict(name="dancehall", meter=4, steps=4, bpm=(92, 106),
         drums={KICK: "X..x....X..x....", SNARE: "....X.......X...", SIDE: "..g...g...g..gg.",
                CHH: "x.xxx.xxx.xxx.xx"},
         bass="1..1...-1..1..5.", chords="..x..x....x..x..", bass_prog=38, chord_prog=80, offbeat=["chords"]),

    # Jamaica. The one drop counted where the kick falls on 3 and the guitar
    # chops 2 and 4; ska and the early reggae and rocksteady counted where
    # the chop is on every and.
    dict(name="one_drop_b", meter=4, steps=3, bpm=(70, 84),
         drums={KICK: "......X.....", SIDE: "......x.....", CHH: "x.gx.gx.gx.g"},
         bass="...1.15..o..", chords="...x.....x..", bass_prog=33, chord_prog=27, offbeat=[]),
    dict(name="reggae_skank", meter=4, steps=4, bpm=(92, 112),
         drums={KICK: "x.......x.......", SIDE: "....x.......x...", PHH: "x...x...x...x...",
                OHH: "..x...x...x...x."},
         bass="1..1.-5...6.5.o.", chords="..x...x...x...x.", bass_prog=33, chord_prog=16, offbeat=[OHH, "chords"]),
    dict(name="ska_b", meter=4, steps=2, bpm=(140, 180), swing=0.1,
         drums={KICK: "x...x...", SNARE: "..x...x.", OHH: ".x.x.x.x"},
         bass="1.3.5.6.", chords=".x.x.x.x", bass_prog=33, chord_prog=27, offbeat=[OHH, "chords"]),
    dict(name="rocksteady", meter=4, steps=4, bpm=(84, 104), swing=0.15,
         drums={KICK: "o.......X.......", SIDE: "....x.......x...", CHH: "x.x.x.x.x.x.x.x."},
         bass="1..5-.1.-.6.5.o.", chords="..x...xx..x...xx", bass_prog=33, chord_prog=0, offbeat=["chords"]),

    # Triplet feels, written as triplet eighths.
    dict(name="jazz_swing", meter=4, steps=3, bpm=(120, 196),
         drums={RIDE: "o..x.go..x.g", PHH: "...x.....x..", KICK: "g..g..g..g..", SNARE: "..g.....g..."},
         bass="1..3..5..6..", chords="C....C......", bass_prog=32, chord_prog=0, offbeat=[]),
    dict(name="shuffle_blues", meter=4, steps=3, bpm=(80, 118),
         drums={KICK: "x..o..x..o..", SNARE: "...X.....X.g", RIDE: "x.ox.ox.ox.o"},
         bass="1.13.35.56.6", chords="...C.x...C.x", bass_prog=33, chord_prog=3, offbeat=[]),
    dict(name="gospel", meter=4, steps=3, bpm=(70, 90),
         drums={KICK: "x....gx....g", SNARE: "..gX....gX..", CHH: "xooxooxooxoo"},
         bass="1....56..5..", chords="C.xC.xC.xC.x", bass_prog=33, chord_prog=16, offbeat=[]),
    dict(name="six_eight", meter=2, steps=3, bpm=(72, 96),
         drums={KICK: "x....g", SNARE: "...X..", CHH: "xooxoo"},
         bass="1..5..", chords="C.xC.x", bass_prog=33, chord_prog=25, offbeat=[]),

    # Band music with a backbeat.
    dict(name="rock_b", meter=4, steps=4, bpm=(104, 140),
         drums={KICK: "X.x.....X.......", SNARE: "....X.......X...", CHH: "x.o.x.o.x.o.x.o."},
         bass="1.1.1.1.1.1.5.5.", chords="C.C.C.C.C.C.C.C.", bass_prog=34, chord_prog=30, offbeat=[]),
    dict(name="pop_rock_b", meter=4, steps=4, bpm=(112, 128),
         drums={KICK: "X.....x.X.......", SNARE: "....X.......X...", CHH: "xgogxgogxgogxgog",
                TAMB: "....o.......o..."},
         bass="1...1.1.5...5.o.", chords="C..C..C.C..C..C.", bass_prog=34, chord_prog=1, offbeat=[]),
    dict(name="punk", meter=4, steps=2, bpm=(160, 200),
         drums={KICK: "X.x.X.x.", SNARE: ".x.x.x.x", CHH: "xoxoxoxo"},
         bass="11111111", chords="xxxxxxxx", bass_prog=34, chord_prog=30, offbeat=[SNARE]),
    dict(name="funk_b", meter=4, steps=4, bpm=(92, 110), swing=0.1,
         drums={KICK: "X.x.......x..x..", SNARE: ".g..X..g.g.gX..g", CHH: "xgxgxgxgxgxgxgxg"},
         bass="1..1o.-51..o-5-6", chords="..x.x..x..x.x..x", bass_prog=37, chord_prog=28, offbeat=["chords"]),
    dict(name="motown_soul", meter=4, steps=4, bpm=(116, 132),
         drums={KICK: "X..x....X.x.....", SNARE: "x...X...x...X...", TAMB: "o.o.X.o.o.o.X.o."},
         bass="1..1.5..6..5.-o.", chords="C...C...C...C...", bass_prog=33, chord_prog=0, offbeat=[]),
    dict(name="afrobeat_b", meter=4, steps=4, bpm=(108, 122), swing=0.1,
         drums={KICK: "X.....x.x.....x.", SNARE: "..g.x..g.g..x.gg", OHH: "..x...x...x...x.",
                CHH: "xg.gxg.gxg.gxg.g", CABASA: "gxgogxgogxgogxgo"},
         bass="..1.1..5..1.o.5.", chords=".x..x.x..x..x.x.", bass_prog=33, chord_prog=28,
         offbeat=[OHH, CABASA, "chords"]),
    dict(name="ballad_b", meter=4, steps=4, bpm=(70, 82),
         drums={KICK: "x.........x.....", SIDE: "....x.......x...", CHH: "o.g.o.g.o.g.o.g."},
         bass="1.......1...5...", chords="C...C...C...C.C.", bass_prog=33, chord_prog=4, offbeat=[]),
    dict(name="waltz_b", meter=3, steps=2, bpm=(86, 126),
         drums={KICK: "x.....", SIDE: "..o.o.", PHH: "..x.x."},
         bass="1.....", chords="..x.x.", bass_prog=32, chord_prog=21, offbeat=[]),

    # Latin. Salsa and cha-cha bands play no kick: the conga's open tones sit
    # on 4 and its and, the salsa bass anticipates on the and of 2 and on 4.
    # Cumbia's llamador and keyboard hit every and. The clave's two-bar
    # cycle is left to the other instruments, a bar here being a bar of the tune.
    dict(name="salsa_b", meter=4, steps=2, bpm=(165, 200),
         drums={COWBELL: "X.x.X.xx", MUTE_CONGA: "ggXggg..", LO_CONGA: "......XX"},
         bass="...1..5.", chords="x.xx.x.x", bass_prog=33, chord_prog=0, offbeat=[LO_CONGA, "bass", "chords"]),
    dict(name="cha_cha", meter=4, steps=2, bpm=(112, 128),
         drums={COWBELL: "X.x.X.x.", LONG_GUIRO: "x...x...", GUIRO: "..xx..xx", MUTE_CONGA: "g.X.g...",
                LO_CONGA: "......XX"},
         bass="1...5.5.", chords="C.x..x.x", bass_prog=33, chord_prog=0, offbeat=[LO_CONGA, "chords"]),
    dict(name="cumbia", meter=4, steps=4, bpm=(88, 104),
         drums={LO_CONGA: "..X...X...X...X.", HI_CONGA: "...g..o....g.xo.", LONG_GUIRO: "x...x...x...x...",
                GUIRO: "..xg..xg..xg..xg"},
         bass="1.-.5.-.1.-.5.-.", chords="..x...x...x...x.", bass_prog=33, chord_prog=21,
         offbeat=[LO_CONGA, "chords"]),
    dict(name="merengue", meter=4, steps=4, bpm=(120, 150),
         drums={KICK: "x...x...x...x...", CABASA: "X.xxx.xxX.xxx.xx", LO_TOM: "....x..x....x.xX"},
         bass="1...5...1...5.5.", chords="..x...x...x..xx.", bass_prog=33, chord_prog=21, offbeat=["chords"]),
    dict(name="bossa_nova_b", meter=4, steps=2, bpm=(118, 142),
         drums={SIDE: "x..x..x.", KICK: "o..xo..x", CHH: "oooooooo"},
         bass="1..55..1", chords="C.x..C.x", bass_prog=32, chord_prog=24, offbeat=["chords"]),
    dict(name="samba", meter=4, steps=4, bpm=(96, 110), swing=0.1,
         drums={KICK: "g..xX..xg..xX..x", LO_FLOOR_TOM: "....X.......X...", SHAKER: "gogxgogxgogxgogx",
                SIDE: "x..x.x.x.x..x.x.", HI_AGOGO: "x.x...x.x.x...x.", LO_AGOGO: "....x.......x..."},
         bass="1..55...1..55...", chords=".x.x..x..x.x..x.", bass_prog=33, chord_prog=25, offbeat=["chords"]),
]
