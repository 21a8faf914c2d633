#!/usr/bin/env bash
# tavrin started before the sound server: the title bar says there is no
# sound, a track still loads and is analysed, and once a server appears (3 s
# later) the deck plays with no restart. Then the server goes away while the
# deck plays: the title says the connection is lost, and when a server is back
# the deck is heard again from where it was.
source "$(dirname "$0")/lib.sh"
PROBE=$E2E_BUILD/tests/wav_probe
music=$E2E_DIR/music
mkdir -p "$music"

# 60 s of a sweep whose frequency tells the position heard (300 Hz + 20 Hz per
# second: 20 Hz is 1 s) under 3 kHz clicks at 120 BPM, which give the grid.
sweep="0.35*sin(2*PI*(300*t+10*t*t))"
click="0.6*sin(2*PI*3000*t)*lt(mod(t+0.25\,0.5)\,0.015)"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "aevalsrc=$sweep+$click|$sweep+$click:s=44100:d=60" \
  "$music/sweep.flac"

# Where the server will live: tavrin is pointed there before it exists.
E2E_PW_DIR=$E2E_DIR/pw
export PIPEWIRE_RUNTIME_DIR=$E2E_PW_DIR/runtime
export PIPEWIRE_REMOTE=$PIPEWIRE_RUNTIME_DIR/pipewire-0 XDG_RUNTIME_DIR=$PIPEWIRE_RUNTIME_DIR
mkdir -p "$PIPEWIRE_RUNTIME_DIR" && chmod 700 "$PIPEWIRE_RUNTIME_DIR"

# Deck A's elapsed seconds as shown on screen.
elapsed() { screen | grep -o '[0-9][0-9]:[0-9][0-9]  /  -' | head -1 | awk -F'[: ]' '{print $1 * 60 + $2}'; }
streams_up() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(pw-cli ls Node 2> /dev/null | grep -cE 'node.name = "tavrin\.deck\.[azsx]"')" -eq 4 ] && return 0
    sleep 0.1
  done
  return 1
}
value() { sed -n "s/^$1=//p"; }
# heard_from FILE: the position (s) of the sweep heard first in a recording.
heard_from() {
  local first freq
  first=$("$PROBE" span "$1" 0.05 | value first)
  [ "$first" != none ] || { echo none; return; }
  freq=$("$PROBE" tone "$1" "$(awk -v f="$first" 'BEGIN{print f + 0.05}')" \
         "$(awk -v f="$first" 'BEGIN{print f + 0.35}')" | value freq)
  awk -v f="$freq" 'BEGIN{printf "%.2f", (f - 300) / 20 - 0.2}'  # the window's middle is 0.2 s in
}

TAVRIN_LOG=info tmux_start 100 30 "'$TAVRIN' '$music'"
started=$(date +%s.%N)
check "title says there is no server" wait_screen "no sound: PipeWire not running"

tmux_keys A
wait_screen "Load track → Deck A" > /dev/null
tmux_keys -l sweep
tmux_keys Enter
check "track loads without a server" wait_screen "Deck A ⏹ sweep.flac" 15
check "its length is shown" wait_screen "00:00  /  -01:00" 15
check "its BPM is shown" wait_screen "120.0 BPM" 30
tmux_keys Space
check "deck set playing" wait_screen "★ Deck A ▶ sweep.flac" 5
check "no server: the deck holds its place" test "$(elapsed)" = 0

# The server appears 3 s after tavrin started (or at once if the load took longer).
sleep "$(awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN{d = s + 3 - n; print (d > 0 ? d : 0)}')"
start_pipewire
check "the note goes once the server is there" wait_gone "no sound:" 8
check "four streams in the graph" streams_up
check "the deck plays on its own" wait_screen "00:03  /" 10
pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 --format f32 \
  "$E2E_DIR/first.wav" 2> /dev/null &
rec=$!
sleep 1.5
kill "$rec"; wait "$rec" 2> /dev/null || true
out=$("$PROBE" tone "$E2E_DIR/first.wav" 0.2 1.2)
rms=$(value rms <<< "$out")
echo "after the server came: $out" | tr '\n' ' '; echo
check "the sink hears the deck ($rms)" awk -v r="$rms" 'BEGIN{exit !(r > 0.05)}'

# Lose the server while the deck plays, well into the track.
for ((i = 0; i < 100 && $(elapsed) < 8; i++)); do sleep 0.1; done
"$E2E_TOP/tests/e2e/pw-env.sh" stop "$E2E_PW_DIR" 2> /dev/null
at_loss=$(elapsed)
check "title says the connection is lost" wait_screen "no sound: PipeWire connection lost" 5
sleep 2.5
check "the deck holds its place without a server ($at_loss -> $(elapsed))" \
  awk -v a="$at_loss" -v b="$(elapsed)" 'BEGIN{exit !(b - a <= 1)}'
check "the deck is still playing" wait_screen "★ Deck A ▶ sweep.flac" 1

start_pipewire
pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 --format f32 \
  "$E2E_DIR/back.wav" 2> /dev/null &
rec=$!
check "the note goes when the server is back" wait_gone "no sound:" 8
sleep 2
kill "$rec"; wait "$rec" 2> /dev/null || true
heard=$(heard_from "$E2E_DIR/back.wav")
echo "lost at ${at_loss}s (as shown), heard again from ${heard}s"
# The screen shows whole seconds, so the deck stood in [at_loss, at_loss + 1).
# The recorder is linked when the session manager gets to it, which may be a
# little after tavrin's streams: up to a second or so of the resumed track
# can pass unrecorded. A deck that had run on through the outage (over 4 s)
# or started again from the top would be heard far outside this window.
check "heard again from where it was ($heard s, lost at $at_loss s)" \
  awk -v h="$heard" -v a="$at_loss" 'BEGIN{exit !(h != "none" && h > a - 0.5 && h < a + 2.5)}'
check "log records the loss" grep -q "PipeWire connection lost" /tmp/tavrin.log
check "log records the missing server once" test "$(grep -c 'cannot reach PipeWire' /tmp/tavrin.log)" -le 2

tmux_keys q
check "quits" wait_dead 5
finish
