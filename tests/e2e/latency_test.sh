#!/usr/bin/env bash
# Key to sound: tavrin under tmux on a private PipeWire server at its default
# quantum. The track sounds from its first frame (a 1 kHz tone for 0.3 s, then
# silence). Each key's send time is taken just before `tmux send-keys` is
# written to a tmux control client that is already attached (starting a tmux
# client process per key costs 40-80 ms on a loaded machine, before the key
# is even sent, and would be measured as ours); the
# sound is found in a live recording of the sink whose sample clock is mapped
# to the wall clock by the arrival times of its chunks (tools/sink_clock.cpp).
# Measured: Space on a loaded deck, Space after Enter (stop), and v (go to the
# cue, frame 0) while the deck plays the silent part.
#   latency_test.sh BUILD_DIR [--report FILE]
# With LATENCY_QUANTUM=N the graph runs at a forced quantum of N frames.
source "$(dirname "$0")/lib.sh"
report=${3:-}
[ "${2:-}" = "--report" ] || report=""
CLOCK=$E2E_BUILD/tests/sink_clock
WATCH=$E2E_BUILD/tests/stall_watch
LIMIT_MS=60
# A press that took longer is excused only when the whole machine stood
# still for at least this long between the key and the sound (tools/stall_watch
# at real-time priority saw it; seen here under load: 20-230 ms), and no
# more than half the presses of a kind are excused.
STALL_MS=10
mkdir -p "$E2E_DIR/music"
ffmpeg -nostdin -loglevel error -y -f lavfi \
  -i "aevalsrc=0.5*sin(2*PI*1000*t)*lt(t\,0.3)|0.5*sin(2*PI*1000*t)*lt(t\,0.3):s=44100:d=30" \
  -c:a pcm_s16le "$E2E_DIR/music/front.wav"

start_pipewire
if [ -n "${LATENCY_QUANTUM:-}" ]; then
  pw-metadata -n settings 0 clock.force-quantum "$LATENCY_QUANTUM" > /dev/null
fi
tmux_start 160 48 "'$TAVRIN' '$E2E_DIR/music'"
wait_screen "Deck A ⏹" || { bad "tavrin started"; finish; exit 1; }
tmux_keys A; wait_screen "Load track → Deck A" > /dev/null
tmux_keys -l "front"; tmux_keys Enter
check "track loaded" wait_screen "Deck A ⏹ front.wav" 10
sleep 1

rec=$E2E_DIR/rec
mkfifo "$E2E_DIR/rec.pipe"
"$CLOCK" record "$rec" 48000 2 < "$E2E_DIR/rec.pipe" &
clock_pid=$!
pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 --format f32 - \
  2> /dev/null > "$E2E_DIR/rec.pipe" &
rec_pid=$!
"$WATCH" 120 "$STALL_MS" > "$E2E_DIR/stalls" &
watch_pid=$!
sleep 1
mkfifo "$E2E_DIR/ctl"
"${E2E_TMUX[@]}" -C attach -t t < "$E2E_DIR/ctl" > /dev/null 2>&1 &
ctl_pid=$!
exec 4> "$E2E_DIR/ctl"
sleep 0.5
declare -a starts jumps
sent=""
press() {  # press KEY: sends it; $sent is the send time (wall clock, no process started)
  sent=$EPOCHREALTIME
  echo "send-keys -t t $1" >&4
}
# Space on the loaded deck, then three stop-and-play starts.
press Space; starts+=("$sent")
sleep 1.5
for i in 1 2 3; do
  press Enter; sleep 0.7
  press Space; starts+=("$sent")
  sleep 1.3
done
# Jumps to the cue (frame 0) from the silent part while playing.
for i in 1 2 3 4; do
  press v; jumps+=("$sent")
  sleep 1.5
done
exec 4>&-
wait "$ctl_pid" 2> /dev/null || true
sleep 0.5
tmux_keys q
wait_dead 5 || true
kill "$rec_pid"; wait "$rec_pid" 2> /dev/null || true
wait "$clock_pid" || bad "recording read"
kill "$watch_pid" 2> /dev/null; wait "$watch_pid" 2> /dev/null || true


measure() {  # measure NAME TIMES...: prints the figures, checks each against the limit
  local name=$1; shift
  local t ms stall all="" excused=0
  for t in "$@"; do
    ms=$("$CLOCK" onset "$rec" "$t")
    all="$all $ms"
    if [ "$ms" != none ] && awk -v v="$ms" -v l="$LIMIT_MS" 'BEGIN{exit !(v + 0 > l)}' &&
      stall=$("$WATCH" during "$E2E_DIR/stalls" "$t" "$(awk -v t="$t" -v v="$ms" 'BEGIN{printf "%.6f", t + v / 1000}')") &&
      awk -v s="$stall" -v l="$STALL_MS" 'BEGIN{exit !(s >= l)}'; then
      echo "$name: $ms ms, while the whole machine stood still for $stall ms: not the program's time"
      excused=$((excused + 1))
      continue
    fi
    check "$name heard within $LIMIT_MS ms ($ms ms)" awk -v v="$ms" -v l="$LIMIT_MS" 'BEGIN{exit !(v != "none" && v + 0 > 0 && v + 0 <= l)}'
  done
  check "$name: at most half the presses excused by the machine's stalls ($excused of $#)" test $((2 * excused)) -le $#
  echo "$name:$all ms"
  [ -n "$report" ] && echo "$name$all" >> "$report"
  return 0
}
measure "key to sound (Space)" "${starts[@]}"
measure "jump to sound (v)" "${jumps[@]}"
finish
