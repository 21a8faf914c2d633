#!/usr/bin/env bash
# SyncPlay end to end: two click tracks of different timbres (master 1 kHz,
# slave 3 kHz with a 60 Hz kick under every click) played through a private
# PipeWire server, at slave/master tempo ratios of about 0.67, 0.95, 1.05,
# 1.3 and 1.92.
# The master plays; Space on the other deck arms it; in the recording of the
# sink the slave's first click must land on a master bar line within 2 ms,
# stay within 2 ms of the master's clicks for 16 bars, and have its kick cut
# for three bars and back after the fourth. Then the whole program is stopped
# (SIGSTOP) forty times for 50-120 ms, and the sound server as often between
# them (a graph that stalls and catches up asks a deck twice for one cycle
# now and then), while the pair plays: the pair's offset afterwards must be
# within 2 ms of before. That pair's slave is a 48 kHz track, which the
# stretcher resamples as well.
#   sync_test.sh BUILD_DIR [--report FILE]   (FILE gets one line per pair)
# Clicks are located in the recording (tools/wav_probe.cpp `attacks`: the
# band's level in a 1 ms window at every sample, where each burst first
# reaches a tenth of its peak, less the rise of a click to that level at the
# deck's tempo), so what is checked is where a listener hears each beat start:
# stretcher, buffering and graph included.
source "$(dirname "$0")/lib.sh"
report=${3:-}
[ "${2:-}" = "--report" ] || report=""
PROBE=$E2E_BUILD/tests/wav_probe
# A slave slowed to tempo 0.81 or less, or sped up by 1.02 or more, is
# steered onto its own beats (dsp::HopLock); every pair is held to 2 ms.
LIMIT_MS=2
export TAVRIN_LOG=warn,tavrin::audio=info
RISE_S=$(awk 'BEGIN{print atan2(0.1, sqrt(0.99)) / 3.14159265 * 0.015}')  # a 15 ms click to a tenth of its peak

start_pipewire
mkdir -p "$E2E_DIR/music"

tavrin_pid() {  # the tavrin process in the pane (the pane's shell may exec it)
  local p; p=$(pane_var pane_pid)
  if [ "$(cat "/proc/$p/comm" 2> /dev/null)" = tavrin ]; then echo "$p"; return; fi
  for c in $(cat "/proc/$p/task/$p/children" 2> /dev/null); do
    [ "$(cat "/proc/$c/comm" 2> /dev/null)" = tavrin ] && echo "$c" && return
  done
}

# Beat times of one deck in a recording: burst attacks less a click's rise at its tempo.
beats() {  # beats FILE FREQ TEMPO > times
  "$PROBE" attacks "$1" "$2" | sed 's/t=\([0-9.]*\).*/\1/' | awk -v h="$RISE_S" -v t="$3" '{printf "%.6f\n", $1 - h / t}'
}
# Offsets in ms of each slave beat against the nearest master beat, with
# the master beat's index (0 = the first) and whether the recording skipped
# next to that master beat, one per line: "offset index skipped". When the
# whole machine stops for longer than a graph cycle (seen here: 20-230 ms
# with every thread, real-time ones included, held up at once), the server
# moves its clock on by the time lost and every stream and the recording skip
# it together: the master's own clicks then sit other than one beat apart,
# and a click that falls in the gap is cut and misread.
offsets() {  # offsets MASTER_TIMES SLAVE_TIMES MASTER_BEAT_S
  awk -v T="$3" 'FNR == NR { m[++n] = $1; next }
       { best = 1e9; for (j = 1; j <= n; j++) { d = $1 - m[j]; if (d * d < best * best) { best = d; bj = j } }
         skipped = (bj > 1 && (m[bj] - m[bj - 1] - T) ^ 2 > 1e-6) || (bj < n && (m[bj + 1] - m[bj] - T) ^ 2 > 1e-6)
         printf "%.3f %d %d\n", best * 1000, bj - 1, skipped }' "$1" "$2"
}
# A skip that falls between two clicks moves both decks alike and leaves
# their offset as it was, so only a click that is out of its limit is left
# out of the judgement, and only when it sits next to a skip that tavrin
# itself logged (missed cycles), and only this many of the 64.
MAX_SKIPPED_CLICKS=8

sync_pair() {  # sync_pair MASTER_BPM SLAVE_BPM STALLS ATTEMPT
  local mb=$1 sb=$2 stalls=$3 attempt=$4 rec=$E2E_DIR/sync-$1-$2.wav
  local label=$mb/$sb
  [ "$SLAVE_RATE" = 44100 ] || label="$mb/$sb ($SLAVE_RATE Hz slave)"
  local tempo; tempo=$(awk -v m="$mb" -v s="$sb" 'BEGIN{printf "%.6f", m/s}')
  local secs; secs=$(awk -v m="$mb" -v st="$stalls" 'BEGIN{print int(24*4*60/m + (st ? 40 : 0) + 15)}')
  "$PROBE" clicks "$E2E_DIR/music/master$mb.wav" "$mb" 1000 "$secs"
  "$PROBE" clicks "$E2E_DIR/music/slave$sb.wav" "$sb" 3000 "$secs" 60 "$SLAVE_RATE"
  rm -rf "$XDG_CACHE_HOME"

  tmux_start 160 48 "'$TAVRIN' '$E2E_DIR/music'"
  wait_screen "Deck A ⏹" || { bad "tavrin started"; return; }
  tmux_keys A; wait_screen "Load track → Deck A" > /dev/null
  tmux_keys -l "master$mb"; tmux_keys Enter
  check "$label: master beat grid" wait_screen "master$mb.wav $mb.0 BPM" 20
  tmux_keys Z; wait_screen "Load track → Deck Z" > /dev/null
  tmux_keys -l "slave$sb"; tmux_keys Enter
  check "$label: slave beat grid" wait_screen "slave$sb.wav $sb.0 BPM" 20

  tmux_keys a Space
  check "$label: master plays" wait_screen "★ Deck A ▶" 5
  sleep 1.3  # somewhere inside a bar
  pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 \
    --format f32 "$rec" 2> /dev/null &
  local rec_pid=$!
  sleep 0.5
  tmux_keys z Space
  check "$label: slave armed" wait_screen "Deck Z ⏳" 3
  check "$label: slave starts" wait_screen "Deck Z ▶" 5
  check "$label: slave shows its bass cut" wait_screen "BASS CUT" 2
  check "$label: slave shows matched tempo" wait_screen "(×$(awk -v t="$tempo" 'BEGIN{printf "%.3f", t}') = $mb.0)" 2
  local bars16; bars16=$(awk -v m="$mb" 'BEGIN{print 16*4*60/m + 1}')
  sleep "$bars16"
  check "$label: bass cut over after its bars" wait_gone "BASS CUT" 1
  local stall_at=""
  # What the log says of the 16 bars before any stall of our own.
  local played_log=$E2E_DIR/tavrin-$mb-$sb-played.log
  cp /tmp/tavrin.log "$played_log" 2> /dev/null || : > "$played_log"
  if [ "$stalls" -gt 0 ]; then
    local pid server_pid; pid=$(tavrin_pid)
    read -r server_pid _ < "$E2E_PW_DIR/pids"
    stall_at=$(awk -v r="$(date +%s.%N)" 'BEGIN{print r}')
    for ((i = 0; i < stalls; i++)); do
      kill -STOP "$pid"
      sleep "$(awk -v i="$i" 'BEGIN{srand(i); printf "%.3f", 0.05 + 0.07 * rand()}')"
      kill -CONT "$pid"
      sleep 0.25
      kill -STOP "$server_pid"
      sleep "$(awk -v i="$i" 'BEGIN{srand(i + 100); printf "%.3f", 0.05 + 0.07 * rand()}')"
      kill -CONT "$server_pid"
      sleep 0.25
    done
    sleep "$(awk -v m="$mb" 'BEGIN{print 8*4*60/m + 1}')"
  fi
  kill "$rec_pid"; wait "$rec_pid" 2> /dev/null || true
  local log_copy=$E2E_DIR/tavrin-$mb-$sb-$stalls.log
  cp /tmp/tavrin.log "$log_copy" 2> /dev/null || : > "$log_copy"
  tmux_keys q; tmux_kill

  beats "$rec" 1000 1 > "$E2E_DIR/m.txt"
  beats "$rec" 3000 "$tempo" > "$E2E_DIR/s.txt"
  offsets "$E2E_DIR/m.txt" "$E2E_DIR/s.txt" "$(awk -v m="$mb" 'BEGIN{print 60/m}')" > "$E2E_DIR/off.txt"
  # Start: the first slave click against its master click (a bar line: index
  # divisible by 4 counted from the master's first click in the recording is
  # not known, so the master click must be a loud one, as bar lines are).
  local start bar worst n skipped=0 judged=$E2E_DIR/judged.txt
  # The first 16 bars; without missed cycles in the log every click counts.
  if grep -q "missed .* ms of graph cycles" "$played_log"; then
    awk -v l="$LIMIT_MS" 'NR <= 64 { print ($3 && $1 * $1 > l * l ? "skipped" : $1) }' "$E2E_DIR/off.txt" > "$judged"
    skipped=$(grep -c skipped "$judged" || true)
  else
    awk 'NR <= 64 { print $1 }' "$E2E_DIR/off.txt" > "$judged"
  fi
  start=$(awk 'NR == 1 {print $1}' "$judged")
  bar=$("$PROBE" centres "$rec" 1000 | awk -v i="$(awk 'NR == 1 {print $2}' "$E2E_DIR/off.txt")" '
    { l[NR - 1] = substr($2, 7) + 0; if (l[NR - 1] > top) top = l[NR - 1] } END { print (l[i] > 0.7 * top) ? 1 : 0 }')
  # Largest offset over the first 16 bars (64 clicks).
  worst=$(awk '$1 != "skipped" { v = $1 < 0 ? -$1 : $1; if (v > w) w = v } END { printf "%.2f", w }' "$judged")
  n=$(wc -l < "$judged")
  local result="start_ms=$start bar_line=$bar max_ms=$worst clicks=$n skipped_clicks=$skipped"
  local shift_ms=""
  if [ "$stalls" -gt 0 ]; then
    # Median offset of the 16 clicks before the stalls against the last 16.
    local before after total
    median16() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (v[8] + v[9]) / 2 }'; }
    total=$(wc -l < "$E2E_DIR/off.txt")
    before=$(sed -n '33,48p' "$E2E_DIR/off.txt" | cut -d' ' -f1 | median16)
    after=$(tail -n 16 "$E2E_DIR/off.txt" | cut -d' ' -f1 | median16)
    shift_ms=$(awk -v a="$before" -v b="$after" 'BEGIN{printf "%.2f", b - a}')
    [ "$total" -ge 64 ] || shift_ms=99
    local warned; warned=$(grep -c "missed .* ms of graph cycles" "$log_copy" || true)
    result="$result stalls=$stalls shift_ms=$shift_ms missed_cycle_warnings=$warned"
  fi
  echo "sync $label (tempo $tempo): $result"
  [ -n "$report" ] && echo "$label $result" >> "$report"

  local good=1
  [ "$bar" = 1 ] || good=0
  [ "$skipped" -le "$MAX_SKIPPED_CLICKS" ] || good=0
  awk -v a="$start" -v w="$worst" -v l="$LIMIT_MS" 'BEGIN{exit !(a != "skipped" && a * a <= l * l && w <= l)}' || good=0
  # One repeat, only when the machine demonstrably lost graph cycles while
  # the pair played before any stall of our own (the log says so) and that
  # part failed: a steady fault fails both times. A pair moved by our own
  # stalls is never repeated.
  if [ "$good" = 0 ] && [ "$attempt" = 1 ] && grep -q "missed .* ms of graph cycles" "$played_log"; then
    echo "sync $label: the machine lost graph cycles during this run; measuring once more"
    return 1
  fi
  check "$label: slave starts on a master bar line" test "$bar" = 1
  check "$label: at most $MAX_SKIPPED_CLICKS of 64 clicks left out for a skip of the whole graph ($skipped)" \
    test "$skipped" -le "$MAX_SKIPPED_CLICKS"
  check "$label: start within $LIMIT_MS ms of the bar line ($start ms)" \
    awk -v v="$start" -v l="$LIMIT_MS" 'BEGIN{exit !(v != "skipped" && v * v <= l * l)}'
  check "$label: within $LIMIT_MS ms of the master for 16 bars (largest $worst ms)" \
    awk -v v="$worst" -v l="$LIMIT_MS" 'BEGIN{exit !(v <= l)}'
  if [ -n "$shift_ms" ]; then
    check "$label: $stalls stalls move the pair by at most $LIMIT_MS ms ($shift_ms ms)" \
      awk -v v="$shift_ms" -v l="$LIMIT_MS" 'BEGIN{exit !(v * v <= l * l)}'
  fi

  # The slave's kick: cut for three bars, back after the fourth.
  local s0 beat cut full
  s0=$(head -1 "$E2E_DIR/s.txt")
  beat=$(awk -v m="$mb" 'BEGIN{print 60/m}')
  cut=$("$PROBE" band "$rec" 60 "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*0.5}')" \
        "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*11.5}')" | sed 's/rms=//')
  full=$("$PROBE" band "$rec" 60 "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*16.5}')" \
         "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*27.5}')" | sed 's/rms=//')
  echo "sync $label: kick rms during cut $cut, after $full"
  check "$label: bass cut for the first three bars" awk -v c="$cut" -v f="$full" 'BEGIN{exit !(c < 0.2 * f && f > 0.01)}'
}

# SYNC_PAIRS="MASTER:SLAVE:STALLS[:SLAVE_RATE_HZ] ..." runs only those pairs.
# Slave tempo 0.67, 0.95, 1.3, 1.92, and stalled with a 48 kHz slave
# (resampled as well as stretched).
pairs=${SYNC_PAIRS:-"116:174:0 120:126:0 118:112:0 156:120:0 196:102:0 120:126:40:48000"}
for p in $pairs; do
  IFS=: read -r mb sb st rate <<< "$p"
  SLAVE_RATE=${rate:-44100}
  sync_pair "$mb" "$sb" "$st" 1 || sync_pair "$mb" "$sb" "$st" 2
done
finish
