# Shared helpers for the whole-program tests (sourced, not run).
# Each test gets a scratch dir, a private tmux server and no sound server
# unless it starts one with pw-env.sh.
set -euo pipefail

E2E_BUILD=${1:?usage: $0 BUILD_DIR}
E2E_BUILD=$(cd "$E2E_BUILD" && pwd)
E2E_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TAVRIN=$E2E_BUILD/tavrin
E2E_DIR=$(mktemp -d /tmp/tavrin-e2e.XXXXXX)
E2E_TMUX=(tmux -L "tavrin-e2e-$$" -f /dev/null)
E2E_FAILS=0
E2E_PASSES=0

# No desktop sound server leaks into a test: an empty runtime dir unless
# pw-env.sh exports its own.
export XDG_RUNTIME_DIR=$E2E_DIR/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR || true
export XDG_CACHE_HOME=$E2E_DIR/cache
export HOME=$E2E_DIR/home
mkdir -p "$HOME"

e2e_cleanup() {
  "${E2E_TMUX[@]}" kill-server 2>/dev/null || true
  if [ -n "${E2E_PW_DIR:-}" ]; then "$E2E_TOP/tests/e2e/pw-env.sh" stop "$E2E_PW_DIR" 2>/dev/null || true; fi
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$E2E_DIR"
}
trap e2e_cleanup EXIT

ok() { echo "ok: $*"; E2E_PASSES=$((E2E_PASSES + 1)); }
bad() { echo "FAIL: $*"; E2E_FAILS=$((E2E_FAILS + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
finish() {
  echo "$E2E_PASSES passed, $E2E_FAILS failed"
  [ "$E2E_FAILS" -eq 0 ]
}

# Start a private sound server; exports its client environment.
start_pipewire() {
  E2E_PW_DIR=$E2E_DIR/pw
  mkdir -p "$E2E_PW_DIR"
  eval "$("$E2E_TOP/tests/e2e/pw-env.sh" start "$E2E_PW_DIR")"
  export XDG_RUNTIME_DIR=$PIPEWIRE_RUNTIME_DIR
}

# tmux_start COLS ROWS COMMAND: runs COMMAND in a fresh tmux window; the
# window stays after the command exits so its last screen can be read.
tmux_start() {
  local cols=$1 rows=$2; shift 2
  "${E2E_TMUX[@]}" new-session -d -s t -x "$cols" -y "$rows" \
    -e "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" -e "XDG_CACHE_HOME=$XDG_CACHE_HOME" -e "HOME=$HOME" \
    -e "PIPEWIRE_REMOTE=${PIPEWIRE_REMOTE:-}" -e "PIPEWIRE_RUNTIME_DIR=${PIPEWIRE_RUNTIME_DIR:-}" \
    -e "TAVRIN_LOG=${TAVRIN_LOG:-}" -e "TAVRIN_OSC_ALLOW=${TAVRIN_OSC_ALLOW:-}" "$*"
  "${E2E_TMUX[@]}" set-option -t t remain-on-exit on > /dev/null
}
tmux_keys() { "${E2E_TMUX[@]}" send-keys -t t "$@"; }
screen() { "${E2E_TMUX[@]}" capture-pane -p -t t; }
pane_var() { "${E2E_TMUX[@]}" display-message -p -t t "#{$1}"; }
tmux_kill() { "${E2E_TMUX[@]}" kill-session -t t 2>/dev/null || true; }

# wait_screen TEXT [SECONDS]: until the screen shows TEXT (fixed string).
wait_screen() {
  local text=$1 secs=${2:-10} i
  for ((i = 0; i < secs * 20; i++)); do
    if screen | grep -qF -- "$text"; then return 0; fi
    sleep 0.05
  done
  echo "--- screen while waiting for: $text" >&2
  screen >&2
  return 1
}
# wait_gone TEXT [SECONDS]: until the screen no longer shows TEXT.
wait_gone() {
  local text=$1 secs=${2:-10} i
  for ((i = 0; i < secs * 20; i++)); do
    if ! screen | grep -qF -- "$text"; then return 0; fi
    sleep 0.05
  done
  return 1
}
# wait_dead [SECONDS]: until the pane's command has exited.
wait_dead() {
  local secs=${1:-10} i
  for ((i = 0; i < secs * 20; i++)); do
    [ "$(pane_var pane_dead)" = 1 ] && return 0
    sleep 0.05
  done
  return 1
}
