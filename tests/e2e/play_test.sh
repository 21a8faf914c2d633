#!/usr/bin/env bash
# A track from choice to sound: tavrin under tmux with a private PipeWire
# server and a music folder of generated files. Shift+A, a search, Enter and
# Space; the deck shows the track's name, tags, length and waveform, and the
# sink hears the file's tone. A second load into the playing deck replaces
# the audio; a 48 kHz file plays at its true pitch and speed.
source "$(dirname "$0")/lib.sh"
PROBE=$E2E_BUILD/tests/wav_probe
music=$E2E_DIR/music
mkdir -p "$music/Artist One" "$music/Other"

ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
# Stereo sines made directly (ffmpeg's mono-to-stereo upmix would lower them by 3 dB).
sine() { echo "aevalsrc=0.5*sin(2*PI*$1*t)|0.5*sin(2*PI*$1*t):s=44100:d=20"; }
ff -f lavfi -i "$(sine 1000)" -metadata artist="Ada Artist" -metadata album="First Album" \
  "$music/Artist One/tone1k.flac"
ff -f lavfi -i "$(sine 660)" -metadata artist="Bo Artist" -c:a libmp3lame -b:a 192k "$music/Other/tone660.mp3"
# Two one-second 1 kHz tones starting 3 s apart, at 48 kHz.
ff -f lavfi -i "aevalsrc=0.5*sin(2*PI*1000*t)*(between(t\,0.5\,1.5)+between(t\,3.5\,4.5)):s=48000:d=5" \
  -c:a pcm_s16le "$music/Other/tone48k.wav"

start_pipewire
record() {  # record FILE SECONDS
  timeout "$2" pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 \
    --format f32 "$1" 2> /dev/null || true
}
value() { sed -n "s/^$1=//p"; }

tmux_start 160 48 "'$TAVRIN' '$music'"
wait_screen "Deck A ⏹ [no track]" || { bad "tavrin started"; finish; exit 1; }
streams_up() {
  local nodes i
  for ((i = 0; i < 50; i++)); do
    nodes=$(pw-cli ls Node 2> /dev/null)
    if [ "$(grep -cE 'node.name = "tavrin\.deck\.[azsx]"' <<< "$nodes")" -eq 4 ]; then return 0; fi
    sleep 0.1
  done
  return 1
}
check "four streams in the graph" streams_up

tmux_keys A
check "selector opens over the main screen" wait_screen "Load track → Deck A"
check "selector lists every file" wait_screen "tone660.mp3"
tmux_keys -l "tone1k"
check "search narrows the list" wait_gone "tone660.mp3"
check "match stays listed" wait_screen "▶ tone1k.flac"
tmux_keys Enter
check "deck shows the track name" wait_screen "Deck A ⏹ tone1k.flac"
check "deck shows artist and album" wait_screen "Ada Artist — First Album"
check "deck shows the length" wait_screen "00:00  /  -00:20"
check "waveform drawn" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]}); screen | grep -q '[⣀⣤⣦⣶⣷⣿]'"

tmux_keys Space
check "deck plays" wait_screen "★ Deck A ▶ tone1k.flac" 5
sleep 0.5
record "$E2E_DIR/a.wav" 3
out=$("$PROBE" tone "$E2E_DIR/a.wav" 0.5 2.5)
freq=$(value freq <<< "$out"); peak=$(value peak <<< "$out")
echo "deck A: $out" | tr '\n' ' '; echo
check "sink hears 1 kHz ($freq)" awk -v f="$freq" 'BEGIN{exit !(f > 995 && f < 1005)}'
# The file peaks at 0.5; the fader is at 0.8.
check "level follows the fader ($peak)" awk -v p="$peak" 'BEGIN{exit !(p > 0.36 && p < 0.44)}'
check "time moves on" wait_screen "00:03  /" 5

# A second load into the playing deck asks first, then replaces its audio.
tmux_keys A; wait_screen "Load track → Deck A" > /dev/null
tmux_keys -l "660"; tmux_keys Enter
check "loading into the playing deck asks first" wait_screen "Deck A is playing: Enter to replace, Esc to keep"
check "the deck plays on while asked" wait_screen "★ Deck A ▶ tone1k.flac" 2
tmux_keys Enter
check "second track replaces the first" wait_screen "Deck A ⏹ tone660.mp3" 10
check "artist without album" wait_screen "Bo Artist"
tmux_keys Space
wait_screen "Deck A ▶ tone660.mp3" 5 > /dev/null
sleep 0.5
record "$E2E_DIR/b.wav" 3
freq=$("$PROBE" tone "$E2E_DIR/b.wav" 0.5 2.5 | value freq)
check "sink hears the new track's 660 Hz ($freq)" awk -v f="$freq" 'BEGIN{exit !(f > 655 && f < 665)}'
tmux_keys Enter
check "Enter stops" wait_screen "Deck A ⏹ tone660.mp3" 5

# A 48 kHz file on deck Z: true pitch, and its two tones 3 s apart (not 3.27 s).
tmux_keys Z; wait_screen "Load track → Deck Z" > /dev/null
tmux_keys -l "48k"; tmux_keys Enter
check "48 kHz track loaded on Z" wait_screen "Deck Z ⏹ tone48k.wav" 10
check "48 kHz length shown" wait_screen "-00:05"
tmux_keys z  # loading does not move the focus
sleep 1
pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 --format f32 \
  "$E2E_DIR/c.wav" 2> /dev/null &
rec=$!
sleep 0.5
tmux_keys Space
check "track ends by itself" wait_screen "Deck Z ⏹ tone48k.wav" 8
sleep 0.5
kill "$rec"; wait "$rec" 2> /dev/null || true
"$PROBE" onsets "$E2E_DIR/c.wav" 1000 > "$E2E_DIR/c.onsets"
first=$(sed -n '1s/t=\([0-9.]*\).*/\1/p' "$E2E_DIR/c.onsets")
first=${first:-0}
# Each tone's middle rather than its onset: a graph cycle lost while the test
# machine (a container on a shared VM) stalls splits a tone into two onsets but
# moves its middle by a few milliseconds. The first onset is at or before the
# first tone's start, so the first tone ends before first + 2 s and the
# second starts after it.
split=$(awk -v f="$first" 'BEGIN{print f + 2}')
c1=$("$PROBE" centre "$E2E_DIR/c.wav" 1000 0 "$split" | value centre)
c2=$("$PROBE" centre "$E2E_DIR/c.wav" 1000 "$split" 60 | value centre)
gap=$(awk -v a="${c1:-0}" -v b="${c2:-0}" 'BEGIN{printf "%.4f", b-a}')
freq=$("$PROBE" tone "$E2E_DIR/c.wav" "$(awk -v c="${c1:-0}" 'BEGIN{print c-0.3}')" \
       "$(awk -v c="${c1:-0}" 'BEGIN{print c+0.3}')" | value freq)
echo "deck Z: onsets $(awk '{printf "%s ", $1}' "$E2E_DIR/c.onsets"); middles ${c1:-none} ${c2:-none}," \
  "$gap s apart, $freq Hz"
check "48 kHz file at its true pitch ($freq)" awk -v f="$freq" 'BEGIN{exit !(f > 995 && f < 1005)}'
# Read as 44.1 kHz the gap would be 3.27 s (and a 44.1 kHz rate taken for
# 48 kHz 2.76 s). On a loaded machine the recorder can lose a few whole
# graph cycles (21 ms each; seen: four), which only ever shortens the gap.
check "48 kHz file at its true speed ($gap s)" awk -v g="$gap" 'BEGIN{exit !(g > 2.85 && g < 3.03)}'

tmux_keys q
check "quits" wait_dead 5
finish
