#!/usr/bin/env bash
# SyncPlay on music-like material end to end: two songs rendered from MIDI
# with the General MIDI soundfont (a house song at about 119 BPM as master,
# a techno song at about 126 as slave; bench/corpus/make_corpus.py, whose
# MIDI tempo map gives every beat's exact time), each analysed by tavrin as a
# user's track would be. Each deck's own output is recorded on its own channel
# of one recorder (so both share one sample clock), and where each track is
# heard is found by matching the recording against the track played at the
# deck's tempo (tests/e2e/tools/beat_align.cpp), over four stretches of four
# bars each once the slave's bass is back. From that and the true beats, per
# stretch: how far the slave's beats are heard from the master's.
#   - every stretch within 15 ms (what the beat grids are held to on music);
# Then `l` loops four beats of the master while the slave plays on, and
# four turns of the loop are measured the same way, a turn at a time.
#   - the four stretches within 15 ms of each other: the pair stays locked (a
#     drifting tempo or a slipped graph cycle, 21 ms, would show). The match
#     itself moves a stretched deck by a few milliseconds from stretch to
#     stretch, as the stretcher reshapes each drum's attack (up to 8 ms
#     apart at tempo 0.95, against 0.4 ms for the deck at tempo 1; the
#     stretches and turns together have spread by up to 12.05 ms);
#   - every turn of the loop within the same limits: a loop whose seam lost
#     or gained time would move the master against the slave turn by turn.
#   music_sync_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
ALIGN=$E2E_BUILD/tests/beat_align
PROBE=$E2E_BUILD/tests/wav_probe
LIMIT_MS=15
SPREAD_MS=15
export TAVRIN_LOG=warn,tavrin::audio=info

start_pipewire
mkdir -p "$E2E_DIR/music"
python3 "$E2E_TOP/bench/corpus/make_corpus.py" "$E2E_DIR/music" --styles house,techno --minutes 1.2 > /dev/null
master_file=$(awk -F'\t' 'NR == 1 {print $1}' "$E2E_DIR/music/truth.tsv")
slave_file=$(awk -F'\t' 'NR == 2 {print $1}' "$E2E_DIR/music/truth.tsv")
# The true beats, one per line.
awk -F'\t' 'NR == 1 {gsub(",", "\n", $6); print $6}' "$E2E_DIR/music/truth.tsv" > "$E2E_DIR/master_beats.txt"
awk -F'\t' 'NR == 2 {gsub(",", "\n", $6); print $6}' "$E2E_DIR/music/truth.tsv" > "$E2E_DIR/slave_beats.txt"
master_bpm=$(awk -F'\t' 'NR == 1 {print $3}' "$E2E_DIR/music/truth.tsv")
slave_bpm=$(awk -F'\t' 'NR == 2 {print $3}' "$E2E_DIR/music/truth.tsv")
tempo=$(awk -v m="$master_bpm" -v s="$slave_bpm" 'BEGIN{printf "%.6f", m / s}')
# The tracks as the recorder hears them: mono at the graph's rate.
for f in "$master_file" "$slave_file"; do
  ffmpeg -v error -i "$E2E_DIR/music/$f" -ac 1 -ar 48000 -c:a pcm_s16le "$E2E_DIR/${f%.*}.wav"
done
mv "$E2E_DIR/music/truth.tsv" "$E2E_DIR/music/corpus.json" "$E2E_DIR/"

# wait_bpm NAME: until the screen shows NAME with a tempo from its beat grid.
wait_bpm() {
  local i
  for ((i = 0; i < 600; i++)); do
    screen | grep -qE -- "$1 [0-9]+\.[0-9] BPM" && return 0
    sleep 0.05
  done
  screen >&2
  return 1
}

tmux_start 160 48 "'$TAVRIN' '$E2E_DIR/music'"
wait_screen "Deck A ⏹" || { bad "tavrin started"; finish; }
tmux_keys A; wait_screen "Load track → Deck A" > /dev/null
tmux_keys -l "$master_file"; tmux_keys Enter
check "master beat grid" wait_bpm "$master_file"
tmux_keys Z; wait_screen "Load track → Deck Z" > /dev/null
tmux_keys -l "$slave_file"; tmux_keys Enter
check "slave beat grid" wait_bpm "$slave_file"

# One recorder, deck A on its first channel and deck Z on its third.
rec=$E2E_DIR/decks.wav
rec_at=$(date +%s.%N)
pw-record --target 0 -P '{ node.name = tavrin-test-rec }' --rate 48000 --channels 4 \
  --channel-map FL,FR,RL,RR --format f32 "$rec" 2> /dev/null &
rec_pid=$!
for ((i = 0; i < 40; i++)); do pw-link -i | grep -q tavrin-test-rec:input_RL && break; sleep 0.05; done
pw-link tavrin.deck.a:output_FL tavrin-test-rec:input_FL
pw-link tavrin.deck.z:output_FL tavrin-test-rec:input_RL

tmux_keys a Space
check "master plays" wait_screen "★ Deck A ▶" 5
sleep 1.3  # somewhere inside a bar
tmux_keys z Space
check "slave starts" wait_screen "Deck Z ▶" 5
bar_s=$(awk -v b="$master_bpm" 'BEGIN{print 4 * 60 / b}')
sleep "$(awk -v b="$bar_s" 'BEGIN{print 20 * b + 2}')"  # the bass cut, then 16 bars
loop_at=$(awk -v r="$rec_at" -v n="$(date +%s.%N)" 'BEGIN{print n - r}')
tmux_keys a l
check "master loops" wait_screen "Deck A ▶ LOOP 4 " 3
sleep "$(awk -v b="$bar_s" 'BEGIN{print 6 * b + 1}')"
kill "$rec_pid"; wait "$rec_pid" 2> /dev/null || true
cp /tmp/tavrin.log "$E2E_DIR/tavrin.log" 2> /dev/null || : > "$E2E_DIR/tavrin.log"
tmux_keys q; tmux_kill

ffmpeg -v error -i "$rec" -af "pan=mono|c0=c0" -c:a pcm_s16le "$E2E_DIR/a.wav"
ffmpeg -v error -i "$rec" -af "pan=mono|c0=c2" -c:a pcm_s16le "$E2E_DIR/z.wav"
# The slave is heard from here on (the master from before the recording).
start=$("$PROBE" span "$E2E_DIR/z.wav" 0.01 | sed -n 's/.*first=\([0-9.]*\).*/\1/p')
[ -n "$start" ] || start=0
echo "music sync: master $master_file ($master_bpm BPM), slave $slave_file ($slave_bpm BPM), tempo $tempo, slave heard from ${start}s"

# Per stretch of four bars after the slave's first four (its bass is cut
# there, which the match would take for a different track): where each
# track's time 0 is heard, then the
# offset of the slave beat nearest the master beat nearest the middle.
: > "$E2E_DIR/offsets.txt"
# pair_offset FROM TO: the slave against the master over that stretch, in ms.
pair_offset() {
  local dm ds
  dm=$("$ALIGN" "$E2E_DIR/a.wav" "$E2E_DIR/${master_file%.*}.wav" 1 "$1" "$2" | sed 's/offset=\([-0-9.]*\).*/\1/')
  ds=$("$ALIGN" "$E2E_DIR/z.wav" "$E2E_DIR/${slave_file%.*}.wav" "$tempo" "$1" "$2" | sed 's/offset=\([-0-9.]*\).*/\1/')
  # The songs repeat bar after bar, so a stretch may match near either end of
  # a track: each track's beats go on past its ends at its tempo.
  awk -v dm="$dm" -v ds="$ds" -v t="$tempo" -v c="$(awk -v f="$1" -v e="$2" 'BEGIN{print (f + e) / 2}')" '
    function beat(b, n, i) {
      if (i < 1) return b[1] - (1 - i) * (b[2] - b[1])
      if (i > n) return b[n] + (i - n) * (b[n] - b[n - 1])
      return b[i]
    }
    FNR == NR { mb[++n] = $1; next }
    { sb[++q] = $1 }
    END {
      best = 1e9
      for (i = -200; i <= n + 200; i++) { m = dm + beat(mb, n, i); if ((m - c) ^ 2 < (best - c) ^ 2) best = m }
      off = 1e9
      for (j = -200; j <= q + 200; j++) { s = ds + beat(sb, q, j) / t; if ((s - best) ^ 2 < off ^ 2) off = s - best }
      printf "%.3f\n", off * 1000
    }' "$E2E_DIR/master_beats.txt" "$E2E_DIR/slave_beats.txt"
}
for k in 0 1 2 3; do
  from=$(awk -v s="$start" -v b="$bar_s" -v k="$k" 'BEGIN{print s + 0.5 + 4 * b * (k + 1)}')
  pair_offset "$from" "$(awk -v f="$from" -v b="$bar_s" 'BEGIN{print f + 4 * b}')" >> "$E2E_DIR/offsets.txt"
done
# The loop: from two bars after the key (it has wrapped by then), one turn
# (a bar) at a time.
: > "$E2E_DIR/loop_offsets.txt"
for k in 0 1 2 3; do
  from=$(awk -v s="$loop_at" -v b="$bar_s" -v k="$k" 'BEGIN{print s + 2 * b + b * k}')
  pair_offset "$from" "$(awk -v f="$from" -v b="$bar_s" 'BEGIN{print f + b}')" >> "$E2E_DIR/loop_offsets.txt"
done
# judge WHAT OFFSETS_FILE SPREAD_FILES...: every offset within the limit, and
# the offsets of SPREAD_FILES together within the spread.
judge() {
  local what=$1 file=$2; shift 2
  local list worst spread
  list=$(tr '\n' ' ' < "$file")
  worst=$(awk '{ v = $1 < 0 ? -$1 : $1; if (v > w) w = v } END { printf "%.2f", w }' "$file")
  spread=$(cat "$@" | sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.2f", b - a }')
  echo "music sync: $what (ms): $list; largest $worst, spread $spread"
  check "$what: four measured" test "$(grep -c . "$file")" = 4
  check "$what: the slave's beats within $LIMIT_MS ms of the master's ($worst ms)" \
    awk -v v="$worst" -v l="$LIMIT_MS" 'BEGIN{exit !(v <= l)}'
  check "$what: the pair stays locked (spread $spread ms)" \
    awk -v v="$spread" -v l="$SPREAD_MS" 'BEGIN{exit !(v <= l)}'
}
judge "slave against master per four bars" "$E2E_DIR/offsets.txt" "$E2E_DIR/offsets.txt"
judge "master looping, per turn" "$E2E_DIR/loop_offsets.txt" "$E2E_DIR/offsets.txt" "$E2E_DIR/loop_offsets.txt"
finish
