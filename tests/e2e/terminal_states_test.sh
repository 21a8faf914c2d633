#!/usr/bin/env bash
# The terminal's states in a real terminal (tmux, a shell with job control,
# no sound server): Ctrl+Z's signal gives the terminal back (normal screen,
# canonical mode, cursor shown) and stops tavrin; when the shell continues it
# in the foreground, tavrin takes the screen again and redraws it whole. A
# window too small for the decks says so and what it needs.
source "$(dirname "$0")/lib.sh"
mkdir -p "$E2E_DIR/music"

# The shell stops in `sleep` while tavrin is stopped, then brings it back.
tmux_start 100 30 "bash --norc -c 'set -m; \"$TAVRIN\" \"$E2E_DIR/music\"; echo STOPPED=\$?;
  stty -a | tr \" ;\" \"\\n\\n\" | grep -xE -- \"-?(icanon|echo)\"; sleep 3; fg; echo EXIT=\$?; sleep 60'"
check "started" wait_screen "Deck A ⏹ [no track]" 15
pid=$(ps -o pid= --ppid "$(pane_var pane_pid)" | head -1 | tr -d ' ')
tmux_keys s ]  # some state to find again: deck S focused, pitch +0.5
check "pitch set" wait_screen "PTCH +0.5st"
kill -TSTP "$pid"
check "the shell saw the stop" wait_screen "STOPPED=148" 5
check "tavrin is stopped" test "$(ps -o stat= -p "$pid" | cut -c1)" = T
check "normal screen while stopped" test "$(pane_var alternate_on)" = 0
check "cursor shown while stopped" test "$(pane_var cursor_flag)" = 1
check "canonical mode while stopped" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]}); screen | grep -qx icanon"
check "back on the alternate screen" wait_screen "Deck A ⏹ [no track]" 10
check "alternate screen on again" test "$(pane_var alternate_on)" = 1
check "state kept" wait_screen "PTCH +0.5st"
tmux_keys ]  # still takes keys in raw mode
check "keys work after continuing" wait_screen "PTCH +1.0st"

"${E2E_TMUX[@]}" resize-window -t t -x 20 -y 5
check "too small: says so" wait_screen "terminal too small" 5
check "too small: with the size needed" wait_screen "20x5, need 18x16" 5
check "too small: no deck half drawn" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]}); ! screen | grep -q Deck"
"${E2E_TMUX[@]}" resize-window -t t -x 100 -y 30
check "large enough again: the decks are back" wait_screen "Deck X ⏹ [no track]" 5
tmux_keys q
check "quits normally" wait_screen "EXIT=0" 10
finish
