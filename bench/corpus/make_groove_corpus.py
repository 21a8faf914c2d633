#!/usr/bin/env python3
"""Songs played by an accompaniment generator, with exact beat times.

Where make_corpus.py writes every bar of a style the same, the grooves of MMA
(Musical MIDI Accompaniment, the Debian package `mma`) were written by hand
for many styles and vary as players do: patterns two or four bars long,
notes that come a few ticks early or late, hits left out at random, volumes
that wander, and intro, fill and ending grooves. Each song here is an intro,
the style's main grooves taking turns every eight bars with a fill before
each turn, and an ending, over a chord progression in a random key. MMA
writes the MIDI; it is rendered, encoded and given its truth as
make_corpus.py does (beats from the MIDI tempo map plus the synthesiser's
measured note-on to sound delay).

    make_groove_corpus.py OUT_DIR [--songs N] [--seed S] [--jobs J] [--minutes M] [--only INDEX]
"""

import argparse
import glob
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_corpus  # noqa: E402

MMA_LIB = "/usr/share/mma/lib"

# Style, the main grooves a song of it picks from, its tempo range. Grooves
# from the plain library and from those taken from arranger keyboards.
STYLES = [
    ("house", ["House", "HOUS01", "HOUS02", "HOUS03", "LatinHouse"], (118, 128)),
    ("techno", ["Techno", "TECH01", "TECH02", "TECH03", "TECH05"], (125, 138)),
    ("trance", ["Trance1", "Trance", "Trance2"], (130, 140)),
    ("dance", ["Dance1", "DANC01", "DANC02", "Rave"], (120, 135)),
    ("hiphop", ["Hip-Hop", "HIP01", "HIP02", "HIP05", "HipHop"], (84, 98)),
    ("drum_and_bass", ["DnB01", "DnB02", "DnB03"], (165, 178)),
    ("reggae", ["REGG01", "REGG02", "REGG03"], (70, 92)),
    ("ska", ["Ska", "Ska1", "SKA01", "SKA02"], (140, 175)),
    ("swing", ["Swing", "Swing1", "CountrySwing"], (120, 180)),
    ("shuffle", ["ShuffleBoggie", "ShuffleRock", "SHFL01", "SHFL02"], (90, 125)),
    ("blues", ["Blues", "Blues1"], (80, 120)),
    ("rock", ["Rock1", "ROCK01", "ROCK02", "BasicRock", "50sRock", "PopRock1"], (100, 150)),
    ("metal", ["HeavyMetal", "MTL01", "MTL02"], (130, 180)),
    ("pop", ["8Beat1", "16Beat1", "POP01", "POP02", "SoftRock"], (95, 128)),
    ("funk", ["Funk1", "FUNK01", "FUNK02", "BVFunk"], (95, 115)),
    ("soul", ["Soul", "R&B", "RnB01"], (90, 120)),
    ("disco", ["DANCE", "DANC03"], (115, 126)),
    ("salsa", ["Salsa", "Salsa1MainA", "Salsa2MainA"], (160, 200)),
    ("son", ["Son"], (100, 130)),
    ("mambo", ["Mambo", "Mambo1"], (170, 200)),
    ("chacha", ["ChaCha", "ChaCha1"], (110, 128)),
    ("merengue", ["Merengue", "Merengue1"], (120, 160)),
    ("samba", ["SAMBA01", "SambaPlus"], (90, 110)),
    ("bossa_nova", ["BossaNova", "BOSSA01"], (120, 145)),
    ("rhumba", ["Rhumba", "Rhumba1"], (100, 130)),
    ("afro", ["AFRO01", "AFRO02"], (100, 125)),
    ("ballad", ["Ballad", "PopBallad", "8BeatBallad1"], (66, 82)),
    ("country", ["CNTR01", "CNTR02", "BlueGrass"], (110, 160)),
    ("polka", ["Polka", "Polka1"], (110, 130)),
    ("waltz", ["Waltz", "JazzWaltz", "CountryWaltz"], (140, 180)),
]

PROGRESSIONS = [["C", "Am", "F", "G7"], ["C", "F", "G7", "C"], ["Am", "F", "C", "G"], ["C", "C", "F", "G7"],
                ["Dm7", "G7", "C", "C"], ["C", "Bb", "F", "C"], ["Am", "Dm", "E7", "Am"]]


def groove_index():
    """Every groove the library defines, by its name in lower case, with the
    beats per bar of the file that defines it."""
    grooves = {}
    for path in glob.glob(os.path.join(MMA_LIB, "*", "*.mma")):
        meter = 4
        with open(path, errors="replace") as f:
            for line in f:
                line = line.split("//")[0].strip()
                m = re.match(r"(?i)time\s+(\d+)", line)
                if m:
                    meter = int(m.group(1))
                m = re.match(r"(?i)defgroove\s+(\S+)", line)
                if m:
                    grooves.setdefault(m.group(1).lower(), (m.group(1), meter))
    return grooves


def arrangement(main_grooves, grooves, bars):
    """(groove, bars) in turn: intro, mains taking turns every eight bars with
    a fill in each turn's last bar, ending."""
    def named(suffix, base):
        return grooves.get((base + suffix).lower(), (None,))[0]

    out = []
    first = main_grooves[0]
    intro = named("Intro", first)
    if intro:
        out.append((intro, 4))
    left = bars - sum(n for _, n in out)
    end = named("End", first)
    left -= 2 if end else 0
    turn = 0
    while left > 0:
        g = main_grooves[turn % len(main_grooves)]
        n = min(8, left)
        fill = named("Fill", g)
        if fill and n == 8:
            out += [(g, 7), (fill, 1)]
        else:
            out.append((g, n))
        left -= n
        turn += 1
    if end:
        out.append((end, 2))
    return out


def compose(style, rng, minutes, grooves):
    name, mains, (lo, hi) = style
    mains = [g for g in mains if g.lower() in grooves]
    if not mains:
        raise SystemExit("no groove of style %s in %s" % (name, MMA_LIB))
    rng.shuffle(mains)
    mains = [grooves[g.lower()][0] for g in mains[:2]]
    meter = grooves[mains[0].lower()][1]
    bpm = round(rng.uniform(lo, hi)) + (rng.choice([-0.3, 0.3, -0.25, 0.4]) if rng.random() < 0.4 else 0.0)
    bars = max(16, int(minutes * 60.0 / (meter * 60.0 / bpm)))
    prog = rng.choice(PROGRESSIONS)
    # MMA's own randomness (timing, skipped hits, volumes) seeded from the song's.
    lines = ["RndSeed %d" % rng.randrange(1 << 30), "Tempo %g" % bpm, "Transpose %d" % rng.randint(-5, 6)]
    bar = 0
    for groove, n in arrangement(mains, grooves, bars):
        lines.append("Groove %s" % groove)
        for _ in range(n):
            lines.append(prog[(bar // 2) % len(prog)])
            bar += 1
    return "\n".join(lines) + "\n", mains, meter, bar


def read_midi(path):
    """A MIDI file's ticks per quarter, its tempo map as (tick, BPM) in order
    and the ticks of its notes' starts."""
    with open(path, "rb") as f:
        d = f.read()
    div = struct.unpack(">H", d[12:14])[0]
    tempos, notes = [], []
    i = 14
    while i + 8 <= len(d) and d[i:i + 4] == b"MTrk":
        length = struct.unpack(">I", d[i + 4:i + 8])[0]
        j, end, tick, status = i + 8, i + 8 + length, 0, 0
        while j < end:
            dt, j = read_vlq(d, j)
            tick += dt
            b = d[j]
            if b == 0xFF:
                n, k = read_vlq(d, j + 2)
                if d[j + 1] == 0x51:
                    tempos.append((tick, 60e6 / int.from_bytes(d[k:k + n], "big")))
                j = k + n
            elif b in (0xF0, 0xF7):
                n, k = read_vlq(d, j + 1)
                j = k + n
            else:
                if b & 0x80:
                    status = b
                    j += 1
                if status & 0xF0 == 0x90 and d[j + 1] > 0:
                    notes.append(tick)
                j += 1 if status & 0xF0 in (0xC0, 0xD0) else 2
        i = end
    return div, sorted(tempos), notes


def midi_beats(path, beats):
    """Seconds of quarter-note beats 0..beats-1 from a MIDI file's tempo map,
    and the exact starting tempo."""
    div, tempos, _ = read_midi(path)
    if not tempos or tempos[0][0] != 0:
        tempos.insert(0, (0, 120.0))
    scale = make_corpus.TPQ / div
    return make_corpus.beat_times([(round(t * scale), b) for t, b in tempos], beats), tempos[0][1]


def read_vlq(d, i):
    n = 0
    while True:
        b = d[i]
        i += 1
        n = (n << 7) | (b & 0x7F)
        if not b & 0x80:
            return n, i


def make_song(i, recipe, out_dir, work, delays, grooves):
    style, seed, minutes, fmt, rate = recipe
    rng = random.Random(seed)
    text, mains, meter, bars = compose(style, rng, minutes, grooves)
    name = "%03d_%s" % (i, style[0])
    src = os.path.join(work, name + ".mma")
    mid = os.path.join(work, name + ".mid")
    wav = os.path.join(work, name + ".wav")
    with open(src, "w") as f:
        f.write(text)
    subprocess.run(["mma", "-f", mid, src], check=True, capture_output=True)
    make_corpus.render(mid, wav, rate)
    out = make_corpus.encode(wav, os.path.join(out_dir, name), fmt)
    beats, bpm = midi_beats(mid, bars * meter)
    times = [t + delays[rate][0] for t in beats]
    return dict(file=os.path.basename(out), style=style[0], grooves=mains, meter=meter, bpm=bpm, bpm_end=bpm,
                tempo_change=False, sample_rate=rate, format=fmt, beats=[round(t, 6) for t in times])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--songs", type=int, default=len(STYLES))
    ap.add_argument("--seed", type=int, default=2027)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--minutes", type=float, help="every song this long (default 1.5 to 3.5 minutes)")
    ap.add_argument("--only", type=int, help="render only the song with this number, as the whole corpus has it")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    grooves = groove_index()
    rng = random.Random(args.seed)
    # Removed when the renderer exits, however it exits.
    work_dir = tempfile.TemporaryDirectory(prefix="grooves-")
    work = work_dir.name
    delays = {r: make_corpus.measure_delay(r, work) for r in (44100, 48000)}
    formats = ["flac", "ogg", "mp3"]
    recipes = [(STYLES[i % len(STYLES)], rng.randrange(1 << 30), args.minutes or rng.uniform(1.5, 3.5),
                formats[i % 3], (44100, 48000)[(i // 3) % 2]) for i in range(args.songs)]
    numbered = [(i, recipe) for i, recipe in enumerate(recipes) if args.only is None or i == args.only]
    with ThreadPoolExecutor(args.jobs) as pool:
        songs = list(pool.map(lambda a: make_song(a[0], a[1], args.out, work, delays, grooves), numbered))
    make_corpus.write_corpus(args.out, songs, delays, generator="mma")
    print("%d songs in %s" % (len(songs), args.out))


if __name__ == "__main__":
    sys.exit(main())
