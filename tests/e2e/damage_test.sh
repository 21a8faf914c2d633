#!/usr/bin/env bash
# What a damaged file, a busy deck, an odd file name or a signal must not do,
# in the real program on a private PipeWire server:
# - a float WAV with one sample of 3e38 (and one NaN) on deck Z while deck A
#   plays a tone: the tone never drops, the sink never carries NaN, deck Z
#   never goes beyond full scale (alone, and added to A), nothing is written
#   over the screen, Z plays on after a jump back, and a clean track loaded
#   into Z afterwards plays cleanly; SIGTERM then restores the terminal and
#   ends with status 143;
# - a 30-minute track and, a second later, a 90-second one without beats into
#   the same deck: the deck shows the short one's name and length and no BPM;
# - a file whose name is not UTF-8 loads again and again from the selector,
#   also after a restart from the cached index; SIGHUP ends with status 129.
source "$(dirname "$0")/lib.sh"
GUARD=$E2E_BUILD/tests/sink_guard
music=$E2E_DIR/music
mkdir -p "$music"

ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
stereo() { echo "aevalsrc=$2*sin(2*PI*$1*t)|$2*sin(2*PI*$1*t):s=44100:d=$3"; }
ff -f lavfi -i "$(stereo 440 0.25 30)" "$music/tone440.flac"
ff -f lavfi -i "$(stereo 1000 0.1 12)" -c:a pcm_f32le -bitexact "$music/spike.wav"
ff -f lavfi -i "$(stereo 1000 0.25 12)" -c:a pcm_s16le "$music/clean1k.wav"
# One sample of 3e38 on the left at 2.0 s and a NaN on the right at 2.5 s,
# written into the float data as a damaged file would hold them.
data=$(grep -obUa 'data' "$music/spike.wav" | head -1 | cut -d: -f1)
poke() {  # poke FRAME CHANNEL BYTES
  printf "$3" | dd of="$music/spike.wav" bs=1 seek=$((data + 8 + ($1 * 2 + $2) * 4)) conv=notrunc status=none
}
poke 88200 0 '\xe6\xb1\x61\x7f'
poke 110250 1 '\x00\x00\xc0\x7f'
# 30 minutes of 120 BPM clicks (a 30 s loop), and 90 s of a steady tone.
ff -f lavfi -i "aevalsrc=if(lt(mod(t\,0.5)\,0.01)\,0.8*sin(2*PI*1000*t)\,0):s=44100:d=30" "$E2E_DIR/clicks.wav"
ff -stream_loop 59 -i "$E2E_DIR/clicks.wav" -c:a flac "$music/long.flac"
ff -f lavfi -i "$(stereo 300 0.25 90)" -c:a pcm_s16le "$music/short.wav"
# A Latin-1 name: "café tone.wav" with é as the single byte 0xe9.
cp "$music/clean1k.wav" "$music/caf$(printf '\xe9') tone.wav"

start_pipewire

# tavrin, then its exit status and the terminal's mode once it is gone.
run_tavrin() {
  tmux_start 160 48 "'$TAVRIN' '$music'; echo EXIT=\$?; stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)'; sleep 60"
  wait_screen "Deck A ⏹" 15
}
tavrin_pid() { ps -o pid= --ppid "$(pane_var pane_pid)" | head -1 | tr -d ' '; }
load() {  # load DECK_LETTER SEARCH
  tmux_keys "$1"
  wait_screen "Load track → Deck $1" > /dev/null
  tmux_keys -l "$2"
  tmux_keys Enter
}
record() {  # record FILE SECONDS
  timeout "$2" pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 \
    --format f32 "$1" 2> /dev/null || true
}
value() { sed -n "s/^$1=//p"; }
# The lines after EXIT= come from stty a moment later: wait for them.
has_line() {
  local i
  for i in $(seq 50); do screen | grep -qx -- "$1" && return 0; sleep 0.1; done
  return 1
}
terminal_restored() {  # terminal_restored STATUS
  check "exit status $1" wait_screen "EXIT=$1" 10
  check "canonical mode again" has_line icanon
  check "echo again" has_line echo
  check "normal screen" test "$(pane_var alternate_on)" = 0
  check "cursor visible" test "$(pane_var cursor_flag)" = 1
}

# --- one damaged sample next to a playing deck ----------------------------------
run_tavrin || { bad "tavrin started"; finish; exit 1; }
load A tone440
check "tone loaded on A" wait_screen "Deck A ⏹ tone440.flac" 10
load Z spike
check "damaged file loaded on Z" wait_screen "Deck Z ⏹ spike.wav" 10
tmux_keys a Space z Space
check "both decks play" wait_screen "Deck Z ▶ spike.wav" 5
# Z reaches its damaged samples at 2.0 and 2.5 s; record from before to well after.
record "$E2E_DIR/spike.rec.wav" 5
out=$("$GUARD" "$E2E_DIR/spike.rec.wav" 440 0.5 4.5)
echo "$out" | tr '\n' ' '; echo
check "no NaN or infinity at the sink" test "$(value nonfinite <<< "$out")" = 0
# The sink adds the streams: Z's damaged sample, held at full scale by its
# deck's limiter, plus A's tone (0.2 at the sink) is the most there can be.
check "Z adds nothing beyond full scale ($(value peak <<< "$out"))" awk -v p="$(value peak <<< "$out")" \
  'BEGIN{exit !(p <= 1.2)}'
# The fault silenced A for as long as Z played (200 windows here). A busy
# machine can stall the whole graph for a few cycles (a 100 ms gap, 5 windows,
# was seen here with two builds running beside the test), which other tests
# tolerate too: up to 10 windows short of level are taken for such a stall.
LOW_WINDOWS_MAX=10
check "deck A's tone never drops ($(value low_windows <<< "$out") low windows)" \
  awk -v n="$(value low_windows <<< "$out")" -v med="$(value level_median <<< "$out")" -v max="$LOW_WINDOWS_MAX" \
  'BEGIN{exit !(med > 0.15 && n <= max)}'
check "nothing written over the screen" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]});
  ! screen | grep -qiE 'warning|nan|median' && screen | head -1 | grep -q '♫ tavrin'"
# Back to the start of Z with A paused: the same samples again, alone at the
# sink: never a full-scale sample, and Z's own tone goes on after them.
tmux_keys a Space z Enter
wait_screen "Deck Z ⏹ spike.wav" 5 > /dev/null
sleep 0.5
tmux_keys Space
wait_screen "Deck Z ▶ spike.wav" 5 > /dev/null
record "$E2E_DIR/alone.rec.wav" 5
out=$("$GUARD" "$E2E_DIR/alone.rec.wav" 1000 0.5 4.5)
echo "$out" | tr '\n' ' '; echo
check "Z alone: no NaN" test "$(value nonfinite <<< "$out")" = 0
# The deck's limiter holds it at full scale; the sink's resampling (44.1 to
# 48 kHz) puts back inter-sample peaks a few per cent over (up to 1.026 seen).
check "Z alone: held at full scale ($(value peak <<< "$out"))" awk -v p="$(value peak <<< "$out")" \
  'BEGIN{exit !(p <= 1.06)}'
# 0.1 at the fader's 0.8; the limiter may hold it lower for a moment after the spike.
check "Z alone: its tone plays on ($(value level_median <<< "$out"))" awk -v med="$(value level_median <<< "$out")" \
  'BEGIN{exit !(med > 0.06 && med < 0.1)}'
tmux_keys a Space
# A clean track into the same deck afterwards plays cleanly.
tmux_keys z Enter
load Z clean1k
check "clean track loaded on Z" wait_screen "Deck Z ⏹ clean1k.wav" 10
tmux_keys z Space
wait_screen "Deck Z ▶ clean1k.wav" 5 > /dev/null
sleep 0.5
record "$E2E_DIR/clean.rec.wav" 3
out=$("$GUARD" "$E2E_DIR/clean.rec.wav" 1000 0.5 2.5)
echo "$out" | tr '\n' ' '; echo
check "clean track: no NaN" test "$(value nonfinite <<< "$out")" = 0
# 0.25 at the fader's 0.8: 0.2 of 1 kHz, steady.
check "clean track heard steadily at its level" awk -v n="$(value low_windows <<< "$out")" \
  -v med="$(value level_median <<< "$out")" -v max="$LOW_WINDOWS_MAX" \
  'BEGIN{exit !(med > 0.16 && med < 0.24 && n <= max)}'
pid=$(tavrin_pid)  # A still plays its tone when the signal comes
kill -TERM "$pid"
terminal_restored 143
tmux_kill

# --- a long load overtaken by a short one; a name that is not UTF-8 ------------
run_tavrin || { bad "tavrin restarted"; finish; exit 1; }
load S long
check "long track loading on S" wait_screen "Deck S ⏹ long.flac" 10
sleep 1
load S short
check "short track's name" wait_screen "Deck S ⏹ short.wav" 10
check "short track's length" wait_screen "-01:30" 10
sleep 6  # long enough for the long track to have been decoded and analysed
check "still the short track's name" wait_screen "Deck S ⏹ short.wav" 1
check "still the short track's length" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]});
  screen | grep -q -- '-01:30' && ! screen | grep -q -- '-30:00'"
check "no BPM from the long track" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]}); ! screen | grep -q BPM"

for n in 1 2; do
  load Z caf
  check "name with a stray byte loads ($n)" wait_screen "Deck Z ⏹ caf� tone.wav" 10
  check "and is no error ($n)" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]}); ! screen | grep -q 'ERR'"
done
pid=$(tavrin_pid)
tmux_keys z Space  # something playing when the hangup comes
wait_screen "Deck Z ▶" 5 > /dev/null
kill -HUP "$pid"
terminal_restored 129
tmux_kill

# --- after a restart, from the cached index -------------------------------------
run_tavrin || { bad "tavrin restarted again"; finish; exit 1; }
load Z caf
check "stray-byte name loads from the cached index" wait_screen "Deck Z ⏹ caf� tone.wav" 10
check "no error after the restart" bash -c "$(declare -f screen); E2E_TMUX=(${E2E_TMUX[*]}); ! screen | grep -q 'ERR'"
tmux_keys q
check "quits" wait_screen "EXIT=0" 10
finish
