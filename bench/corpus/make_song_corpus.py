#!/usr/bin/env python3
"""Songs people wrote, from their MIDI files, with exact beat times.

Where make_corpus.py and make_groove_corpus.py write their own arrangements,
this renders MIDI files as their composers wrote them: whole tunes with
intros, breaks, swing, pushes and endings, several with tempo changes. Debian
packages some (openttd-openmsx, planetblupi-music-midi). Each file is rendered,
encoded and given its truth as make_corpus.py does: a beat on every quarter
note of the MIDI tempo map, from the quarter the first note falls in, plus the
synthesiser's measured note-on to sound delay.

A file whose notes all sit the same few ticks after (or before) the quarter
notes, a sequencer's offset rather than a player's, has its beats moved by
that offset: the beat is where the music strikes, not where the file's grid
lies. The offset is the shift, within an eighth of a beat, that puts the most
notes on a sixteenth or triplet eighth, taken where it puts at least a third
more of them there than no shift does.

    make_song_corpus.py OUT_DIR MIDI_FILE... [--jobs J] [--only INDEX]
"""

import argparse
import os
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_corpus  # noqa: E402
import make_groove_corpus  # noqa: E402


def note_offset(div, notes):
    """The sequencer's offset of the notes from the quarter notes, in ticks."""
    def on_grid(shift):
        near = 0
        for t in notes:
            x = t - shift
            if min(x % (div / 4), -x % (div / 4)) <= 1 or min(x % (div / 3), -x % (div / 3)) <= 1:
                near += 1
        return near / len(notes)
    if not notes:
        return 0
    share = {s: on_grid(s) for s in range(-div // 8, div // 8 + 1)}
    best = max(share, key=lambda s: (share[s], -abs(s)))
    return best if share[best] >= share[0] + 1 / 3 else 0


def make_song(i, path, out_dir, work, delays, fmt, rate):
    div, tempo_map, notes = make_groove_corpus.read_midi(path)
    tempos = [b for _, b in tempo_map]
    name = "%03d_%s" % (i, os.path.splitext(os.path.basename(path))[0])
    wav = os.path.join(work, name + ".wav")
    make_corpus.render(path, wav, rate)
    out = make_corpus.encode(wav, os.path.join(out_dir, name), fmt)
    quarters = max(notes) // div + 1 if notes else 0
    beats, bpm = make_groove_corpus.midi_beats(path, quarters)
    changes = len(set(round(t, 2) for t in tempos)) > 1
    shift = note_offset(div, notes)
    # A constant tempo turns the offset into seconds once; where the tempo
    # changes, the offset is left out (none of the packaged files has both).
    offset = shift / div * 60.0 / bpm if shift and not changes else 0.0
    first = min(notes) // div if notes else 0
    times = [t + offset + delays[rate][0] for t in beats[first:]]
    return dict(file=os.path.basename(out), style=name[4:], meter=4, bpm=bpm, bpm_end=tempos[-1] if tempos else bpm,
                tempo_change=changes, sample_rate=rate, format=fmt, note_offset_ticks=shift if offset else 0,
                beats=[round(t, 6) for t in times])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("midi", nargs="+")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--only", type=int, help="render only the song with this number, as the whole corpus has it")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # Removed when the renderer exits, however it exits.
    work_dir = tempfile.TemporaryDirectory(prefix="songs-")
    work = work_dir.name
    delays = {r: make_corpus.measure_delay(r, work) for r in (44100, 48000)}
    formats = ["flac", "ogg", "mp3"]
    jobs = [(i, path, formats[i % 3], (44100, 48000)[(i // 3) % 2]) for i, path in enumerate(args.midi)
            if args.only is None or i == args.only]
    with ThreadPoolExecutor(args.jobs) as pool:
        songs = list(pool.map(lambda a: make_song(a[0], a[1], args.out, work, delays, a[2], a[3]), jobs))
    make_corpus.write_corpus(args.out, songs, delays, generator="midi files")
    print("%d songs in %s" % (len(songs), args.out))


if __name__ == "__main__":
    sys.exit(main())
