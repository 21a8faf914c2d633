#!/usr/bin/env python3
"""The MIDI songs of a Doom-engine WAD file, for make_song_corpus.py.

A WAD's music lumps are named D_*; those stored as standard MIDI files
(Freedoom's all are) are written to OUT_DIR as d_name.mid. Lumps in the older
MUS format are skipped.

    wad_music.py WAD_FILE OUT_DIR
"""

import os
import struct
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    wad, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(wad, "rb") as f:
        d = f.read()
    ident, count, directory = struct.unpack("<4sii", d[:12])
    if ident not in (b"IWAD", b"PWAD"):
        sys.exit("%s: not a WAD file" % wad)
    written = 0
    for i in range(count):
        pos, size, name = struct.unpack("<ii8s", d[directory + 16 * i:directory + 16 * i + 16])
        name = name.rstrip(b"\0").decode("ascii", "replace")
        data = d[pos:pos + size]
        if name.startswith("D_") and data[:4] == b"MThd":
            safe = "".join(c for c in name.lower() if c.isalnum() or c == "_")
            with open(os.path.join(out, safe + ".mid"), "wb") as f:
                f.write(data)
            written += 1
    print("%d songs in %s" % (written, out))


if __name__ == "__main__":
    main()
