#!/usr/bin/env bash
# pw-env.sh - run a private, headless PipeWire server + WirePlumber for tests.
#
#   pw-env.sh start [DIR]   start server + session manager, wait until the
#                                default sink is usable, print client env on stdout
#   pw-env.sh env   [DIR]   print the client env again
#   pw-env.sh status [DIR]  exit 0 if both processes are alive
#   pw-env.sh stop  [DIR]   stop only the PIDs recorded by 'start'
#
#   eval "$(pw-env.sh start "$(mktemp -d)")"   # then run clients in this shell
#
# DIR is required (or $PW_TEST_DIR). Everything (runtime socket,
# config, WirePlumber state, logs, pid file) lives under DIR.
# Tunables: PW_TEST_RATE (graph rate, default 48000), PW_TEST_SINK (sink
# node.name, default test-sink), PW_TEST_TIMEOUT (seconds, default 10).
# Needs: pipewire, pipewire-bin (pw-cli, pw-link, pw-metadata), wireplumber.
# Needs no D-Bus, systemd, sound card or desktop session.
set -euo pipefail

cmd=${1:-}
dir=${2:-${PW_TEST_DIR:-}}
[ -n "$dir" ] || { echo "usage: $0 start|stop|env|status DIR" >&2; exit 2; }
rate=${PW_TEST_RATE:-48000}
sink=${PW_TEST_SINK:-test-sink}
timeout=${PW_TEST_TIMEOUT:-10}

run="$dir/runtime"; cfg="$dir/config"; state="$dir/state"; logs="$dir/log"
pidfile="$dir/pids"

say() { echo "pw-env: $*" >&2; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

print_env() {
	echo "export PIPEWIRE_RUNTIME_DIR='$run'"
	echo "export PIPEWIRE_REMOTE='$run/pipewire-0'"
}

# Query the private server only (never a desktop or system-wide one).
pwq() { env -u PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR="$run" XDG_RUNTIME_DIR="$run" "$@"; }

# alive PID NAME: PID is still the program we started (guards against PID reuse)
# and has not exited. An exited daemon stays a zombie until init reaps it (that
# took 1-2 s here), so state Z counts as gone.
alive() {
	[ -n "$1" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ] || return 1
	local st; st=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
	[ -n "$st" ] && [ "$st" != Z ]
}

read_pids() {
	pw_pid=""; wp_pid=""
	if [ -f "$pidfile" ]; then read -r pw_pid wp_pid < "$pidfile" || true; fi
}

stop_pid() {  # stop_pid PID NAME
	local pid=$1 name=$2 i
	alive "$pid" "$name" || return 0
	kill -TERM "$pid" 2>/dev/null || return 0
	for i in $(seq 50); do alive "$pid" "$name" || return 0; sleep 0.1; done
	say "$name ($pid) ignored SIGTERM for 5s, sending SIGKILL"
	kill -KILL "$pid" 2>/dev/null || true
}

do_stop() {
	read_pids
	stop_pid "$wp_pid" wireplumber
	stop_pid "$pw_pid" pipewire
	rm -f "$pidfile" "$run/pipewire-0" "$run/pipewire-0.lock"
}

write_config() {
	mkdir -p "$run" "$cfg/wireplumber/main.lua.d" "$logs"
	chmod 700 "$run"
	rm -rf "$state"; mkdir -p "$state"   # fresh WirePlumber state every start

	# --- PipeWire server: protocol + adapter/link factories, no hardware -------
	cat > "$cfg/pipewire-test.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name   = pipewire-0
    link.max-buffers = 16
    default.clock.rate          = $rate
    default.clock.allowed-rates = [ $rate ]
    default.clock.min-quantum   = 16
    support.dbus = false   # no D-Bus: module-rt will not try rtkit
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    # realtime priority if permitted (root / RLIMIT_RTPRIO); else 2 warnings, normal scheduling
    { name = libpipewire-module-rt
      args = { nice.level = -11 }
      flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver  node.name = Dummy-Driver
               node.group = pipewire.dummy  priority.driver = 20000 } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver  node.name = Freewheel-Driver
               priority.driver = 19000  node.group = pipewire.freewheel
               node.freewheel = true } }
    # The sink under test. It is timer-driven, so it clocks the graph itself.
    # Capture what reaches it from its monitor ports (see pw-record below).
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "$sink"
          node.description = "Test Sink"
          media.class      = Audio/Sink
          audio.position   = [ FL FR ]
          monitor.channel-volumes = true
          monitor.passthrough     = true
      } }
]
EOF

	# --- WirePlumber: stock main + policy; bluetooth.lua dropped (no BlueZ, only warnings) --
	cat > "$cfg/wireplumber/wireplumber.conf" <<'EOF'
context.properties = {
  log.level = 2
  wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
EOF
	# Runs after the stock 50-*.lua settings and before 90-enable-all.lua.
	cat > "$cfg/wireplumber/main.lua.d/51-headless-test.lua" <<'EOF'
-- headless test server: without the first two lines WirePlumber 0.4.13 exits when no D-Bus
default_access.properties["enable-flatpak-portal"] = false  -- D-Bus portal
alsa_monitor.enabled = false         -- no sound card; its device reservation uses D-Bus
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
-- deterministic tests: do not restore volumes/targets remembered from earlier streams
stream_defaults.properties["restore-props"] = false
stream_defaults.properties["restore-target"] = false
EOF
}

wait_for() {  # wait_for DESCRIPTION PID NAME COMMAND...
	local what=$1 pid=$2 name=$3; shift 3
	local deadline=$(( $(date +%s) + timeout ))
	until "$@" >/dev/null 2>&1; do
		if ! alive "$pid" "$name"; then say "$name exited before $what; log:"; tail -n 20 "$logs/$name.log" >&2; return 1; fi
		if [ "$(date +%s)" -ge "$deadline" ]; then say "timeout waiting for $what"; return 1; fi
		sleep 0.05
	done
}

sink_ready() {  # (grep without -q: an early grep exit + pipefail could fail the check)
	pwq pw-link -i | grep -x "$sink:playback_FL" >/dev/null &&
	pwq pw-metadata -n default 0 default.audio.sink | grep "\"name\":\"$sink\"" >/dev/null
}

do_start() {
	local p
	for p in pipewire wireplumber pw-cli pw-link pw-metadata; do
		command -v "$p" >/dev/null || { say "missing $p (apt-get install pipewire pipewire-bin wireplumber)"; exit 1; }
	done
	read_pids
	if alive "$pw_pid" pipewire || alive "$wp_pid" wireplumber; then
		say "already running (pids $pw_pid $wp_pid) in $dir"; print_env; return 0
	fi
	write_config
	rm -f "$run/pipewire-0" "$run/pipewire-0.lock"
	local t0; t0=$(now)

	# No D-Bus, no desktop: drop session-bus and display variables on purpose.
	env -u DBUS_SESSION_BUS_ADDRESS -u PIPEWIRE_REMOTE -u DISPLAY -u WAYLAND_DISPLAY \
		XDG_RUNTIME_DIR="$run" PIPEWIRE_RUNTIME_DIR="$run" PIPEWIRE_CONFIG_DIR="$cfg" \
		pipewire -c pipewire-test.conf </dev/null >"$logs/pipewire.log" 2>&1 &
	pw_pid=$!
	echo "$pw_pid" > "$pidfile"
	if ! wait_for "server socket" "$pw_pid" pipewire pwq pw-cli info 0; then do_stop; exit 1; fi
	say "pipewire (pid $pw_pid) up after $(elapsed "$t0")s"

	env -u DBUS_SESSION_BUS_ADDRESS -u PIPEWIRE_REMOTE -u DISPLAY -u WAYLAND_DISPLAY \
		XDG_RUNTIME_DIR="$run" PIPEWIRE_RUNTIME_DIR="$run" \
		XDG_CONFIG_HOME="$cfg" XDG_STATE_HOME="$state" \
		wireplumber </dev/null >"$logs/wireplumber.log" 2>&1 &
	wp_pid=$!
	echo "$pw_pid $wp_pid" > "$pidfile"
	if ! wait_for "default sink '$sink'" "$wp_pid" wireplumber sink_ready; then do_stop; exit 1; fi
	say "wireplumber (pid $wp_pid) ready, default sink '$sink' at $rate Hz, total $(elapsed "$t0")s"
	say "capture: pw-record --target $sink -P '{ stream.capture.sink = true }' --rate $rate --channels 2 --format f32 out.wav"
	print_env
}

case "$cmd" in
	start) do_start ;;
	stop) do_stop; say "stopped ($dir)" ;;
	env) print_env ;;
	status)
		read_pids
		if alive "$pw_pid" pipewire && alive "$wp_pid" wireplumber; then
			say "running: pipewire $pw_pid, wireplumber $wp_pid"
		else
			say "not running"; exit 1
		fi ;;
	*) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac
