#!/usr/bin/env bash
# The file selector in a real terminal (tmux), with a private sound server: opening
# it over the main screen, narrowing by words in any order, Ctrl+W and Ctrl+U,
# "no match", loading into a deck while the focus stays, Esc, q typed as a
# search letter, and F5 picking up a track added after the index was cached.
source "$(dirname "$0")/lib.sh"

not_on_screen() { ! screen | grep -qF -- "$1"; }

# The loader runs in the engine, which needs a sound server.
start_pipewire

music=$E2E_DIR/music
mkdir -p "$music/House" "$music/Techno" "$music/New"
tone() {  # tone FILE: two seconds of a sine
  ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440:duration=2" -ac 2 -y "$1"
}
tone "$music/House/Deep One.wav"
tone "$music/Techno/Hard Two.wav"
tone "$music/Techno/Loop Three.flac"
echo "not audio" > "$music/Techno/notes.txt"

tmux_start 160 48 "cd '$E2E_DIR' && '$TAVRIN' '$music'; echo EXIT=\$?; sleep 30"
check "main screen drawn" wait_screen "Deck X ⏹ [no track]"
tmux_keys x  # focus deck X: choosing a file for A leaves the focus there

# --- Shift+A opens the overlay over the main screen ---------------------------
tmux_keys A
check "overlay opens for deck A" wait_screen "Load track → Deck A"
check "search box" wait_screen "Search"
check "first row selected" wait_screen "▶ Deep One.wav  $music/House"
check "rows listed with their folder" wait_screen "Loop Three.flac  $music/Techno"
check "only audio files listed" not_on_screen "notes.txt"
check "main screen stays around it" wait_screen "♫ tavrin"
check "footer still drawn" wait_screen "Focus:"

# --- typing narrows; q is a letter of the search --------------------------------
tmux_keys t E c h n o
check "search text echoed" wait_screen " tEchno▌"
check "narrowed to the folder's files" wait_screen "▶ Hard Two.wav"
check "other folder gone" wait_gone "Deep One.wav"
tmux_keys q
check "q types a q" wait_screen " tEchnoq▌"
check "nothing matches" wait_gone "Hard Two.wav"
check "an empty list says no match" wait_screen "no match"
check "still running" test "$(pane_var pane_dead)" = 0
tmux_keys BSpace
check "Backspace narrows again" wait_screen "▶ Hard Two.wav"
tmux_keys Down
check "Down moves the selection" wait_screen "▶ Loop Three.flac"

# --- words in any order, Ctrl+W and Ctrl+U ----------------------------------------
tmux_keys C-u
check "Ctrl+U clears the search" wait_screen " ▌"
tmux_keys -l "three loop"
check "words match in any order" wait_screen "▶ Loop Three.flac"
check "only files with both words" wait_gone "Hard Two.wav"
tmux_keys C-w
check "Ctrl+W drops the last word" wait_screen " three ▌"
tmux_keys C-w
tmux_keys -l "loop"
check "the list follows" wait_screen "▶ Loop Three.flac"

# --- Enter loads into deck A; the focus stays on X --------------------------------
tmux_keys Enter
check "Enter closes the overlay" wait_gone "Load track → Deck A"
check "deck A shows the chosen track" wait_screen "Deck A ⏹ Loop Three" 15
tmux_keys ']'
sleep 0.3
deck_x_pitch() { screen | sed -n '25,48p' | grep -o 'PTCH [^ ]*' | tail -1; }
check "keys still act on deck X" test "$(deck_x_pitch)" = "PTCH +0.5st"
check "deck A untouched" test "$(screen | grep -o 'PTCH +0.0st' | wc -l)" -eq 3

# --- Esc closes without loading ---------------------------------------------------
tmux_keys Z
check "overlay opens for deck Z" wait_screen "Load track → Deck Z"
tmux_keys Escape
check "Esc closes the overlay" wait_gone "Load track → Deck Z"
check "nothing loaded into Z" wait_screen "Deck Z ⏹ [no track]"

# --- F5: a track added after the index was cached ---------------------------------
tone "$music/New/Fresh Four.wav"
tmux_keys S
check "overlay opens for deck S" wait_screen "Load track → Deck S"
sleep 0.3
check "new track not in the cached index" not_on_screen "Fresh Four"
tmux_keys f r e
tmux_keys F5
check "F5 lists the new track" wait_screen "▶ Fresh Four.wav  $music/New"
check "search kept" wait_screen " fre▌"
tmux_keys Escape
check "Esc after F5 closes" wait_gone "Load track"
check "cache rewritten with the new track" grep -q "Fresh Four.wav" "$XDG_CACHE_HOME/tavrin/file_index.json"

tmux_keys q
check "q quits from the main screen" wait_screen "EXIT=0"
tmux_kill
finish
