#!/usr/bin/env bash
# SyncPlay end to end: two click tracks of different timbres (master 1 kHz,
# slave 3 kHz with a 60 Hz kick under every click) played through a private
# PipeWire server. The master plays; Space on the other deck arms it; in the
# recording of the sink the slave's first click must land on a master bar line,
# stay with the master's clicks for 16 bars, and have its kick cut for three
# bars and back over the fourth.
#   sync_test.sh BUILD_DIR [--report FILE]   (FILE gets one line per pair)
# The clicks are measured in the recording (tools/wav_probe.cpp), so what is
# checked is what a listener hears: stretcher latency and buffering included.
source "$(dirname "$0")/lib.sh"
report=${3:-}
[ "${2:-}" = "--report" ] || report=""
PROBE=$E2E_BUILD/tests/wav_probe

start_pipewire
mkdir -p "$E2E_DIR/music"

sync_pair() {  # sync_pair MASTER_BPM SLAVE_BPM ATTEMPT
  local mb=$1 sb=$2 attempt=$3 rec=$E2E_DIR/sync-$1-$2.wav
  "$PROBE" clicks "$E2E_DIR/music/master$mb.wav" "$mb" 1000 75
  "$PROBE" clicks "$E2E_DIR/music/slave$sb.wav" "$sb" 3000 75 60
  rm -rf "$XDG_CACHE_HOME"

  tmux_start 160 48 "'$TAVRIN' '$E2E_DIR/music'"
  wait_screen "Deck A ⏹" || { bad "tavrin started"; return; }
  tmux_keys A; wait_screen "Load track → Deck A" > /dev/null
  tmux_keys -l "master$mb"; tmux_keys Enter
  check "$mb/$sb: master beat grid" wait_screen "master$mb.wav $mb.0 BPM" 20
  tmux_keys Z; wait_screen "Load track → Deck Z" > /dev/null
  tmux_keys -l "slave$sb"; tmux_keys Enter
  check "$mb/$sb: slave beat grid" wait_screen "slave$sb.wav $sb.0 BPM" 20

  tmux_keys a Space
  check "$mb/$sb: master plays" wait_screen "★ Deck A ▶" 5
  sleep 1.3  # somewhere inside a bar
  pw-record --target test-sink -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 \
    --format f32 "$rec" 2> /dev/null &
  local rec_pid=$!
  sleep 0.5
  tmux_keys z Space
  check "$mb/$sb: slave armed" wait_screen "Deck Z ⏳" 3
  check "$mb/$sb: slave starts" wait_screen "Deck Z ▶" 5
  check "$mb/$sb: slave shows its bass cut" wait_screen "BASS CUT" 2
  # The slave's tempo now matches the master's BPM, on screen too.
  check "$mb/$sb: slave shows matched tempo" wait_screen "(×$(awk -v m="$mb" -v s="$sb" 'BEGIN{printf "%.3f", m/s}') = $mb.0)" 2
  sleep $(awk -v m="$mb" 'BEGIN{print 16*4*60/m + 2}')
  check "$mb/$sb: bass cut over after its bars" wait_gone "BASS CUT" 1
  kill "$rec_pid"; wait "$rec_pid" 2> /dev/null || true
  tmux_keys q; tmux_kill

  "$PROBE" onsets "$rec" 1000 > "$E2E_DIR/m.txt"
  "$PROBE" onsets "$rec" 3000 > "$E2E_DIR/s.txt"
  # Offsets of the slave's clicks against the nearest master click, over 16 bars.
  local result
  result=$(awk -v mb="$mb" '
    FNR == NR { split($1, a, "="); split($2, b, "="); mt[++m] = a[2]; ml[m] = b[2]; if (b[2] > top) top = b[2]; next }
    { split($1, a, "="); st[++s] = a[2] }
    END {
      if (m < 8 || s < 8) { print "error=few-onsets m=" m " s=" s; exit }
      beat = 60 / mb
      for (i = 1; i <= s; i++) {
        if (st[i] > st[1] + 64 * beat - beat / 2) break
        best = 1e9
        for (j = 1; j <= m; j++) { d = st[i] - mt[j]; if (d * d < best * best) { best = d; bj = j } }
        if (i == 1) { start = best; bar = (ml[bj] > 0.7 * top) }
        off[i] = best
        if (best * best > worst * worst) worst = best
        n = i
      }
      # When the test machine (a container on a shared VM) stalls, the sound
      # server can lose a graph cycle of one stream, which shifts that deck by
      # a buffer for good: a jump of more than 8 ms between neighbouring
      # clicks, which a tempo mismatch cannot make without making it at every
      # click. Up to two such jumps are taken out; drift is how far the median
      # offset of each bar (four clicks, so one misread onset does not count)
      # then moves from that of the first.
      prev = off[1]
      for (i = 2; i <= n; i++) {
        d = off[i] - prev; prev = off[i]
        if (d * d > 0.008 * 0.008) { jumps++; shift += d; jump_ms = jump_ms sprintf("%s%+.1f@%d", jumps > 1 ? "," : "", d * 1000, i) }
        off[i] -= shift
      }
      for (bar_i = 0; bar_i * 4 + 4 <= n; bar_i++) {
        for (k = 1; k <= 4; k++) v[k] = off[bar_i * 4 + k]
        for (x = 1; x <= 4; x++) for (y = x + 1; y <= 4; y++) if (v[y] < v[x]) { t = v[x]; v[x] = v[y]; v[y] = t }
        med = (v[2] + v[3]) / 2
        if (bar_i == 0) first = med
        d = med - first; if (d < 0) d = -d
        if (d > drift) drift = d
      }
      if (jumps > 2) drift = 1  # a tempo fault, not lost cycles
      printf "start_ms=%.1f bar_line=%d max_ms=%.1f drift_ms=%.1f clicks=%d jumps=%d %s\n", start * 1000, bar, worst * 1000, drift * 1000, n, jumps, jump_ms
    }' "$E2E_DIR/m.txt" "$E2E_DIR/s.txt")
  echo "sync $mb/$sb: $result"
  [ -n "$report" ] && echo "$mb/$sb $result" >> "$report"
  local start bar drift
  start=$(sed -n 's/.*start_ms=\([-0-9.]*\).*/\1/p' <<< "$result")
  bar=$(sed -n 's/.*bar_line=\([01]\).*/\1/p' <<< "$result")
  drift=$(sed -n 's/.*drift_ms=\([-0-9.]*\).*/\1/p' <<< "$result")
  # A run with more lost cycles than that is repeated once; a steady fault
  # fails both times.
  if [ "$attempt" = 1 ] && ! { [ "$bar" = 1 ] && awk -v a="$start" -v d="$drift" 'BEGIN{exit !(a < 30 && a > -30 && d < 10)}'; }; then
    echo "sync $mb/$sb: timing off, measuring once more"
    return 1
  fi
  check "$mb/$sb: slave starts on a master bar line" test "$bar" = 1
  check "$mb/$sb: start offset under 30 ms ($start)" awk -v v="$start" 'BEGIN{exit !(v < 30 && v > -30)}'
  check "$mb/$sb: drift over 16 bars under 10 ms ($drift)" awk -v v="$drift" 'BEGIN{exit !(v < 10)}'

  # The slave's kick: cut for three bars, back after the fourth.
  local s0 beat cut full
  s0=$(head -1 "$E2E_DIR/s.txt" | sed 's/t=\([0-9.]*\).*/\1/')
  beat=$(awk -v m="$mb" 'BEGIN{print 60/m}')
  cut=$("$PROBE" band "$rec" 60 "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*0.5}')" \
        "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*11.5}')" | sed 's/rms=//')
  full=$("$PROBE" band "$rec" 60 "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*16.5}')" \
         "$(awk -v a="$s0" -v b="$beat" 'BEGIN{print a+b*27.5}')" | sed 's/rms=//')
  echo "sync $mb/$sb: kick rms during cut $cut, after $full"
  check "$mb/$sb: bass cut for the first three bars" awk -v c="$cut" -v f="$full" 'BEGIN{exit !(c < 0.2 * f && f > 0.01)}'
}

sync_pair 120 126 1 || sync_pair 120 126 2
sync_pair 128 124 1 || sync_pair 128 124 2
finish
