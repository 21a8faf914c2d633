#!/usr/bin/env bash
# Beat loops end to end: a 128 BPM click track (1 kHz clicks on the beats, a
# quieter 3 kHz mark half a beat after every third beat, and a steady 450 Hz
# tone under it all, which a 4-beat loop cuts a quarter cycle off its phase)
# on deck A, at tempo 1 and at another tempo, beside a plain 2 kHz click track
# of the same beat period on deck Z that never loops: the graph's clock, in
# the recording (a stall of a busy machine moves both decks alike).
# `l` sets a 4-beat loop on A; in the recording of the sink, over 8 turns:
#   - every A click lies within 1 ms of where the Z clicks put the grid (no
#     beat lost, none added, none late, seams included);
#   - the marks come round every 4 beats (the deck loops) instead of every 3;
#   - around every beat (the seam is at one beat in four) there is no click
#     (the signal's fourth difference, where a step shows and the clicks and
#     the tone hardly do, stays as small as around the other beats) and just
#     before it no gap (the level stays).
# Then `(` halves the loop on screen and `l` ends it.
#   loop_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
PROBE=$E2E_BUILD/tests/wav_probe
SEAMS=$E2E_BUILD/tests/seam_probe
LIMIT_MS=1
# Stretched, a click comes out up to a few milliseconds off its place (the
# stretcher smears its attack), so at another tempo the limit is that of
# SyncPlay; marks only tell a 4-beat round from a 3-beat one.
STRETCHED_LIMIT_MS=2
MARK_LIMIT_MS=5
export TAVRIN_LOG=warn,tavrin::audio=info
BEAT_S=$(awk 'BEGIN{print 60 / 128}')
HALF_CLICK_S=$(awk 'BEGIN{print 330 / 44100}')  # the middle of a 15 ms click

start_pipewire
mkdir -p "$E2E_DIR/music"

# The looped track: 40 s at 44.1 kHz, beats from 0.25 s on.
ffmpeg -v error -f lavfi -i "aevalsrc='
  0.08*sin(2*PI*450*t)
  + gte(t,0.25) * 0.5*sin(2*PI*1000*t) * lt(mod(t-0.25,$BEAT_S),0.015) * sin(PI*mod(t-0.25,$BEAT_S)/0.015)
  + gte(t,0.25+$BEAT_S/2) * 0.25*sin(2*PI*3000*t) * lt(mod(t-0.25-$BEAT_S/2,3*$BEAT_S),0.015)
    * sin(PI*mod(t-0.25-$BEAT_S/2,3*$BEAT_S)/0.015)
  ':s=44100:d=40" -ac 2 -c:a pcm_s16le "$E2E_DIR/music/loop128.wav"
# The reference at BPM: 2 kHz clicks, nothing else.
reference() {  # reference BPM
  local p; p=$(awk -v b="$1" 'BEGIN{print 60 / b}')
  ffmpeg -v error -f lavfi -i "aevalsrc='
    gte(t,0.25) * 0.5*sin(2*PI*2000*t) * lt(mod(t-0.25,$p),0.015) * sin(PI*mod(t-0.25,$p)/0.015)
    ':s=44100:d=40" -ac 2 -c:a pcm_s16le "$E2E_DIR/music/ref$1.wav"
}

# Burst middles at FREQ in a recording, less half a click at the tempo: the beat times.
times_of() {  # times_of FILE FREQ TEMPO > times
  "$PROBE" centres "$1" "$2" | sed 's/t=\([0-9.]*\).*/\1/' | awk -v h="$HALF_CLICK_S" -v t="$3" '{printf "%.6f\n", $1 - h / t}'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

loop_run() {  # loop_run TEMPO ATTEMPT
  local tempo=$1 attempt=$2 rec=$E2E_DIR/loop-$1.wav
  local period; period=$(awk -v b="$BEAT_S" -v t="$tempo" 'BEGIN{printf "%.9f", b / t}')
  local LIMIT_MS=$LIMIT_MS
  [ "$tempo" = 1 ] || LIMIT_MS=$STRETCHED_LIMIT_MS
  local ref_bpm; ref_bpm=$(awk -v t="$tempo" 'BEGIN{printf "%g", 128 * t}')
  [ -f "$E2E_DIR/music/ref$ref_bpm.wav" ] || reference "$ref_bpm"
  rm -rf "$XDG_CACHE_HOME"
  tmux_start 160 48 "'$TAVRIN' '$E2E_DIR/music'"
  wait_screen "Deck A ⏹" || { bad "tavrin started"; return; }
  tmux_keys A; wait_screen "Load track → Deck A" > /dev/null
  tmux_keys -l "loop128"; tmux_keys Enter
  check "tempo $tempo: beat grid" wait_screen "loop128.wav 128.0 BPM" 20
  tmux_keys Z; wait_screen "Load track → Deck Z" > /dev/null
  tmux_keys -l "ref$ref_bpm.wav"; tmux_keys Enter
  wait_screen "ref$ref_bpm.wav" 20 > /dev/null
  oscsend localhost 9000 /deck/0/tempo f "$tempo"
  [ "$tempo" = 1 ] || check "tempo $tempo: tempo set" \
    wait_screen "(×$(awk -v t="$tempo" 'BEGIN{printf "%.3f", t}')" 3

  # Both start without sync: the test is of the loop, not of SyncPlay.
  tmux_keys z P
  wait_screen "Deck Z ▶" 5 > /dev/null
  tmux_keys a P
  check "tempo $tempo: plays" wait_screen "Deck A ▶" 5
  sleep 3.3  # somewhere inside a beat, past the first marks
  tmux_keys l
  check "tempo $tempo: the title shows the loop" wait_screen "Deck A ▶ LOOP 4 " 3
  sleep 0.5
  pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 \
    --format f32 "$rec" 2> /dev/null &
  local rec_pid=$!
  sleep "$(awk -v p="$period" 'BEGIN{print 4 * p * 8.5 + 1}')"  # 8 turns and some
  kill "$rec_pid"; wait "$rec_pid" 2> /dev/null || true
  local log_copy=$E2E_DIR/tavrin-$tempo.log
  cp /tmp/tavrin.log "$log_copy" 2> /dev/null || : > "$log_copy"

  # The loop's length keys on screen, then off.
  tmux_keys a "("
  check "tempo $tempo: ( halves an active loop" wait_screen "Deck A ▶ LOOP 2 " 3
  tmux_keys l
  check "tempo $tempo: l ends the loop" wait_gone "LOOP 2" 3
  tmux_keys q; tmux_kill

  # The clicks of the recording, the first and last half second left out
  # (pw-record's start and end).
  times_of "$rec" 1000 "$tempo" | awk '$1 > 0.5' | head -n -1 > "$E2E_DIR/beats.txt"
  times_of "$rec" 3000 "$tempo" | awk '$1 > 0.5' | head -n -1 > "$E2E_DIR/marks.txt"
  times_of "$rec" 2000 1 > "$E2E_DIR/ref.txt"
  local n span
  n=$(wc -l < "$E2E_DIR/beats.txt")
  # Stalls of the whole graph: a Z interval off by more than a millisecond,
  # as "start end". The recording itself jumps there (a click can be cut or
  # lost), so what lies within 50 ms of one is not measured; a deck that
  # comes out of a stall moved against the other still shows in every beat
  # after it.
  awk -v p="$period" 'NR > 1 { d = $1 - last - p; if (d * d > 1e-6) print last, $1 } { last = $1 }' \
    "$E2E_DIR/ref.txt" > "$E2E_DIR/stalls.txt"
  local stall_list; stall_list=$(tr '\n' ' ' < "$E2E_DIR/stalls.txt")
  # near FROM TO: 1 when [FROM, TO] comes within 50 ms of a stall.
  local near='function near(a, b,   j) { for (j = 1; j < ns; j += 2) if (a < st[j + 1] + 0.05 && b > st[j] - 0.05) return 1; return 0 }'
  # Each A click against its nearest Z click: the offset and the Z click's
  # index. The offsets must all be one (within the limit), the indices one
  # apart from click to click (none lost, none added) unless a stall lies
  # between the two clicks.
  awk -v stalls="$stall_list" "$near"'
       BEGIN { ns = split(stalls, st, " ") }
       FNR == NR { r[++m] = $1; next }
       near($1, $1) { next }
       { best = 1e9; for (j = 1; j <= m; j++) { d = $1 - r[j]; if (d * d < best * best) { best = d; bj = j } }
         printf "%.9f %d %.6f\n", best, bj, $1 }' "$E2E_DIR/ref.txt" "$E2E_DIR/beats.txt" > "$E2E_DIR/grid.txt"
  local phase worst lost
  phase=$(cut -d' ' -f1 "$E2E_DIR/grid.txt" | median)
  worst=$(awk -v m="$phase" '{ d = $1 - m; if (d < 0) d = -d; if (d > w) w = d } END { printf "%.3f", w * 1000 }' \
    "$E2E_DIR/grid.txt")
  lost=$(awk -v stalls="$stall_list" "$near"'
    BEGIN { ns = split(stalls, st, " ") }
    NR > 1 && $2 != last + 1 && !near(at, $3) { n++ } { last = $2; at = $3 } END { print n + 0 }' \
    "$E2E_DIR/grid.txt")
  span=$(awk -v p="$period" 'NR == 1 { a = $1 } END { printf "%.1f", ($1 - a) / p / 4 }' "$E2E_DIR/beats.txt")
  # Marks: every one but those of the last turn has another 4 beats later,
  # counted on the Z clicks (so a stall of the graph moves nothing); a mark
  # whose 4 beats take in a stall is not counted.
  local marks unmatched
  read -r marks unmatched < <(awk -v p="$period" -v l="$MARK_LIMIT_MS" -v stalls="$stall_list" "$near"'
    BEGIN { ns = split(stalls, st, " ") }
    FNR == NR { r[++n] = $1; next }
    {
      j = 0; for (i = 1; i <= n; i++) if (r[i] <= $1) j = i
      if (j > 0) { m[++k] = j + ($1 - r[j]) / p; t[k] = $1 }
    }
    END {
      for (i = 1; i <= k; i++) {
        if (m[i] > m[k] - 4 + 0.1) continue
        if (near(t[i], t[i] + 4 * p)) continue
        counted++
        ok = 0
        for (j = i + 1; j <= k; j++) { d = (m[j] - m[i] - 4) * p; if (d < 0) d = -d; if (d * 1000 <= l) ok = 1 }
        if (!ok) bad++
      }
      print counted + 0, bad + 0
    }' "$E2E_DIR/ref.txt" "$E2E_DIR/marks.txt")
  # Just before every beat: no click, no gap.
  awk -v p="$period" -v stalls="$stall_list" "$near"'
    BEGIN { ns = split(stalls, st, " ") }
    !near($1 - p, $1) { print }' "$E2E_DIR/beats.txt" > "$E2E_DIR/clean.txt"
  "$SEAMS" "$rec" "$E2E_DIR/clean.txt" > "$E2E_DIR/seams.txt"
  local hf_median rms_median hf_ratio rms_ratio
  hf_median=$(sed 's/.*hf=\([0-9.e-]*\).*/\1/' "$E2E_DIR/seams.txt" | median)
  rms_median=$(sed 's/.*rms=//' "$E2E_DIR/seams.txt" | median)
  hf_ratio=$(sed 's/.*hf=\([0-9.e-]*\).*/\1/' "$E2E_DIR/seams.txt" |
    awk -v m="$hf_median" '$1 > x { x = $1 } END { printf "%.2f", x / (m > 1e-7 ? m : 1e-7) }')
  rms_ratio=$(sed 's/.*rms=//' "$E2E_DIR/seams.txt" |
    awk -v m="$rms_median" 'NR == 1 || $1 < x { x = $1 } END { printf "%.2f", x / (m > 1e-9 ? m : 1e-9) }')
  [ -n "${LOOP_DEBUG:-}" ] && { echo "grid:"; cat "$E2E_DIR/grid.txt"; echo "seams:"; cat "$E2E_DIR/seams.txt"; }
  echo "loop tempo $tempo: clicks=$n turns=$span worst_ms=$worst lost=$lost marks=$marks unmatched=$unmatched" \
    "hf_max/median=$hf_ratio rms_min/median=$rms_ratio stalls=$(wc -l < "$E2E_DIR/stalls.txt")"
  [ -s "$E2E_DIR/stalls.txt" ] && echo "loop tempo $tempo: stalls (start end):" $stall_list

  local good=1
  awk -v w="$worst" -v l="$LIMIT_MS" -v s="$span" 'BEGIN{exit !(w <= l && s >= 8)}' || good=0
  [ "$lost" = 0 ] && [ "$unmatched" = 0 ] && [ "$marks" -ge 5 ] || good=0
  # Repeats, only when the machine demonstrably lost graph cycles during
  # the run (the log says so, or the reference deck's clicks jump): a steady
  # fault fails every time.
  if [ "$good" = 0 ] && [ "$attempt" -lt 3 ] &&
    { grep -q "missed .* ms of graph cycles" "$log_copy" || [ -s "$E2E_DIR/stalls.txt" ]; }; then
    echo "loop tempo $tempo: the machine lost graph cycles during this run; measuring once more"
    return 1
  fi
  check "tempo $tempo: 8 turns recorded ($span)" awk -v s="$span" 'BEGIN{exit !(s >= 8)}'
  check "tempo $tempo: every click within $LIMIT_MS ms of the grid ($worst ms)" \
    awk -v v="$worst" -v l="$LIMIT_MS" 'BEGIN{exit !(v <= l)}'
  check "tempo $tempo: no beat lost or added ($lost)" test "$lost" = 0
  check "tempo $tempo: the marks come round every 4 beats ($marks marks counted, $unmatched not)" \
    test "$marks" -ge 5 -a "$unmatched" = 0
  # A seam that clicked would stand out from the other beats' quiet lead-in
  # many times over; a gap is silence. (The stretched steady tone itself
  # wanders in level by up to about half from beat to beat.)
  check "tempo $tempo: no click around any beat (largest/median $hf_ratio)" \
    awk -v v="$hf_ratio" 'BEGIN{exit !(v <= 3)}'
  check "tempo $tempo: no gap before any beat (lowest/median $rms_ratio)" \
    awk -v v="$rms_ratio" 'BEGIN{exit !(v >= 0.25)}'
}

for tempo in ${LOOP_TEMPOS:-1 0.9}; do
  loop_run "$tempo" 1 || loop_run "$tempo" 2 || loop_run "$tempo" 3
done
finish
