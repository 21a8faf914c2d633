#!/usr/bin/env bash
# Headphone pre-listen end to end: a private PipeWire server with a second
# null sink standing for the headphones. With TAVRIN_CUE_SINK naming it, `h`
# makes a deck heard there before its fader is up while the main sink stays
# silent, and with the fader up the main sink hears the deck once, at the
# level it has without pre-listen. Without the variable the cue stream exists
# but is linked to nothing. OSC switches it too.
source "$(dirname "$0")/lib.sh"
PROBE=$E2E_BUILD/tests/wav_probe
music=$E2E_DIR/music
mkdir -p "$music"
# A steady stereo 1 kHz sine at 0.5 (made directly: an upmix would lower it).
ffmpeg -nostdin -loglevel error -y -f lavfi \
  -i "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=44100:d=120" "$music/tone.flac"

CUE=cue-sink
# The second sink stands for a headphone output: a sink of its own, driven
# by its own timer, as a second sound card would be.
start_cue_sink() {
  pw-cli create-node adapter "{ factory.name = support.null-audio-sink node.name = $CUE \
    node.description = \"Cue Sink\" media.class = Audio/Sink audio.position = [ FL FR ] \
    monitor.channel-volumes = true monitor.passthrough = true object.linger = true }" > /dev/null
  for _ in $(seq 100); do
    pw-link -i 2> /dev/null | grep -qx "$CUE:playback_FL" && return 0
    sleep 0.1
  done
  return 1
}
start_pipewire

value() { sed -n "s/^$1=//p"; }
# record_both SECONDS NAME: both sinks at once, into NAME.main.wav and NAME.cue.wav.
record_both() {
  local secs=$1 name=$2 sink pids=()
  for sink in test-sink "$CUE"; do
    timeout -k 2 "$secs" pw-record --target "$sink" -P '{ stream.capture.sink = true }' --rate 48000 \
      --channels 2 --format f32 "$E2E_DIR/$name.$([ "$sink" = "$CUE" ] && echo cue || echo main).wav" \
      < /dev/null > /dev/null 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
}
# level FILE: RMS of the 1 kHz component after the first half second (the
# recorder's own start) to the end.
level() {
  { "$PROBE" band "$1" 1000 0.5 60 || true; } | value rms
}
# links_of NODE: the links from NODE's outputs, as "NODE:port -> PEER:port".
links_of() {
  pw-link -l -o 2> /dev/null | awk -v n="$1:" '
    index($0, n) == 1 { cur = $1; next }
    /^ *\|->/ && cur != "" { print cur " -> " $2; next }
    { cur = "" }'
}
node_exists() {  # node_exists NAME [SECONDS]
  local i
  for ((i = 0; i < ${2:-5} * 10; i++)); do
    pw-cli ls Node 2> /dev/null | grep -qF "node.name = \"$1\"" && return 0
    sleep 0.1
  done
  return 1
}
wait_cue_link() {  # wait_cue_link SECONDS: until tavrin.cue is linked to the cue sink
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    links_of tavrin.cue | grep -qF -- "-> $CUE:playback_" && return 0
    sleep 0.1
  done
  return 1
}
ratio_within() {  # ratio_within A B LOW HIGH: LOW <= A/B <= HIGH
  awk -v a="$1" -v b="$2" -v lo="$3" -v hi="$4" 'BEGIN { exit !(b > 0 && a / b >= lo && a / b <= hi) }'
}
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

load_tone() {
  tmux_keys A; wait_screen "Load track → Deck A" > /dev/null
  tmux_keys -l tone; tmux_keys Enter
  wait_screen "Deck A ⏹ tone.flac" 10
}

# ---- with TAVRIN_CUE_SINK: the cue goes to the second sink, and only there ----
# Started before that sink exists: the cue stream waits for it, and is not
# sent to the default sink meanwhile.
tmux_start 160 48 "TAVRIN_CUE_SINK=$CUE '$TAVRIN' '$music'"
wait_screen "Deck A ⏹ [no track]" || { bad "tavrin started"; finish; exit 1; }
check "decks in the graph" node_exists tavrin.deck.a
sleep 2
check "cue stream not on the default sink while its sink is missing" \
  bash -c '! grep -qF -- "-> test-sink:" <<< "$1"' _ "$(links_of tavrin.cue)"
check "second test sink is up" start_cue_sink
check "cue stream in the graph" node_exists tavrin.cue 10
check "cue stream has its media name" bash -c 'pw-cli info tavrin.cue 2> /dev/null | grep -qF "media.name = \"tavrin-cue\""'
check "track loaded" load_tone

# Fader down to 0, pre-listen on, play.
for _ in $(seq 16); do tmux_keys Down; done
check "fader at 0" wait_screen "VOL   0%"
tmux_keys h
check "title shows PFL" wait_screen "Deck A ⏹ PFL tone.flac"
tmux_keys Space
check "deck plays" wait_screen "Deck A ▶ PFL tone.flac" 5
wait_cue_link 10 || true
cue_links=$(links_of tavrin.cue)
echo "cue links: $(tr '\n' ';' <<< "$cue_links")"
check "cue stream linked to the cue sink" grep -qF -- "-> $CUE:playback_" <<< "$cue_links"
check "cue stream not linked to the main sink" bash -c '! grep -qF -- "-> test-sink:" <<< "$1"' _ "$cue_links"
check "decks still linked to the main sink" bash -c 'pw-link -l -o | grep -A2 "^tavrin.deck.a:" | grep -qF "test-sink:"'

record_both 4 down
main_down=$(level "$E2E_DIR/down.main.wav"); cue_down=$(level "$E2E_DIR/down.cue.wav")
echo "fader 0, PFL on: main ${main_down:-none}, cue ${cue_down:-none}"
check "fader at 0: the main sink is silent ($main_down)" below "${main_down:-1}" 0.002
# Before the fader: the file's own level (0.5 peak, RMS 0.354), not 0.
check "fader at 0: the cue sink carries the deck at full level ($cue_down)" \
  ratio_within "${cue_down:-0}" 0.3536 0.9 1.1

# Fader up to 0.8 with pre-listen still on, then pre-listen off.
for _ in $(seq 16); do tmux_keys Up; done
check "fader at 80" wait_screen "VOL  80%"
sleep 0.5
record_both 4 up
main_on=$(level "$E2E_DIR/up.main.wav"); cue_on=$(level "$E2E_DIR/up.cue.wav")
tmux_keys h
check "PFL gone from the title" wait_screen "Deck A ▶ tone.flac"
sleep 0.5
record_both 4 off
main_off=$(level "$E2E_DIR/off.main.wav"); cue_off=$(level "$E2E_DIR/off.cue.wav")
echo "fader 80%: main with PFL ${main_on:-none}, without ${main_off:-none}; cue ${cue_on:-none} then ${cue_off:-none}"
# Heard twice (the cue on the main sink too) it would be louder, or, one
# buffer late, a comb of the tone: either way not the level without PFL.
check "main sink hears the deck once: level with PFL equals level without" \
  ratio_within "${main_on:-0}" "${main_off:-1}" 0.9 1.1
check "main sink at the fader's level ($main_off)" ratio_within "${main_off:-0}" 0.2828 0.9 1.1
check "cue level does not follow the fader ($cue_on)" ratio_within "${cue_on:-0}" "${cue_down:-1}" 0.9 1.1
check "cue sink silent once PFL is off ($cue_off)" below "${cue_off:-1}" 0.002

# The server goes away and comes back: the cue stream comes back with the decks.
tmux_keys h
wait_screen "Deck A ▶ PFL tone.flac" > /dev/null
"$E2E_TOP/tests/e2e/pw-env.sh" stop "$E2E_PW_DIR" 2> /dev/null
check "server gone" wait_screen "no sound: PipeWire connection lost" 10
start_pipewire
check "second test sink is up again" start_cue_sink
check "sound is back" wait_gone "no sound: PipeWire connection lost" 15
check "cue stream back in the graph" node_exists tavrin.cue 10
check "cue stream linked to the cue sink again" wait_cue_link 10
record_both 4 back
main_back=$(level "$E2E_DIR/back.main.wav"); cue_back=$(level "$E2E_DIR/back.cue.wav")
echo "after reconnecting: main ${main_back:-none}, cue ${cue_back:-none}"
check "main sink hears the deck once after reconnecting" ratio_within "${main_back:-0}" "${main_off:-1}" 0.9 1.1
check "cue sink hears the deck after reconnecting" ratio_within "${cue_back:-0}" "${cue_down:-1}" 0.9 1.1

tmux_keys q
check "quits" wait_dead 5
tmux_kill

# ---- without TAVRIN_CUE_SINK: the cue stream is there, linked to nothing ----
tmux_start 160 48 "'$TAVRIN' '$music'"
wait_screen "Deck A ⏹ [no track]" || { bad "tavrin started again"; finish; exit 1; }
check "cue stream in the graph without a cue sink" node_exists tavrin.cue
check "track loaded again" load_tone
oscsend localhost 9000 /deck/0/pfl i 1
check "OSC switches pre-listen on" wait_screen "Deck A ⏹ PFL tone.flac"
tmux_keys Space
check "deck plays with PFL" wait_screen "Deck A ▶ PFL tone.flac" 5
sleep 2  # time for a session manager to link it, if it were going to
cue_links=$(links_of tavrin.cue)
check "cue stream linked to nothing" test -z "$cue_links"
record_both 4 unlinked
main_alone=$(level "$E2E_DIR/unlinked.main.wav"); cue_alone=$(level "$E2E_DIR/unlinked.cue.wav")
echo "unlinked cue, PFL on: main ${main_alone:-none}, cue sink ${cue_alone:-none}"
check "main sink hears the deck once ($main_alone)" ratio_within "${main_alone:-0}" "${main_off:-1}" 0.9 1.1
check "the cue sink hears nothing ($cue_alone)" below "${cue_alone:-1}" 0.002
oscsend localhost 9000 /deck/0/pfl i 0
check "OSC switches pre-listen off" wait_screen "Deck A ▶ tone.flac"

tmux_keys q
check "quits again" wait_dead 5
finish
