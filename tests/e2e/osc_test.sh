#!/usr/bin/env bash
# OSC end to end: tavrin under tmux with a private PipeWire server, driven by
# oscsend on port 9000 and watched by oscdump on port 9001; the allow-list
# with a sender on another loopback address; port 9000 already taken.
source "$(dirname "$0")/lib.sh"

BLAST=$E2E_BUILD/tests/osc_blast
DUMP_PID=""
osc_cleanup() {
  if [ -n "$DUMP_PID" ]; then kill "$DUMP_PID" 2>/dev/null || true; fi
  e2e_cleanup
}
trap osc_cleanup EXIT

send() { oscsend localhost 9000 "$@"; }
not_on_screen() { ! screen | grep -qF -- "$1"; }
# oscdump lines: "TIMETAG ADDRESS TYPES ARG...".
positions_rise() {  # at least ten rises, still early in the 30 s track
  awk '$2 == "/deck/0/position" && $3 == "f" { v = $4 + 0; if (v > max) { max = v; rises++ } }
       END { exit !(rises >= 10 && max > 0.03 && max < 0.2) }' "$E2E_DIR/dump"
}
levels_seen() {
  awk '$2 == "/deck/0/vu" && $3 == "ff" && $4 > 0.05 && $5 > 0.05 { n++ } END { exit !(n >= 10) }' "$E2E_DIR/dump"
}
positions_from_middle() {
  awk '$2 == "/deck/0/position" && $4 >= 0.5 && $4 < 0.6 { n++ } END { exit !n }' "$E2E_DIR/dump"
}
notice_then_error() {
  screen | grep -A1 -xF "tavrin: logs → /tmp/tavrin.log" | tail -1 | grep -qx "Error: Address already in use"
}
# port_free: nothing else holds UDP 9000 (another tavrin, a leftover test).
port_free() { ! ss -uln 2>/dev/null | awk '{ print $4 }' | grep -q ':9000$'; }
wait_port_free() {  # another tavrin (another test) may hold it for a while
  for _ in $(seq 600); do port_free && return 0; sleep 0.1; done
  return 1
}
run_tavrin() {  # run_tavrin COLS ROWS
  tmux_start "$1" "$2" "cd '$E2E_DIR' && '$TAVRIN' '$E2E_DIR/music'; echo EXIT=\$?; sleep 30"
}

mkdir -p "$E2E_DIR/music"
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=30:sample_rate=44100" -ac 2 "$E2E_DIR/music/tone.flac"
start_pipewire
wait_port_free || { bad "UDP port 9000 is busy before the test"; finish; }

oscdump -L 9001 > "$E2E_DIR/dump" 2>&1 &
DUMP_PID=$!

# --- load, play, and every control over OSC ----------------------------------
run_tavrin 160 48
check "main screen drawn" wait_screen "Deck A ⏹ [no track]"
tmux_keys A
sleep 0.3
tmux_keys -l tone
sleep 0.3
tmux_keys Enter
check "track loaded into deck A" wait_screen "Deck A ⏹ tone.flac"
sleep 0.5
check "loaded reported with the file name" grep -qF '/deck/0/loaded s "tone.flac"' "$E2E_DIR/dump"

send /deck/0/play
check "play over OSC" wait_screen "Deck A ▶" 2
sleep 2
check "positions reported, rising while it plays" positions_rise
check "levels reported while it plays" levels_seen

send /deck/0/seek f 0.5
check "seek over OSC: clock at the middle" wait_screen "00:15" 2
sleep 0.3
check "seek over OSC: positions from the middle" positions_from_middle
send /deck/0/pause
check "pause over OSC" wait_screen "Deck A ⏸" 2
send /deck/0/pitch f 20
check "pitch over OSC, clamped" wait_screen "PTCH +12.0st" 2
send /deck/0/tempo d 1.25
check "tempo over OSC (float64)" wait_screen "TMPO 1.25×" 2
send /deck/0/fader i 3
check "fader over OSC (int32), clamped" wait_screen "VOL 150%" 2
send /deck/0/cutoff f -0.5
check "cutoff over OSC" wait_screen "(-50%)" 2
send /deck/0/reverb f 0.3
check "reverb over OSC" wait_screen "REVB 30%" 2
send /deck/0/stop
check "stop over OSC" wait_screen "Deck A ⏹" 2
send //deck/+0/play
check "repeated slashes and a plus sign" wait_screen "Deck A ▶" 2
send /deck/0/stop
wait_screen "Deck A ⏹" 2 > /dev/null || true
send /Deck/0/play
send /deck/0/play/
send /deck/0/tempo s 1.5
sleep 0.3
check "ignored addresses: still stopped" not_on_screen "Deck A ▶"
check "ignored addresses: tempo kept" wait_screen "TMPO 1.25×" 1
tmux_keys q
check "quits normally" wait_screen "EXIT=0"
tmux_kill

# --- the allow-list --------------------------------------------------------------
wait_port_free || bad "port 9000 not released after quitting"
TAVRIN_OSC_ALLOW=127.0.0.1/32 run_tavrin 160 48
check "started with an allow-list" wait_screen "Deck Z ⏹ [no track]"
"$BLAST" 127.0.0.2 9000 1 /deck/1/fader f:0.1 > /dev/null
"$BLAST" 127.0.0.1 9000 1 /deck/1/fader f:1.2 > /dev/null
check "allowed sender obeyed" wait_screen "VOL 120%" 2
check "sender outside the list ignored" not_on_screen "VOL  10%"
"$BLAST" 127.0.0.2 9000 1 /deck/1/fader f:0.1 > /dev/null
sleep 0.3
check "sender outside the list still ignored" not_on_screen "VOL  10%"
tmux_keys q
wait_screen "EXIT=0" > /dev/null || true
tmux_kill

# --- port 9000 taken ---------------------------------------------------------------
wait_port_free || bad "port 9000 not released after quitting"
oscdump 9000 > /dev/null 2>&1 &
holder=$!
sleep 0.3
tmux_start 120 30 "cd '$E2E_DIR' && '$TAVRIN' '$E2E_DIR/music' > '$E2E_DIR/taken.out'; echo EXIT=\$?; sleep 30"
check "port taken: exit 1" wait_screen "EXIT=1"
check "port taken: notice then the OS's error" notice_then_error
check "port taken: terminal never switched" test ! -s "$E2E_DIR/taken.out"
check "port taken: not on the alternate screen" test "$(pane_var alternate_on)" = 0
kill "$holder" 2>/dev/null || true
tmux_kill

finish
