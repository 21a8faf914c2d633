#!/usr/bin/env bash
# Hot cues, the synced start from a cue and nudging, end to end through a
# private PipeWire server, each measured in the recording of the sink.
#   cues_test.sh BUILD_DIR
# 1. A hot cue set on a beat (deck S: a 120 BPM 1 kHz click track with a
#    3 kHz marker on beat 16, a 200 Hz tone just before that beat, and an
#    8 kHz bed from 15 s on) and pressed while the deck plays in the bed:
#    the bed stops and the marker starts at the same moment (heard from that
#    beat: without the primed start the stretcher's latency, tens of
#    milliseconds, would come first), nothing before the beat is heard, and
#    the marker comes whole.
# 2. `b` on deck Z (126 BPM 3 kHz clicks, a 6 kHz marker on the first beat of
#    bar 8), cued there with c and v, while deck A (120 BPM 1 kHz) plays: Z
#    starts with its marker on a bar line of A, within 2 ms, with no bass cut.
# 3. Ten presses of } then move Z about 100 ms ahead of A, smoothly: from
#    one beat to the next Z moves against A by no more than the 4 % nudge
#    allows (20 ms), and never back.
# Clicks are located as in sync_test.sh (tools/wav_probe.cpp `centres`).
# Only offsets between decks and times within a few milliseconds of each
# other are compared: on a busy machine the recording itself can lose a
# graph cycle now and then, which moves every deck alike.
source "$(dirname "$0")/lib.sh"
PROBE=$E2E_BUILD/tests/wav_probe
LIMIT_MS=2
HALF_CLICK_S=$(awk 'BEGIN{print 330 / 44100}')  # the middle of a 15 ms click
export TAVRIN_LOG=warn,tavrin::audio=info

start_pipewire
music=$E2E_DIR/music
mkdir -p "$music"

# mix OUT IN EXPR: IN plus an aevalsrc expression of t, same length, as float WAV.
mix() {
  local secs; secs=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$2")
  ffmpeg -v error -y -i "$2" -f lavfi -i "aevalsrc=exprs='$3':s=44100:d=$secs" \
    -filter_complex "[0:a]aformat=channel_layouts=mono[a];[a][1:a]amix=inputs=2:normalize=0" -c:a pcm_f32le "$1"
}
burst() {  # burst AT_S FREQ AMP: a 15 ms burst as an aevalsrc term
  echo "$3*between(t,$1,$1+0.015)*sin(PI*(t-$1)/0.015)*sin(2*PI*$2*(t-$1))"
}
"$PROBE" clicks "$E2E_DIR/c120.wav" 120 1000 40
HC_BEAT=$(awk 'BEGIN{printf "%.6f", 0.25 + 16 * 0.5}')  # beat 16, a bar line
mix "$music/hotcue.wav" "$E2E_DIR/c120.wav" \
  "$(burst "$HC_BEAT" 3000 0.4)+0.2*between(t,$HC_BEAT-0.25,$HC_BEAT-0.02)*sin(2*PI*200*t)+0.1*min(1,max(0,(t-15)/0.5))*sin(2*PI*8000*t)"
"$PROBE" clicks "$music/master120.wav" 120 1000 60
"$PROBE" clicks "$E2E_DIR/c126.wav" 126 3000 60
Z_FRAME=$((11025 + 32 * 21000))  # beat 32 of 126 BPM: bar 8
Z_BEAT=$(awk -v f=$Z_FRAME 'BEGIN{printf "%.6f", f / 44100}')
mix "$music/slave126.wav" "$E2E_DIR/c126.wav" "$(burst "$Z_BEAT" 6000 0.4)"
Z_TOTAL=$((60 * 44100))

send() { oscsend localhost 9000 "$@"; }
record() { pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 \
  --format f32 "$1" 2> /dev/null & }
load() {  # load SHIFT_KEY NAME BPM
  tmux_keys "$1"; wait_screen "Load track → Deck $1" > /dev/null
  tmux_keys -l "$2"; tmux_keys Enter
  check "$2: beat grid" wait_screen "$2.wav $3.0 BPM" 20
}
# Beat times of one band in a recording: burst middles less half a click at a tempo.
beats() {  # beats FILE FREQ TEMPO > times
  "$PROBE" centres "$1" "$2" | sed 's/t=\([0-9.]*\).*/\1/' | awk -v h="$HALF_CLICK_S" -v t="$3" '{printf "%.6f\n", $1 - h / t}'
}
within() { awk -v v="$1" -v l="$2" 'BEGIN{exit !(v * v <= l * l)}'; }

tmux_start 160 48 "'$TAVRIN' '$music'"
wait_screen "Deck A ⏹" || { bad "tavrin started"; finish; exit 1; }

# --- 1. hot cue ------------------------------------------------------------------
load S hotcue 120
tmux_keys s
send /deck/2/seek f "$(awk -v b="$HC_BEAT" 'BEGIN{printf "%.7f", b / 40}')"
sleep 0.5
tmux_keys 1  # unset: set on the beat
sleep 0.3
send /deck/2/seek f 0.5  # 20 s: in the bed
sleep 0.5
rec1=$E2E_DIR/hotcue.wav
record "$rec1"; rec_pid=$!
sleep 0.5
tmux_keys Space
check "hot cue deck plays" wait_screen "Deck S ▶" 5
sleep 1.6
tmux_keys 1  # set: jump, playing on
sleep 2.2
kill "$rec_pid"; wait "$rec_pid" 2> /dev/null || true
tmux_keys Enter

read -r marker marker_level < <("$PROBE" centres "$rec1" 3000 | sed 's/t=\([0-9.]*\) level=\([0-9.]*\)/\1 \2/' | head -1)
if [ -z "$marker" ]; then
  bad "hot cue: the marker beat is heard"
else
  m_start=$(awk -v m="$marker" -v h="$HALF_CLICK_S" 'BEGIN{printf "%.6f", m - h}')
  # The bed's end: constant from 0.3 s before the marker, so the middle of
  # its 8 kHz power over [a, end] gives the end.
  a=$(awk -v m="$m_start" 'BEGIN{printf "%.6f", m - 0.3}')
  bed_centre=$("$PROBE" centre "$rec1" 8000 "$a" "$(awk -v m="$m_start" 'BEGIN{print m + 0.3}')" | sed 's/centre=//')
  jump_ms=$(awk -v c="$bed_centre" -v a="$a" -v m="$m_start" 'BEGIN{printf "%.2f", (m - (2 * c - a)) * 1000}')
  pre=$("$PROBE" band "$rec1" 200 "$(awk -v m="$m_start" 'BEGIN{print m - 0.3}')" "$(awk -v m="$m_start" 'BEGIN{print m + 0.2}')" | sed 's/rms=//')
  echo "hot cue: marker starts ${jump_ms} ms after the bed stops; 200 Hz rms $pre; marker level $marker_level"
  check "hot cue: heard from the beat at once (${jump_ms} ms after the jump)" within "$jump_ms" 5
  check "hot cue: nothing before the beat is heard (200 Hz rms $pre)" awk -v p="$pre" 'BEGIN{exit !(p < 0.005)}'
  # 0.4 at the fader's 0.8 is 0.32.
  check "hot cue: the marker beat is heard whole (level $marker_level)" awk -v l="$marker_level" 'BEGIN{exit !(l > 0.25)}'
fi

# --- 2. synced start from a cue, 3. nudge ------------------------------------------
load A master120 120
load Z slave126 126
tmux_keys z
send /deck/1/seek f "$(awk -v f=$Z_FRAME -v t=$Z_TOTAL 'BEGIN{printf "%.7f", f / t}')"
sleep 0.5
tmux_keys c; sleep 0.2; tmux_keys v; sleep 0.3
tmux_keys a Space
check "master plays" wait_screen "★ Deck A ▶" 5
sleep 1.3
rec2=$E2E_DIR/sync.wav
record "$rec2"; rec_pid=$!
sleep 0.5
tmux_keys z b
check "the deck starts" wait_screen "Deck Z ▶" 5
# (The wait can be shorter than a screen refresh: the log tells.)
check "b armed the deck" grep -q "SyncPlay armed: deck Z → master A" /tmp/tavrin.log
tempo=$(awk 'BEGIN{printf "%.6f", 120 / 126}')
check "tempo matched" wait_screen "(×$(awk -v t="$tempo" 'BEGIN{printf "%.3f", t}') = 120.0)" 2
check "no bass cut" wait_gone "BASS CUT" 1
sleep 5  # ten beats in step
tmux_keys -l '}}}}}}}}}}'
sleep 6  # 2.5 s of nudging, then ten beats
kill "$rec_pid"; wait "$rec_pid" 2> /dev/null || true
tmux_keys q; tmux_kill

beats "$rec2" 1000 1 > "$E2E_DIR/m.txt"
beats "$rec2" 3000 "$tempo" > "$E2E_DIR/s.txt"
zmark=$("$PROBE" centres "$rec2" 6000 | sed 's/t=\([0-9.]*\).*/\1/' | head -1)
first=$(head -1 "$E2E_DIR/s.txt")
# Each slave beat against the nearest master beat: offset ms and index.
awk 'FNR == NR { m[++n] = $1; next }
     { best = 1e9; for (j = 1; j <= n; j++) { d = $1 - m[j]; if (d * d < best * best) { best = d; bj = j } }
       printf "%.3f %d\n", best * 1000, bj - 1 }' "$E2E_DIR/m.txt" "$E2E_DIR/s.txt" > "$E2E_DIR/off.txt"
start_ms=$(awk 'NR == 1 {print $1}' "$E2E_DIR/off.txt")
bar=$("$PROBE" centres "$rec2" 1000 | awk -v i="$(awk 'NR == 1 {print $2}' "$E2E_DIR/off.txt")" '
  { l[NR - 1] = substr($2, 7) + 0; if (l[NR - 1] > top) top = l[NR - 1] } END { print (l[i] > 0.7 * top) ? 1 : 0 }')
marker_ms=$(awk -v z="$zmark" -v f="$first" -v h="$HALF_CLICK_S" -v t="$tempo" 'BEGIN{printf "%.2f", (z - h / t - f) * 1000}')
echo "sync here: first slave beat ${start_ms} ms from a master beat (bar line: $bar); its marker ${marker_ms} ms from it"
check "b: the cued bar's first beat starts the deck (marker ${marker_ms} ms off)" within "${marker_ms:-99}" 1
check "b: it starts on a master bar line" test "$bar" = 1
check "b: within $LIMIT_MS ms of the bar line (${start_ms} ms)" within "${start_ms:-99}" $LIMIT_MS

# Before the nudges: slave beats 2-9; after: the last 8.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
before=$(sed -n '2,9p' "$E2E_DIR/off.txt" | cut -d' ' -f1 | median)
after=$(tail -n 8 "$E2E_DIR/off.txt" | cut -d' ' -f1 | median)
moved=$(awk -v a="$before" -v b="$after" 'BEGIN{printf "%.2f", a - b}')
# From beat to beat the offset moves ahead by at most 4 % of a 500 ms beat
# (20 ms) and never back (1 ms of measuring noise either way).
read -r most_ahead most_back < <(awk 'NR > 1 { d = p - $1; if (d > a) a = d; if (-d > b) b = -d } { p = $1 }
  END { printf "%.2f %.2f\n", a, b }' <(cut -d' ' -f1 "$E2E_DIR/off.txt"))
echo "nudge: moved ${moved} ms ahead (offset ${before} -> ${after} ms); per beat at most ${most_ahead} ms ahead, ${most_back} ms back"
check "ten nudges move the deck about 100 ms ahead (${moved} ms)" \
  awk -v m="$moved" 'BEGIN{exit !(m >= 95 && m <= 105)}'
check "smoothly: at most 20 ms a beat (${most_ahead} ms), never back (${most_back} ms)" \
  awk -v a="$most_ahead" -v b="$most_back" 'BEGIN{exit !(a <= 21 && b <= 1)}'
finish
