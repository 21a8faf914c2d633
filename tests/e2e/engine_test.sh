#!/usr/bin/env bash
# The audio engine against a private PipeWire server: four nodes with their
# names and properties, a generated tone that reaches the sink at the right
# frequency and level, pitch +12 doubling it, pause giving silence, and the
# measured latency from Play to first sound. Also without any server: the
# engine logs that it cannot reach one and the program goes on.
#
#   engine_test.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: engine_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
driver="$build/tests/engine_driver"
analyze="$build/tests/wav_analyze"
for p in "$driver" "$analyze"; do [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }; done
for p in jq pw-dump pw-record; do command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }; done

dir=$(mktemp -d /tmp/tavrin-engine-e2e.XXXXXX)
driver_pid=""; rec_pid=""
cleanup() {
	exec 3>&- 2>/dev/null || true
	[ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null || true
	[ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
	"$here/pw-env.sh" stop "$dir" >/dev/null 2>&1 || true
	if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
	if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# --- no server: the failure goes to the log, nothing to the terminal ---------
mkdir -m 700 "$dir/none"
printf 'tone A 1000 1 0.5\nplay A\nsleep 3\nquit\n' |
	env -u PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR="$dir/none" XDG_RUNTIME_DIR="$dir/none" \
	"$driver" "$dir/none.log" >"$dir/none.out" 2>"$dir/none.err"
check "without a server the log says so" \
	grep -q "ERROR tavrin::audio: No sound: cannot reach PipeWire (Creation failed)" "$dir/none.log"
check "without a server nothing reaches stderr" test ! -s "$dir/none.err"

# --- private server -----------------------------------------------------------
eval "$("$here/pw-env.sh" start "$dir")"
rate=${PW_TEST_RATE:-48000}
sink=${PW_TEST_SINK:-test-sink}

mkfifo "$dir/cmds"
"$driver" "$dir/engine.log" <"$dir/cmds" >"$dir/driver.out" 2>"$dir/driver.err" &
driver_pid=$!
exec 3>"$dir/cmds"
say() { echo "$*" >&3; }
wait_line() {  # wait_line TEXT SECONDS
	local deadline=$(( $(date +%s) + $2 ))
	until grep -q "$1" "$dir/driver.out"; do
		[ "$(date +%s)" -lt "$deadline" ] || return 1
		sleep 0.1
	done
}

say "tone A 1000 40 0.5"
say "wait-ready 120"
wait_line '^ready$' 130 || { echo "engine never started"; cat "$dir/driver.out" "$dir/engine.log"; exit 1; }
sleep 0.5

pw-dump >"$dir/dump.json"
node_ok() {  # node_ok LETTER
	local l=$1 lower; lower=$(echo "$1" | tr 'A-Z' 'a-z')
	jq -e --arg n "tavrin.deck.$lower" --arg m "tavrin-deck-$l" '
		[.[] | select(.type == "PipeWire:Interface:Node") | .info.props
		 | select(."node.name" == $n and ."media.name" == $m and ."media.type" == "Audio"
		          and ."media.category" == "Playback" and ."media.role" == "Music"
		          and ."application.name" == "tavrin")] | length == 1' "$dir/dump.json" >/dev/null
}
linked_to_sink() {  # linked_to_sink LETTER
	local lower; lower=$(echo "$1" | tr 'A-Z' 'a-z')
	jq -e --arg n "tavrin.deck.$lower" --arg s "$sink" '
		(map(select(.type == "PipeWire:Interface:Node")) | map({key: (.id|tostring), value: .info.props."node.name"}) | from_entries) as $names
		| [.[] | select(.type == "PipeWire:Interface:Link") | .info
		   | select($names[(."output-node-id"|tostring)] == $n and $names[(."input-node-id"|tostring)] == $s)]
		| length >= 1' "$dir/dump.json" >/dev/null
}
for l in A Z S X; do
	check "node tavrin.deck.$l has its name and properties" node_ok "$l"
	check "deck $l is linked to the default sink" linked_to_sink "$l"
done

# Where the server could raise its own data thread to real-time priority (as
# root, or with RLIMIT_RTPRIO), the thread that renders our streams must be
# real-time too: at normal priority it loses cycles whenever the machine is busy.
rt_threads() { ps -Lo cls= -p "$1" | grep -cE 'FF|RR' || true; }
read -r server_pid _ <"$dir/pids"
if [ "$(rt_threads "$server_pid")" -gt 0 ]; then
	check "the streams are rendered on a real-time thread" test "$(rt_threads "$driver_pid")" -gt 0
else
	echo "skip the server has no real-time thread here, so neither can we"
fi

# --- tone, pitch +12, pause ---------------------------------------------------
pw-record --target "$sink" -P '{ stream.capture.sink = true }' --rate "$rate" --channels 2 --format f32 \
	"$dir/rec.wav" 2>"$dir/rec.err" &
rec_pid=$!
sleep 1.0
say "play A"
sleep 3.5
say "pitch A 12"
sleep 3.5
say "pause A"
sleep 2.5
kill -INT "$rec_pid"; wait "$rec_pid" || true; rec_pid=""

"$analyze" "$dir/rec.wav" 0.2 >"$dir/windows.txt"
# A 0.5 sine at volume 0.8: RMS 0.5 x 0.8 / sqrt(2) = 0.283. Windows are
# classed as the tone, the octave, silence or other; the sequence must run
# silence, tone, octave, silence.
awk -v lo=0.251 -v hi=0.318 '
	{ t = $1; f = $2; r = $3
	  if (r < 0.0001) c = "silence"
	  else if (f > 990 && f < 1010 && r > lo && r < hi) c = "tone"
	  else if (f > 1980 && f < 2020 && r > 0.15) c = "octave"
	  else c = "other"
	  n[c]++
	  if (c != "other" && c != last) { seq = seq " " c; last = c }
	}
	END {
	  printf "windows: tone %d octave %d silence %d other %d; sequence:%s\n", n["tone"], n["octave"], n["silence"], n["other"], seq
	  ok = n["tone"] >= 12 && n["octave"] >= 12 && n["silence"] >= 8 && seq == " silence tone octave silence"
	  exit ok ? 0 : 1
	}' "$dir/windows.txt" >"$dir/verdict.txt" && tone_ok=1 || tone_ok=0
cat "$dir/verdict.txt"
check "the tone plays at 1000 Hz and level 0.28, an octave up with pitch +12, silent when paused" test "$tone_ok" = 1

# --- latency from Play to first sound (deck Z, fresh) --------------------------
# A deck that never played: its stretcher holds nothing from an earlier sound.
say "tone Z 440 10 0.5"
say "latency Z $sink"
wait_line '^latency' 30 || true
grep '^latency' "$dir/driver.out" || true
check "latency measured" grep -q '^latency_ms' "$dir/driver.out"

say "quit"
exec 3>&-
wait "$driver_pid" || true; driver_pid=""
check "the engine logged no error" bash -c "! grep -q ERROR '$dir/engine.log'"

if [ "$failures" -gt 0 ]; then
	echo "$failures check(s) failed; engine log:"; tail -n 20 "$dir/engine.log"; exit 1
fi
echo "all engine checks passed"
