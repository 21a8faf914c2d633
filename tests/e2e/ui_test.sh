#!/usr/bin/env bash
# The whole program in a real terminal (tmux), without a sound server: the
# main screen, the keys that act without a track, quitting, the log file.
source "$(dirname "$0")/lib.sh"

run_tavrin() {  # run_tavrin COLS ROWS: tavrin, then its exit status and tty mode
  tmux_start "$1" "$2" "cd '$E2E_DIR' && '$TAVRIN' '$E2E_DIR/music'; echo EXIT=\$?; stty -a | tr ' ' '\n' | grep -x -- '-\\?icanon'; sleep 30"
}

mkdir -p "$E2E_DIR/music"

# --- 160x48: the main screen and the keys ---------------------------------
run_tavrin 160 48
check "main screen drawn" wait_screen "♫ tavrin"
check "title names the DSP chain" wait_screen "in-proc DSP: rubberband(pitch+tempo) → biquad(cutoff) → schroeder(reverb)"
check "OSC ports in title" wait_screen "OSC :9000 → :9001"
for letter in A Z S X; do
  check "panel $letter empty" wait_screen "Deck $letter ⏹ [no track]"
done
check "footer" wait_screen "Focus: [a] [s] [z] [x]"
check "volume 80" wait_screen "VOL  80%"
check "alternate screen on" test "$(pane_var alternate_on)" = 1

# Deck S: focus it, pitch up to the clamp, tempo, cutoff, reverb.
tmux_keys s
for _ in $(seq 30); do tmux_keys ']'; done
check "pitch clamps at +12" wait_screen "PTCH +12.0st"
tmux_keys . .
check "tempo nudged" wait_screen "TMPO 1.02×"
tmux_keys '>' '>' '>' '<'
check "fine tempo shows three decimals" wait_screen "TMPO 1.022×"
check "footer lists the fine tempo keys" wait_screen "Fine tempo: [</>]   Reset tempo: [r]"
tmux_keys r
check "r puts the tempo back to one" wait_gone "TMPO 1.022×"
check "r: every deck at one" test "$(screen | grep -o 'TMPO 1.00×' | wc -l)" -eq 4
for _ in $(seq 20); do tmux_keys =; done
check "cutoff at full high-pass" wait_screen "CTOF HP 4000Hz (+100%)"
tmux_keys p p
check "reverb" wait_screen "REVB 10%"
for _ in $(seq 20); do tmux_keys Up; done
check "fader clamps at 150" wait_screen "VOL 150%"
# Only deck S changed: three panels still show the neutral pitch.
check "other decks untouched" test "$(screen | grep -o 'PTCH +0.0st' | wc -l)" -eq 3
# Space on a deck without a track changes nothing.
tmux_keys Space
sleep 0.3
check "space without track keeps stopped" test "$(screen | grep -c 'Deck S ⏹')" -eq 1
tmux_keys q
check "q quits" wait_screen "EXIT=0"
check "terminal back in canonical mode" wait_screen "icanon"
check "normal screen restored" test "$(pane_var alternate_on)" = 0
check "cursor visible" test "$(pane_var cursor_flag)" = 1
tmux_kill

# --- 80x24, Ctrl+C ------------------------------------------------------------
run_tavrin 80 24
check "small screen drawn" wait_screen "Deck X ⏹"
check "small screen footer lists play without sync" wait_screen "No sync: [P]"
check "no sound server: the title says so" wait_screen "no sound: PipeWire not running"
not_on_screen() { ! screen | grep -qF -- "$1"; }
check "small screen: the DSP chain goes whole" not_on_screen "in-proc"
check "small screen: the fine tempo keys go whole" not_on_screen "Fine tempo"
tmux_keys C-c
check "Ctrl+C quits" wait_screen "EXIT=0"
check "Ctrl+C restores canonical mode" wait_screen "icanon"
tmux_kill

# --- the log file --------------------------------------------------------------
check "log holds errors only by default" bash -c "! grep -qv ' ERROR ' /tmp/tavrin.log"
TAVRIN_LOG=info run_tavrin 100 30
wait_screen "no sound: PipeWire not running" > /dev/null || true
tmux_keys q
wait_screen "EXIT=0" > /dev/null || true
tmux_kill
check "info log starts with startup lines" bash -c \
  "head -1 /tmp/tavrin.log | grep -q 'INFO tavrin: tavrin starting' &&
   sed -n 2p /tmp/tavrin.log | grep -q 'INFO tavrin::osc: OSC listening on :9000'"
check "engine without a server says so" grep -q "No sound: cannot reach PipeWire (Creation failed)" /tmp/tavrin.log

# --- standard input not a terminal ---------------------------------------------
out=$("$TAVRIN" "$E2E_DIR/music" < /dev/null 2>&1 > "$E2E_DIR/stdout") && status=0 || status=$?
check "not a terminal: exit 1" test "$status" = 1
check "not a terminal: notice then Error line" bash -c "[[ \"\$1\" == *'tavrin: logs → /tmp/tavrin.log'*'Error: '* ]]" _ "$out"
check "not a terminal: nothing on stdout" test ! -s "$E2E_DIR/stdout"

finish
