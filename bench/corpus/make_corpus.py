#!/usr/bin/env python3
"""Music-like test material with exact beat times.

Writes drum, bass and chord parts in many styles as standard MIDI files,
renders them with fluidsynth and the General MIDI soundfont, encodes them with
the ffmpeg CLI (FLAC, Ogg Vorbis and MP3 in turn, 44.1 and 48 kHz in turn) and
writes the truth: every beat's time from the MIDI tempo map plus the
synthesiser's note-on to sound delay, measured once per sample rate on kicks
rendered alone.

    make_corpus.py OUT_DIR [--songs N] [--seed S] [--long N] [--jobs J] [--extra | --style-file PATH] [--drift PERCENT]
    make_corpus.py OUT_DIR --styles house,techno [--style-file PATH] [--minutes M] [--seed S]
    make_corpus.py OUT_DIR [--songs N] [--seed S] [--long N] [--extra | --style-file PATH] --only INDEX

OUT_DIR receives one audio file per song, corpus.json (the truth) and
truth.tsv (the same for bench/beatgrid_corpus_bench). Nothing
here belongs in git: generate into the build directory or /tmp.
"""

import argparse
import importlib.machinery
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import types
import wave
from concurrent.futures import ThreadPoolExecutor

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TPQ = 480  # ticks per quarter note
DRUM_CH = 9

# General MIDI drum notes.
KICK, SIDE, SNARE, CLAP, CHH, PHH, OHH, CRASH, RIDE, TAMB, COWBELL = 36, 37, 38, 39, 42, 44, 46, 49, 51, 54, 56
HI_CONGA, LO_CONGA, MUTE_CONGA, CLAVES, SHAKER, LO_TOM, HI_TOM, GUIRO = 63, 64, 62, 75, 70, 45, 50, 73
VEL = {"X": 124, "x": 100, "o": 76, "g": 46}

# A style: meter (beats per bar), steps per beat, drum rows (note -> one bar
# of steps, X x o g = velocity, . = rest), bass row (steps: digit = scale
# degree of the chord root, o = octave up, - = rest), chord row (C = chord hit,
# L = long chord from here), tempo range, instruments, swing (delay of every
# second step as a fraction of a step), and which parts sit on the off-beat
# (those get louder in some songs).
STYLES = [
    dict(name="house", meter=4, steps=4, bpm=(118, 128),
         drums={KICK: "X...X...X...X...", CLAP: "....x.......x...", OHH: "..X...X...X...X.", CHH: "o.o.o.o.o.o.o.o."},
         bass="--1---1---1---1-", chords="--C---C---C---C-", bass_prog=38, chord_prog=4, offbeat=[OHH, "bass", "chords"]),
    dict(name="deep_house", meter=4, steps=4, bpm=(118, 124), swing=0.25,
         drums={KICK: "x...x...x...x...", SNARE: "....o.......o...", OHH: "..x...x...x...x.", SHAKER: "gogogogogogogogo"},
         bass="1-----1o--1---1-", chords="--C--C----C---C-", bass_prog=33, chord_prog=89, offbeat=[OHH, "chords"]),
    dict(name="techno", meter=4, steps=4, bpm=(126, 140),
         drums={KICK: "X...X...X...X...", CHH: "xoxoxoxoxoxoxoxo", OHH: "..x...x...x...x.", CLAP: "....o.......o..."},
         bass="-11--11--11--11-", chords="L...............", bass_prog=38, chord_prog=90, offbeat=[OHH, "bass"]),
    dict(name="trance", meter=4, steps=4, bpm=(132, 140),
         drums={KICK: "X...X...X...X...", OHH: "..X...X...X...X.", CLAP: "....x.......x..."},
         bass="-111-111-111-111", chords="L.......L.......", bass_prog=38, chord_prog=81, offbeat=[OHH, "bass"]),
    dict(name="disco", meter=4, steps=4, bpm=(112, 124),
         drums={KICK: "x...x...x...x...", SNARE: "....x.......x...", OHH: "..X...X...X...X.", CHH: "o.o.o.o.o.o.o.o."},
         bass="1.o.1.o.1.o.1.o.", chords="--C---C---C---C-", bass_prog=33, chord_prog=27, offbeat=[OHH, "chords"]),
    dict(name="hiphop", meter=4, steps=4, bpm=(84, 98), swing=0.3,
         drums={KICK: "X......xX.x.....", SNARE: "....X.......X...", CHH: "x.x.x.x.x.x.x.x."},
         bass="1......11.1.....", chords="L...............", bass_prog=33, chord_prog=4, offbeat=[]),
    dict(name="trap", meter=4, steps=4, bpm=(136, 150),
         drums={KICK: "X.......x.X.....", CLAP: "........X.......", CHH: "xxxxxxxxxxxxxxxx"},
         bass="1.......1.1.....", chords="L...............", bass_prog=38, chord_prog=88, offbeat=[CHH]),
    dict(name="reggae_one_drop", meter=4, steps=4, bpm=(70, 84),
         drums={KICK: "........X.......", SIDE: "........x.......", CHH: "x.x.x.x.x.x.x.x."},
         bass="1..1..1.-.o.1...", chords="..C...C...C...C.", bass_prog=33, chord_prog=16, offbeat=["chords"]),
    dict(name="reggae_steppers", meter=4, steps=4, bpm=(72, 90),
         drums={KICK: "x...x...x...x...", SIDE: "........x.......", CHH: "..x...x...x...x."},
         bass="1.1...1.1...1...", chords="..C...C...C...C.", bass_prog=33, chord_prog=16, offbeat=["chords", CHH]),
    dict(name="ska", meter=4, steps=4, bpm=(150, 176),
         drums={KICK: "x.......x.......", SNARE: "....x.......x...", CHH: "..X...X...X...X."},
         bass="1...3...5...3...", chords="..C...C...C...C.", bass_prog=33, chord_prog=27, offbeat=["chords", CHH]),
    dict(name="swing", meter=4, steps=3, bpm=(120, 180),
         drums={RIDE: "x..x.ox..x.o", PHH: "...x.....x..", KICK: "o.........g."},
         bass="1..3..5..3..", chords="...C.....C..", bass_prog=32, chord_prog=0, offbeat=[]),
    dict(name="shuffle", meter=4, steps=3, bpm=(90, 120),
         drums={KICK: "x.....x.....", SNARE: "...x.....x..", CHH: "x.ox.ox.ox.o"},
         bass="1.o3.o5.o3.o", chords="C.CC.CC.CC.C", bass_prog=34, chord_prog=27, offbeat=[]),
    dict(name="drum_and_bass", meter=4, steps=4, bpm=(170, 176),
         drums={KICK: "X.........X.....", SNARE: "....X.......X...", CHH: "x.x.x.x.x.x.x.x.", RIDE: "..o...o...o...o."},
         bass="1.......1.1.....", chords="L...............", bass_prog=38, chord_prog=89, offbeat=[RIDE]),
    dict(name="jungle", meter=4, steps=4, bpm=(160, 175),
         drums={KICK: "X.x.......x.....", SNARE: "....X..g.g..X..g", CHH: "x.x.x.x.x.x.x.x."},
         bass="1.........1.....", chords="L...............", bass_prog=38, chord_prog=48, offbeat=[]),
    dict(name="rock", meter=4, steps=4, bpm=(100, 150),
         drums={KICK: "X.......X.x.....", SNARE: "....X.......X...", CHH: "x.x.x.x.x.x.x.x."},
         bass="1.1.1.1.1.1.1.1.", chords="C.......C.......", bass_prog=34, chord_prog=29, offbeat=[]),
    dict(name="pop_rock", meter=4, steps=4, bpm=(110, 130),
         drums={KICK: "x.....x.x.......", SNARE: "....x.......x...", OHH: "..X...X...X...X."},
         bass="1.1.1.1.1.1.1.1.", chords="..C...C...C...C.", bass_prog=34, chord_prog=25, offbeat=[OHH, "chords"]),
    dict(name="salsa", meter=4, steps=4, bpm=(170, 200),
         drums={CLAVES: "x..x..x...x.x...", COWBELL: "X.x.X.x.X.x.X.x.", LO_CONGA: "......XX......XX",
                MUTE_CONGA: "..o...o...o...o.", KICK: "......o.......o."},
         bass="......1.....5...", chords="x.C.C.x.C.C.x.C.", bass_prog=33, chord_prog=0, offbeat=[LO_CONGA, "bass", "chords"]),
    dict(name="bossa_nova", meter=4, steps=4, bpm=(120, 145),
         drums={SIDE: "x..x..x...x..x..", KICK: "x..xx..xx..xx..x", SHAKER: "oooooooooooooooo"},
         bass="1..5x..51..5x..5", chords="C..C..C...C..C..", bass_prog=32, chord_prog=24, offbeat=[]),
    dict(name="ballad", meter=4, steps=4, bpm=(66, 80),
         drums={KICK: "x.......o.......", SIDE: "........x.......", CHH: "o...o...o...o..."},
         bass="1.......5.......", chords="C.C.C.C.C.C.C.C.", bass_prog=32, chord_prog=0, offbeat=[]),
    dict(name="waltz", meter=3, steps=4, bpm=(140, 180),
         drums={KICK: "x...........", SNARE: "....o...o...", CHH: "x...x...x..."},
         bass="1...........", chords="....C...C...", bass_prog=32, chord_prog=48, offbeat=["chords"]),
    dict(name="funk", meter=4, steps=4, bpm=(96, 112),
         drums={KICK: "X..x..x...X..x..", SNARE: "....X..g.g..X..g", CHH: "xoxoxoxoxoxoxoxo"},
         bass="1..1o.-1..1o3.5.", chords="..C..C.C..C..C.C", bass_prog=36, chord_prog=27, offbeat=["chords"]),
    dict(name="dembow", meter=4, steps=4, bpm=(88, 100),
         drums={KICK: "X...X...X...X...", SNARE: "...x..x....x..x.", CHH: "x.x.x.x.x.x.x.x."},
         bass="1...1...1...1...", chords="...C..C....C..C.", bass_prog=38, chord_prog=80, offbeat=[SNARE]),
    dict(name="afrobeat", meter=4, steps=4, bpm=(100, 118),
         drums={KICK: "x.....x...x.....", SNARE: "....x..o....x.o.", SHAKER: "oxoxoxoxoxoxoxox", COWBELL: "x.x.xx.x.x.xx.x."},
         bass="1.1..o..1.1..5..", chords="..C..C....C..C..", bass_prog=33, chord_prog=16, offbeat=["chords"]),
    dict(name="country", meter=4, steps=4, bpm=(140, 180),
         drums={KICK: "x.......x.......", SNARE: "..o.x.o...o.x.o.", CHH: "x.x.x.x.x.x.x.x."},
         bass="1.......5.......", chords="..C...C...C...C.", bass_prog=33, chord_prog=25, offbeat=["chords"]),
    dict(name="metal", meter=4, steps=4, bpm=(170, 200),
         drums={KICK: "xxxxxxxxxxxxxxxx", SNARE: "....X.......X...", CRASH: "X.......X......."},
         bass="1111111111111111", chords="C.......C.......", bass_prog=34, chord_prog=30, offbeat=[]),
    dict(name="synthpop", meter=4, steps=4, bpm=(110, 128),
         drums={KICK: "X.......X.......", CLAP: "....X.......X...", CHH: "x.x.x.x.x.x.x.x."},
         bass="1o1o1o1o1o1o1o1o", chords="C..C..C.C..C..C.", bass_prog=38, chord_prog=81, offbeat=["chords"]),
    dict(name="motown", meter=4, steps=4, bpm=(110, 130),
         drums={KICK: "x..x....x..x....", SNARE: "x...x...x...x...", TAMB: "....x.......x..."},
         bass="1..1.1..5..5.3..", chords="....C.......C...", bass_prog=33, chord_prog=0, offbeat=[]),
]

# Styles whose off-beat parts are loud by nature, kept apart so that the
# default corpus stays as it was: --extra renders these instead.
EXTRA_STYLES = [
    dict(name="uk_garage", meter=4, steps=4, bpm=(130, 136), swing=0.3,
         drums={KICK: "X.....x...X.....", SNARE: "....x.......x...", CHH: "..x...x...x...x.", SHAKER: "oooooooooooooooo"},
         bass="1..1..1...1o..1.", chords="..C..C....C..C..", bass_prog=38, chord_prog=89, offbeat=[CHH, "bass", "chords"]),
    dict(name="tech_house", meter=4, steps=4, bpm=(124, 128),
         drums={KICK: "x...x...x...x...", CLAP: "....x.......x...", OHH: "..X...X...X...X."},
         bass="--1---1---1---1-", chords="L...............", bass_prog=38, chord_prog=90, offbeat=[OHH, "bass"]),
    dict(name="rolling_techno", meter=4, steps=4, bpm=(130, 145),
         drums={KICK: "x...x...x...x...", CHH: "oxoxoxoxoxoxoxox", CLAP: "....o.......o..."},
         bass="-111-111-111-111", chords="L...............", bass_prog=38, chord_prog=90, offbeat=["bass"]),
    dict(name="reggaeton", meter=4, steps=4, bpm=(88, 100),
         drums={KICK: "x...x...x...x...", SNARE: "...X..X....X..X.", CHH: "x.x.x.x.x.x.x.x."},
         bass="1..1..1.1..1..1.", chords="...C..C....C..C.", bass_prog=38, chord_prog=80, offbeat=[SNARE, "bass"]),
    dict(name="funk_offbeat_bass", meter=4, steps=4, bpm=(98, 116),
         drums={KICK: "x.......x.......", SNARE: "....x.......x...", CHH: "xxxxxxxxxxxxxxxx"},
         bass=".1.1.1o1.1.1.1o1", chords="..C...C...C...C.", bass_prog=36, chord_prog=27, offbeat=["bass", "chords"]),
    dict(name="afro_house", meter=4, steps=4, bpm=(118, 124),
         drums={KICK: "x...x...x...x...", CLAP: "....o.......o...", HI_CONGA: "..x..x.x..x..x.x", SHAKER: "oXoXoXoXoXoXoXoX"},
         bass="..1...1...1..1.1", chords="..C...C...C...C.", bass_prog=33, chord_prog=11, offbeat=[HI_CONGA, SHAKER, "bass"]),
]

# Other ways to play a style, rendered only when named (--styles), to check
# that what holds for one arrangement of a style holds for another: salsa as
# a band without a drum kit plays it (the conga's tumbao with its open tones
# on 4 and its and, the bass's tumbao on the and of 2 and on 4, the bell and
# the guiro accented on the beat, a 2-3 clave) and with a kit's kick on 1
# and 3 (as some modern bands do).
VARIANT_STYLES = [
    dict(name="salsa_tumbao", meter=4, steps=4, bpm=(170, 200),
         drums={CLAVES: "..x.x...x..x..x.", COWBELL: "X.x.X.x.X.x.X.x.", MUTE_CONGA: "g.g.X.g.g.g.X.g.",
                HI_CONGA: "............X.X.", GUIRO: "X.xxX.xxX.xxX.xx"},
         bass="......1.....5...", chords="..C..C.C..C..C.C", bass_prog=33, chord_prog=0, offbeat=[HI_CONGA, "bass", "chords"]),
    dict(name="salsa_kit", meter=4, steps=4, bpm=(170, 200),
         drums={CLAVES: "x..x..x...x.x...", COWBELL: "X.x.X.x.X.x.X.x.", MUTE_CONGA: "....X.......X...",
                HI_CONGA: "............X.X.", KICK: "x.......x......."},
         bass="......1.....5...", chords="x.C.C.x.C.C.x.C.", bass_prog=33, chord_prog=0, offbeat=[HI_CONGA, "bass", "chords"]),
]

PROGRESSIONS = [[0, 7, 9, 5], [0, 5, 7, 5], [9, 5, 0, 7], [0, 0, 5, 7], [2, 7, 0, 0], [0, 10, 5, 0]]
SCALE = [0, 2, 4, 5, 7, 9, 11]


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, events):
    """events: (tick, order, bytes) with meta events ordered first at a tick."""
    events.sort(key=lambda e: (e[0], e[1]))
    data, last = b"", 0
    for tick, _, ev in events:
        data += vlq(tick - last) + ev
        last = tick
    data += vlq(0) + b"\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, TPQ) + b"MTrk" + struct.pack(">I", len(data)) + data)


def tempo_event(bpm):
    uspq = round(60e6 / bpm)
    return bytes([0xFF, 0x51, 3]) + uspq.to_bytes(3, "big"), 60e6 / uspq


def beat_times(tempo_map, beats):
    """Seconds of quarter-note beats 0..beats-1 for [(tick, exact bpm)]."""
    out = []
    for b in range(beats):
        tick = b * TPQ
        t, prev_tick, prev_bpm = 0.0, 0, tempo_map[0][1]
        for mt, mb in tempo_map[1:]:
            if mt >= tick:
                break
            t += (mt - prev_tick) / TPQ * 60.0 / prev_bpm
            prev_tick, prev_bpm = mt, mb
        out.append(t + (tick - prev_tick) / TPQ * 60.0 / prev_bpm)
    return out


def compose(style, rng, minutes, tempo_change, drift=0.0):
    """MIDI events, tempo map and the number of beats of one song. A drift
    moves the tempo bar by bar, evenly, to (1 + drift) times the start's by
    the last bar, as a band without a click drifts."""
    meter, steps = style["meter"], style["steps"]
    lo, hi = style["bpm"]
    bpm = rng.uniform(lo, hi)
    # Most songs sit on a whole BPM; some are a few tenths off one.
    bpm = round(bpm) + (rng.choice([-0.3, 0.3, -0.25, 0.4]) if rng.random() < 0.4 else 0.0)
    bar_s = meter * 60.0 / bpm
    bars = max(8, int(minutes * 60.0 / bar_s))
    events = []
    ev, exact = tempo_event(bpm)
    events.append((0, 0, ev))
    tempo_map = [(0, exact)]
    if tempo_change:
        change_bar = bars // 2
        ev, exact2 = tempo_event(bpm + tempo_change)
        events.append((change_bar * meter * TPQ, 0, ev))
        tempo_map.append((change_bar * meter * TPQ, exact2))
    if drift:
        for b in range(1, bars):
            ev, exact_b = tempo_event(bpm * (1.0 + drift * b / (bars - 1)))
            events.append((b * meter * TPQ, 0, ev))
            tempo_map.append((b * meter * TPQ, exact_b))
    events.append((0, 1, bytes([0xC0, style["bass_prog"]])))
    events.append((0, 1, bytes([0xC1, style["chord_prog"]])))
    # A little reverb and chorus as a mix would have; fixed per channel.
    for ch in (0, 1, DRUM_CH):
        events.append((0, 1, bytes([0xB0 | ch, 91, rng.randint(10, 60)])))
        events.append((0, 1, bytes([0xB0 | ch, 7, 100])))

    key = rng.randint(0, 11)
    prog = rng.choice(PROGRESSIONS)
    step_ticks = TPQ // steps
    swing = style.get("swing", 0.0) * rng.uniform(0.6, 1.2)
    offbeat = set(style.get("offbeat", []))
    # Off-beat parts as loud as or louder than the beat in about half the songs.
    loud_off = 1.0 + (rng.uniform(0.15, 0.4) if rng.random() < 0.5 else 0.0)
    level = {n: rng.uniform(0.75, 1.0) * (loud_off if n in offbeat else 1.0) for n in style["drums"]}
    bass_level = rng.uniform(0.7, 1.0) * (loud_off if "bass" in offbeat else 1.0)
    chord_level = rng.uniform(0.6, 0.95) * (loud_off if "chords" in offbeat else 1.0)

    def tick_of(bar, step):
        t = (bar * meter * steps + step) * step_ticks
        if swing and step % 2 == 1:
            t += int(swing * step_ticks)
        return t

    def note(ch, tick, pitch, vel, dur):
        vel = max(1, min(127, int(vel)))
        events.append((tick, 2, bytes([0x90 | ch, pitch, vel])))
        events.append((tick + max(1, dur), 1, bytes([0x80 | ch, pitch, 0])))

    # Arrangement: an intro without the kick, a breakdown without drums in
    # longer songs, and the groove everywhere else.
    intro = rng.choice([0, 2, 4])
    breakdown = set()
    if bars >= 48 and rng.random() < 0.6:
        start = rng.randint(bars // 3, bars // 2)
        breakdown = set(range(start, start + 4))
    per_bar = meter * steps
    for bar in range(bars):
        root = 36 + key + prog[(bar // 2) % len(prog)] if meter == 4 else 36 + key + prog[bar % len(prog)]
        drums_on = bar not in breakdown
        for n, row in style["drums"].items():
            if not drums_on or (bar < intro and n == KICK):
                continue
            for s in range(min(per_bar, len(row))):
                c = row[s]
                if c in VEL:
                    note(DRUM_CH, tick_of(bar, s), n, VEL[c] * level[n] * rng.uniform(0.92, 1.0), step_ticks)
        if bar == 0 or (bar % 8 == 0 and drums_on):
            note(DRUM_CH, tick_of(bar, 0), CRASH, 90, TPQ)
        row = style["bass"]
        for s in range(min(per_bar, len(row))):
            c = row[s]
            if c == "-" or c == ".":
                continue
            if c == "o":
                pitch = root + 12
            elif c == "x":
                pitch = root + 7
            else:
                pitch = root + SCALE[(int(c) - 1) % 7]
            nxt = s + 1
            while nxt < per_bar and row[nxt] in ".":
                nxt += 1
            dur = int((nxt - s) * step_ticks * 0.9)
            note(0, tick_of(bar, s), pitch, 100 * bass_level, dur)
        row = style["chords"]
        third = 3 if rng.random() < 0.3 else 4
        chord = [root + 24, root + 24 + third, root + 31, root + 36]
        for s in range(min(per_bar, len(row))):
            c = row[s]
            if c in "Cx":
                dur = step_ticks if c == "x" else int(step_ticks * 1.6)
            elif c == "L":
                dur = (per_bar - s) * step_ticks
            else:
                continue
            for p in chord:
                note(1, tick_of(bar, s), p, 88 * chord_level, dur)
    beats = bars * meter
    end_tick = bars * meter * TPQ
    events.append((end_tick + TPQ * 4, 1, bytes([0xB0, 123, 0])))  # all notes off after a short tail
    return events, tempo_map, beats, bpm


def render(mid, wav, rate):
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", str(rate), "-F", wav, SOUNDFONT, mid],
                   check=True, capture_output=True)


def read_mono(path):
    with wave.open(path) as w:
        n, ch = w.getnframes(), w.getnchannels()
        x = struct.unpack("<%dh" % (n * ch), w.readframes(n))
        return [sum(x[i * ch:(i + 1) * ch]) / ch for i in range(n)], w.getframerate()


def measure_delay(rate, work):
    """Mean note-on to sound delay of the GM kick, in seconds (first sample
    above 1 % of the note's peak), and its spread."""
    events = [(0, 0, tempo_event(120.0)[0])]
    ticks = [TPQ * (2 + 4 * i) + (i * 37) % TPQ for i in range(24)]
    for t in ticks:
        events.append((t, 2, bytes([0x99, KICK, 110])))
        events.append((t + 100, 1, bytes([0x89, KICK, 0])))
    mid, wav = os.path.join(work, "cal.mid"), os.path.join(work, "cal.wav")
    write_midi(mid, events)
    render(mid, wav, rate)
    x, r = read_mono(wav)
    delays = []
    for t in ticks:
        s = round(t / TPQ * 0.5 * r)
        seg = x[s - 400:s + 4000]
        peak = max(abs(v) for v in seg)
        j = next(k for k, v in enumerate(seg) if abs(v) > 0.01 * peak)
        delays.append((j - 400) / r)
    mean = sum(delays) / len(delays)
    return mean, max(delays) - min(delays)


def encode(wav, out_base, fmt):
    """Encodes and removes the render; returns the encoded file's path."""
    codec = {"flac": ["-c:a", "flac"], "ogg": ["-c:a", "libvorbis", "-q:a", "5"], "mp3": ["-c:a", "libmp3lame", "-q:a", "2"]}[fmt]
    out = out_base + "." + fmt
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav] + codec + [out], check=True)
    os.remove(wav)
    return out


def make_song(i, recipe, out_dir, work, delays):
    style, seed, minutes, change, fmt, rate, drift = recipe
    rng = random.Random(seed)
    events, tempo_map, beats, bpm = compose(style, rng, minutes, change, drift)
    name = "%03d_%s" % (i, style["name"]) + ("_tempo_step" if change else "") + ("_drift" if drift else "")
    mid = os.path.join(work, name + ".mid")
    wav = os.path.join(work, name + ".wav")
    write_midi(mid, events)
    render(mid, wav, rate)
    out = encode(wav, os.path.join(out_dir, name), fmt)
    delay = delays[rate][0]
    times = [t + delay for t in beat_times(tempo_map, beats)]
    return dict(file=os.path.basename(out), style=style["name"], meter=style["meter"], bpm=tempo_map[0][1],
                bpm_end=tempo_map[-1][1], tempo_change=bool(change or drift), sample_rate=rate, format=fmt,
                beats=[round(t, 6) for t in times])


def write_truth_table(out, songs):
    """truth.tsv for the evaluation program: file, style, start BPM, sample
    rate, 1 when the tempo changes, then the beat times in seconds."""
    with open(os.path.join(out, "truth.tsv"), "w") as f:
        for s in songs:
            f.write("%s\t%s\t%.6f\t%d\t%d\t%s\n" % (s["file"], s["style"], s["bpm"], s["sample_rate"],
                                                   int(s["tempo_change"]), ",".join("%.6f" % t for t in s["beats"])))


def write_corpus(out, songs, delays, **fields):
    """corpus.json (the soundfont, the synthesiser's delays, `fields` and the
    songs) and truth.tsv."""
    corpus = dict(soundfont=SOUNDFONT, **fields,
                  synth_delay_s={str(r): {"mean": d[0], "spread": d[1]} for r, d in delays.items()}, songs=songs)
    with open(os.path.join(out, "corpus.json"), "w") as f:
        json.dump(corpus, f)
    write_truth_table(out, songs)


def load_styles(path):
    """The STYLES list of another Python file, in the format of ours."""
    path = os.path.abspath(path)
    loader = importlib.machinery.SourceFileLoader("corpus_styles", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module.STYLES


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--songs", type=int, default=54)
    ap.add_argument("--long", type=int, default=3, help="ten-minute songs among them")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--extra", action="store_true", help="the off-beat-heavy extra styles instead of the main ones")
    ap.add_argument("--styles", help="one song of each named style, in order (no ten-minute song, no tempo step)")
    ap.add_argument("--style-file", help="the styles of the STYLES list in this Python file instead of ours")
    ap.add_argument("--minutes", type=float, help="every song this long")
    ap.add_argument("--only", type=int, help="render only the song with this number, as the whole corpus has it")
    ap.add_argument("--drift", type=float, default=0.0,
                    help="every song's tempo moves evenly by this many per cent from its first bar to its last")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(args.seed)
    # Removed when the renderer exits, however it exits.
    work_dir = tempfile.TemporaryDirectory(prefix="corpus-")
    work = work_dir.name
    delays = {r: measure_delay(r, work) for r in (44100, 48000)}
    formats = ["flac", "ogg", "mp3"]
    recipes = []
    styles = EXTRA_STYLES if args.extra else STYLES
    file_styles = load_styles(args.style_file) if args.style_file else []
    if args.style_file:
        styles = file_styles
    if args.styles:
        by_name = {s["name"]: s for s in STYLES + EXTRA_STYLES + VARIANT_STYLES + file_styles}
        styles = [by_name[n] for n in args.styles.split(",")]
        args.songs, args.long = len(styles), 0
    for i in range(args.songs):
        style = styles[i % len(styles)]
        minutes = 10.0 if i >= args.songs - args.long else rng.uniform(1.5, 3.5)
        if args.minutes:
            minutes = args.minutes
        # One song in the corpus steps its tempo up by 4 BPM halfway.
        change = 4.0 if i == args.songs - args.long - 1 and not args.styles else 0.0
        if change:
            style = styles[0]
        recipes.append((style, rng.randrange(1 << 30), minutes, change, formats[i % 3], (44100, 48000)[(i // 3) % 2],
                        args.drift / 100.0))
    with ThreadPoolExecutor(args.jobs) as pool:
        numbered = [(i, recipe) for i, recipe in enumerate(recipes) if args.only is None or i == args.only]
        songs = list(pool.map(lambda a: make_song(a[0], a[1], args.out, work, delays), numbered))
    write_corpus(args.out, songs, delays)
    for r, d in delays.items():
        print("note-on to sound at %d Hz: %.2f ms (spread %.2f ms)" % (r, d[0] * 1e3, d[1] * 1e3))
    print("%d songs in %s" % (len(songs), args.out))


if __name__ == "__main__":
    sys.exit(main())
