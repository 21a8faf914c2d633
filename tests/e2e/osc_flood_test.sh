#!/usr/bin/env bash
# OSC under load: 100,000 datagrams that change no sound, sent as fast as the
# socket takes them while four decks play steady tones. The sink's recording
# during the flood must show no more gaps than a recording without it, the
# screen must keep redrawing and resident memory must come back within 10 %.
# Prints its figures (gaps per recording, datagrams the kernel dropped, RSS).
source "$(dirname "$0")/lib.sh"

BLAST=$E2E_BUILD/tests/osc_blast
CHECK=$E2E_BUILD/tests/tone_check
FREQS=(300 500 700 900)  # whole cycles in every 10 ms block
export PW_TEST_RATE=44100  # the engine's own rate: no resampling in the graph

port_busy() { ss -uln 2>/dev/null | awk '{ print $4 }' | grep -q ':9000$'; }
record() {  # record SECONDS FILE
  timeout -s INT "$1" pw-record --target test-sink -P '{ stream.capture.sink = true }' \
    --rate 44100 --channels 2 --format f32 "$2" 2> /dev/null || true
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
udp_drops_9000() { awk 'toupper($2) ~ /:2328$/ { d += $NF } END { print d + 0 }' /proc/net/udp; }
value() { awk -F= -v k="$1" '$1 == k { print $2 }' "$2"; }

mkdir -p "$E2E_DIR/music"
for f in "${FREQS[@]}"; do
  ffmpeg -v error -f lavfi -i "sine=frequency=$f:duration=120:sample_rate=44100" -ac 2 "$E2E_DIR/music/tone$f.flac"
done
start_pipewire
for _ in $(seq 600); do port_busy || break; sleep 0.1; done
port_busy && { bad "UDP port 9000 is busy before the test"; finish; }

tmux_start 160 48 "cd '$E2E_DIR' && '$TAVRIN' '$E2E_DIR/music'; echo EXIT=\$?; sleep 30"
check "main screen drawn" wait_screen "Deck X ⏹ [no track]"
letters=(A Z S X)
for i in 0 1 2 3; do
  tmux_keys "${letters[$i]}"
  sleep 0.3
  tmux_keys -l "tone${FREQS[$i]}"
  sleep 0.3
  tmux_keys Enter
  check "deck ${letters[$i]} loaded" wait_screen "Deck ${letters[$i]} ⏹ tone${FREQS[$i]}.flac" 20
done
for i in 0 1 2 3; do oscsend localhost 9000 "/deck/$i/play"; done
for l in "${letters[@]}"; do check "deck $l playing" wait_screen "Deck $l ▶" 2; done
pid=$(pgrep -P "$(pane_var pane_pid)" -x tavrin)
sleep 1.5

rss_before=$(rss_kb "$pid")
record 6 "$E2E_DIR/quiet.wav"

drops_before=$(udp_drops_9000)
record 8 "$E2E_DIR/flood.wav" &
recorder=$!
sleep 1
: > "$E2E_DIR/screens"
start=$(date +%s.%N)
# A screen sample after each round, the rounds 1.1 s apart: the decks' times
# (shown to the second) differ in every sample if the screen keeps redrawing.
for round in 1 2 3 4; do
  [ "$round" = 1 ] || sleep 1.1
  "$BLAST" 127.0.0.1 9000 12500 /deck/0/cue/set > "$E2E_DIR/sent.$round.a" &
  "$BLAST" 127.0.0.1 9000 12500 /no/such/address f:1 > "$E2E_DIR/sent.$round.b"
  wait $!
  screen | md5sum >> "$E2E_DIR/screens"
done
flood_secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
wait "$recorder" || true
sleep 1
rss_after=$(rss_kb "$pid")
sent=$(cat "$E2E_DIR"/sent.* | awk '{ s += $1 } END { print s }')
dropped=$(($(udp_drops_9000) - drops_before))

"$CHECK" "$E2E_DIR/quiet.wav" 0.5 "${FREQS[@]}" > "$E2E_DIR/quiet.txt"
"$CHECK" "$E2E_DIR/flood.wav" 0.5 "${FREQS[@]}" > "$E2E_DIR/flood.txt"
echo "--- without flood"; cat "$E2E_DIR/quiet.txt"
echo "--- with flood"; cat "$E2E_DIR/flood.txt"
echo "datagrams sent: $sent in ${flood_secs}s (with screen checks), dropped by the kernel: $dropped"
echo "RSS before: ${rss_before} kB, after: ${rss_after} kB"

check "100,000 datagrams sent" test "$sent" -eq 100000
check "still running" test "$(pane_var pane_dead)" = 0
check "still playing" wait_screen "Deck X ▶" 1
check "recordings long enough" awk -v a="$(value seconds "$E2E_DIR/quiet.txt")" -v b="$(value seconds "$E2E_DIR/flood.txt")" \
  'BEGIN { exit !(a > 4 && b > 6) }'
# Gaps are compared as a share of blocks: on a machine busy with other work
# the graph itself can miss deadlines, with or without the flood.
check "no more gaps under the flood than without it" awk \
  -v qb="$(value bad_blocks "$E2E_DIR/quiet.txt")" -v qn="$(value blocks "$E2E_DIR/quiet.txt")" \
  -v fb="$(value bad_blocks "$E2E_DIR/flood.txt")" -v fn="$(value blocks "$E2E_DIR/flood.txt")" \
  'BEGIN { exit !(fb / fn <= qb / qn + 0.02) }'
# One graph cycle (1024 frames, 23.2 ms at 44.1 kHz) may go missing when the
# test machine (a container on a shared VM, two cores shared with the flood's
# sender) stalls; a render that stalls under the flood loses more.
check "no longer silent run under the flood than without it" awk \
  -v q="$(value longest_silence_ms "$E2E_DIR/quiet.txt")" -v f="$(value longest_silence_ms "$E2E_DIR/flood.txt")" \
  'BEGIN { exit !(f < 1 || f <= q || f <= 23.3) }'
check "screen kept redrawing" test "$(sort -u "$E2E_DIR/screens" | wc -l)" -eq 4
check "resident memory within 10 %" awk -v a="$rss_before" -v b="$rss_after" 'BEGIN { exit !(b <= a * 1.1) }'
tmux_keys q
check "quits normally" wait_screen "EXIT=0"
finish
